// The server process and its store on disk: a data folder no other user can read, frames refused
// on both upload routes, and the server killed (SIGKILL) at random points of uploads, after which
// every reachable object is whole, every acknowledged one is there, and the agent backs up and
// restores exactly.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/vexo_env.h"
#include "pack_store.h"
#include "protocol/wire.h"
#include "refserver_helpers.h"
#include "support/test_support.h"

namespace refservertest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string Bin() {
  const char* b = std::getenv("VEXO_REFSERVER_BIN");
  if (b && *b) return b;
#ifdef VEXO_REFSERVER_BIN_BUILT
  return VEXO_REFSERVER_BIN_BUILT;
#else
  return "";
#endif
}

// The server binary on 127.0.0.1 with a port the system chooses.
class ServerProc {
 public:
  explicit ServerProc(const fs::path& data) {
    testsupport::ProcOptions o;
    o.args = {"--data", data.string(), "--listen", "127.0.0.1:0"};
    child_ = std::make_unique<testsupport::Child>(Bin(), o);
    const std::string mark = "listening on http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string out = child_->StdoutSoFar();
      const auto at = out.find(mark);
      const auto eol = at == std::string::npos ? at : out.find('\n', at);
      if (eol != std::string::npos) {
        port_ = std::stoi(out.substr(at + mark.size(), eol - at - mark.size()));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  ~ServerProc() {
    if (!stopped_) Stop(SIGTERM);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  testsupport::ProcResult Stop(int sig) {
    stopped_ = true;
    child_->Signal(sig);
    return child_->Wait(20s);
  }

 private:
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
  bool stopped_ = false;
};

struct Creds {
  std::string uid, key;
};

std::unique_ptr<httplib::Client> Http(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(5);
  c->set_read_timeout(20);
  c->set_write_timeout(20);
  return c;
}

httplib::Headers With(const Creds& cr, const std::string& bid, httplib::Headers more = {}) {
  more.emplace("vserver-uid", cr.uid);
  more.emplace("vserver-vkey", cr.key);
  if (!bid.empty()) more.emplace("vserver-bid", bid);
  return more;
}

Creds Register(int port) {
  auto r = Http(port)->Put("/register", {{"vserver-key", "demo"}, {"vserver-name", "store-test"}}, "",
                           "application/json");
  if (!r || r->status != 200) return {};
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_array() || j.size() < 2 || j[0] != "ok") return {};
  return {j[1].value("uid", ""), j[1].value("crt", "")};
}

std::string StartBackup(int port, const Creds& cr) {
  auto r = Http(port)->Post("/start2", With(cr, ""), "conf=&tz_dec=0", "application/x-www-form-urlencoded");
  if (!r || r->status != 200) return "";
  return json::parse(r->body, nullptr, false).value("bid", "");
}

// The statuses of an /mfull/lz4 answer; empty when there was none.
std::vector<std::string> SendArchive(httplib::Client& c, const Creds& cr, const std::string& bid,
                                     const std::string& archive) {
  auto r = c.Put("/mfull/lz4", With(cr, bid, {{"vserver-compress", "lz4"}}), archive, "application/x-tar");
  if (!r || r->status != 200) return {};
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_array()) return {};
  std::vector<std::string> out;
  for (const auto& s : j[0]) out.push_back(s.is_string() ? s.get<std::string>() : "?");
  return out;
}

// The fid of a list post for path, or empty.
std::string ListPost(httplib::Client& c, const Creds& cr, const std::string& bid, const std::string& path,
                     const std::vector<std::string>& contents) {
  json shas = json::array();
  std::int64_t off = 0;
  for (const auto& d : contents) {
    shas.push_back({{"start", off}, {"end", off + static_cast<std::int64_t>(d.size())}, {"sha", Sha1Hex(d)}});
    off += static_cast<std::int64_t>(d.size());
  }
  auto r = c.Post("/bigfull",
                  With(cr, bid,
                       {{"vserver-type", "File"},
                        {"vserver-path", protocol::Base64(path)},
                        {"vserver-meta", MetaJson("File", off, 1700000000)},
                        {"vserver-sha", ""}}),
                  json{{"base_sha", ""}, {"shas", shas}}.dump(), "application/json");
  if (!r || r->status != 200) return "";
  return json::parse(r->body, nullptr, false).value("fid", "");
}

// The status of one /bigfull/segment upload (0 without an answer).
int SendSegment(httplib::Client& c, const Creds& cr, const std::string& bid, const std::string& fid,
                const std::string& content, const std::string& body) {
  auto r = c.Put("/bigfull/segment",
                 With(cr, bid,
                      {{"vserver-fid", fid},
                       {"vserver-compress", "1"},
                       {"vserver-file-sha", ""},
                       {"vserver-seg-sha", Sha1Hex(content)},
                       {"vserver-seg-start", "0"},
                       {"vserver-seg-size", std::to_string(content.size())}}),
                 body, "application/binary");
  if (!r) return 0;
  if (r->status == 200 && json::parse(r->body, nullptr, false).value("status", "") != "ok") return -1;
  return r->status;
}

// A skippable frame (magic 0x184D2A50, 4-byte length) holding body.
std::string Skippable(const std::string& body) {
  std::string f = {0x50, 0x2A, 0x4D, 0x18};
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>(len >> (8 * i));
  return f + body;
}

std::string Decoded(const refserver::ContentStore& s, const std::string& sha, std::string& err) {
  auto r = s.OpenRaw(sha);
  if (!r) {
    err = r.error().message();
    return "";
  }
  std::string out, buf(1 << 16, '\0');
  while (true) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(PackStoreProcessTest, DataFolderAndEverythingInItAreTheServersAlone) {
  ASSERT_FALSE(Bin().empty()) << "VEXO_REFSERVER_BIN is not set";
  testsupport::TempDir dir;
  const fs::path data = dir / "data";
  // Left by an older server: readable by everyone.
  fs::create_directories(data / "clients");
  testsupport::WriteFile(data / "clients" / "old.txt", "x");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "clients", fs::perms(0755));
  fs::permissions(data / "clients" / "old.txt", fs::perms(0644));
  {
    ServerProc srv(data);
    ASSERT_NE(srv.port(), 0);
    const Creds cr = Register(srv.port());
    ASSERT_FALSE(cr.uid.empty());
    const std::string bid = StartBackup(srv.port(), cr);
    ASSERT_FALSE(bid.empty());
    auto c = Http(srv.port());
    // Something of every kind the server writes: objects, catalog rows, a catalog export, events.
    EXPECT_EQ(SendArchive(*c, cr, bid, SmallArchive({{"/p/a.txt", "alpha"}})),
              std::vector<std::string>{"ok"});
    const std::string chunk = RandomBytes(100000, 3);
    const std::string fid = ListPost(*c, cr, bid, "/p/big.bin", {chunk});
    ASSERT_FALSE(fid.empty());
    EXPECT_EQ(SendSegment(*c, cr, bid, fid, chunk, Lz4Frame(chunk)), 200);
    auto dbm = c->Get("/dbm", With(cr, ""));
    ASSERT_TRUE(dbm);
    EXPECT_EQ(dbm->status, 200);
    auto log =
        c->Post("/log", With(cr, ""), "levelname=info&message=hello", "application/x-www-form-urlencoded");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(srv.Stop(SIGTERM).exit_code, 0);
  }
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) ++files;
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
  }
  EXPECT_GE(files, 5);  // server.db, the catalog, log.jsonl, a pack, the index
  struct stat top {};
  ASSERT_EQ(::stat(data.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 0777, 0700u);
}

TEST(PackStoreProcessTest, SkippableFramesAreRefusedOnBothUploadRoutes) {
  ASSERT_FALSE(Bin().empty()) << "VEXO_REFSERVER_BIN is not set";
  testsupport::TempDir dir;
  const fs::path data = dir / "data";
  // The decoded content matches the announced digest either way: the skippable frame would ride
  // along unseen, and every restore would hand it back.
  const std::string small = "small file content", chunk = RandomBytes(80000, 4);
  {
    ServerProc srv(data);
    ASSERT_NE(srv.port(), 0);
    const Creds cr = Register(srv.port());
    const std::string bid = StartBackup(srv.port(), cr);
    ASSERT_FALSE(bid.empty());
    auto c = Http(srv.port());

    SmallFile f{"/p/s.txt", small};
    nlohmann::ordered_json meta = nlohmann::ordered_json::array();
    for (const auto& m : {MetaOf(SmallFile{"/p/ok.txt", "fine"}), MetaOf(f)})
      meta.push_back({{"type", m.Type}, {"path", m.Path}, {"meta", m.Meta}, {"sha", m.Sha}});
    const std::string archive = Tar({{"0", Lz4Frame("fine")},
                                     {"1", Lz4Frame(small) + Skippable("hidden payload")},
                                     {".vfiles_meta", meta.dump()}});
    auto statuses = SendArchive(*c, cr, bid, archive);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "ok");
    EXPECT_TRUE(statuses[1].starts_with("ko")) << statuses[1];

    const std::string fid = ListPost(*c, cr, bid, "/p/big.bin", {chunk});
    ASSERT_FALSE(fid.empty());
    EXPECT_EQ(SendSegment(*c, cr, bid, fid, chunk, Skippable("x") + Lz4Frame(chunk)), 400);
    EXPECT_EQ(SendSegment(*c, cr, bid, fid, chunk, Lz4Frame(chunk) + Skippable("")), 400);
    EXPECT_EQ(srv.Stop(SIGTERM).exit_code, 0);
  }
  auto store = refserver::PackStore::Open((data / "store").string(), false);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->Has(Sha1Hex("fine")));
  EXPECT_FALSE((*store)->Has(Sha1Hex(small)));
  EXPECT_FALSE((*store)->Has(Sha1Hex(chunk)));
}

TEST(PackStoreProcessTest, KilledAtRandomPointsOfUploadsKeepsEveryObjectWhole) {
  ASSERT_FALSE(Bin().empty()) << "VEXO_REFSERVER_BIN is not set";
  testsupport::TempDir dir;
  const fs::path data = dir / "data";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Creds cr;
  std::set<std::string> acked;              // digests the server answered ok for
  std::map<std::string, std::string> kept;  // a few acknowledged small contents, by digest
  int kills_during_uploads = 0;

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProc srv(data);
    ASSERT_NE(srv.port(), 0) << "the server did not start again";
    if (round == 0) cr = Register(srv.port());
    ASSERT_FALSE(cr.uid.empty());
    const std::string bid = StartBackup(srv.port(), cr);
    ASSERT_FALSE(bid.empty());

    std::atomic<int> acks{0};
    std::atomic<bool> killed{false}, ran_out{false};
    std::mutex mu;
    std::set<std::string> round_acked;
    std::map<std::string, std::string> round_kept;
    const unsigned round_seed = seed + 7919u * static_cast<unsigned>(round);
    // Small-file archives of a few new files each, half of them compressible.
    std::thread small([&] {
      std::mt19937 r(round_seed);
      auto c = Http(srv.port());
      int k = 0;
      for (; k < 200 && !killed; ++k) {
        std::vector<SmallFile> files;
        const int n = 2 + static_cast<int>(r() % 5);
        for (int i = 0; i < n; ++i) {
          const std::size_t size = 100 + r() % 30000;
          std::string content =
              (i % 2) ? RandomBytes(size, r()) : std::string(size, static_cast<char>('a' + i));
          content += std::to_string(round) + "/" + std::to_string(k) + "/" + std::to_string(i);
          files.push_back({"/crash/r" + std::to_string(round) + "/f" + std::to_string(k * 10 + i), content});
        }
        auto statuses = SendArchive(*c, cr, bid, SmallArchive(files));
        if (statuses.size() != files.size()) break;
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < files.size(); ++i) {
          if (statuses[i] != "ok") continue;
          round_acked.insert(Sha1Hex(files[i].content));
          if (round_kept.size() < 2) round_kept[Sha1Hex(files[i].content)] = files[i].content;
        }
        ++acks;
      }
      if (k == 200) ran_out = true;
    });
    // Chunks of a big file, a list post then the uploads.
    std::thread big([&] {
      std::mt19937 r(round_seed + 1);
      auto c = Http(srv.port());
      int k = 0;
      for (; k < 200 && !killed; ++k) {
        std::vector<std::string> chunks;
        for (int i = 0; i < 2; ++i) chunks.push_back(RandomBytes(20000 + r() % 200000, r()));
        const std::string fid = ListPost(*c, cr, bid, "/crash/big" + std::to_string(round), chunks);
        if (fid.empty()) break;
        for (const auto& ch : chunks) {
          if (SendSegment(*c, cr, bid, fid, ch, Lz4Frame(ch)) != 200) return;
          std::lock_guard lk(mu);
          round_acked.insert(Sha1Hex(ch));
          ++acks;
        }
      }
      if (k == 200) ran_out = true;
    });
    // The kill point: after a few answers, and a little later.
    const int want = static_cast<int>(rng() % 4);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (acks < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    const auto res = srv.Stop(SIGKILL);
    killed = true;
    small.join();
    big.join();
    EXPECT_EQ(res.term_signal, SIGKILL);
    if (!ran_out) ++kills_during_uploads;
    acked.insert(round_acked.begin(), round_acked.end());
    kept.insert(round_kept.begin(), round_kept.end());

    // What the next start finds: every reachable object whole, every acknowledged one there.
    auto store = refserver::PackStore::Open((data / "store").string(), false);
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& info : (*store)->List()) {
      std::string err;
      const std::string content = Decoded(**store, info.sha, err);
      ASSERT_EQ(err, "") << info.sha;
      ASSERT_EQ(Sha1Hex(content), info.sha);
      ASSERT_EQ(static_cast<std::int64_t>(content.size()), info.raw_size);
    }
    for (const auto& sha : acked) ASSERT_TRUE((*store)->Has(sha)) << "acknowledged, then lost: " << sha;
  }
  EXPECT_EQ(kills_during_uploads, 50);  // no round ran out of uploads before its kill
  EXPECT_GT(acked.size(), 50u);

  // Then the agent: a backup (some contents are the crash rounds' objects) and a full restore.
  ServerProc srv(data);
  ASSERT_NE(srv.port(), 0);
  vexotest::VexoEnv env;
  const fs::path src = env.root() / "src";
  fs::create_directories(src / "reused");
  fs::create_directories(src / "deep" / "er");
  int n = 0;
  for (const auto& [sha, content] : kept)
    testsupport::WriteFile(src / "reused" / ("r" + std::to_string(n++)), content);
  testsupport::WriteFile(src / "deep" / "er" / "text.txt", std::string(50000, 't'));
  testsupport::WriteFile(src / "empty", "");
  testsupport::WriteFile(src / "big.bin", RandomBytes(11 << 20, 77));
  auto r = env.Run({"install", "-n", "store-test", "-k", "demo", "-s", srv.url()});
  ASSERT_EQ(r.exit_code, 0) << vexotest::Describe(r);
  r = env.Run({"add2backup", "--reset", src.string()});
  ASSERT_EQ(r.exit_code, 0) << vexotest::Describe(r);
  auto o = env.Options({"backup"});
  o.timeout = 300s;
  r = env.Run(o);
  ASSERT_EQ(r.exit_code, 0) << vexotest::Describe(r);
  ASSERT_TRUE(vexotest::Contains(testsupport::ReadFile(env.data() / "backup1-progress.json"), "Backup OK"));
  const fs::path dest = env.root() / "out";
  o = env.Options({"restore", "--dest", dest.string(), "--bid", "0", src.string()});
  o.timeout = 300s;
  r = env.Run(o);
  ASSERT_EQ(r.exit_code, 0) << vexotest::Describe(r);
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path back = dest / src.relative_path() / fs::relative(e.path(), src);
    EXPECT_TRUE(testsupport::ReadFile(back) == testsupport::ReadFile(e.path())) << back;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(kept.size()) + 3);
}

}  // namespace
}  // namespace refservertest
