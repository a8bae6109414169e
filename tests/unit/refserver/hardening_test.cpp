// The reference server against hostile or careless peers: bodies refused before they are read,
// slow and crowding connections, chunk lists that would make it work for nothing, and content that
// the catalog names without the client holding it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "catalog.h"
#include "catalog/localdb.h"
#include "catalog/sqlite.h"
#include "compression/io.h"
#include "protocol/client.h"
#include "refserver_helpers.h"
#include "server.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace refservertest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A plain TCP connection, for requests no HTTP client would send (headers only, bytes one by one).
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything the server sends until it closes the connection or the deadline passes.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

 private:
  int fd_ = -1;
};

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::atoi(answer.substr(9, 3).c_str());
}

config::JobConfig Job(const std::string& server, const std::string& uid, const std::string& key) {
  config::JobConfig job;
  job.Key = "backup1";
  job.Params.Server = server;
  job.Params.Clientid = uid;
  job.Params.Clientkey = key;
  return job;
}

class HardeningTest : public ::testing::Test {
 protected:
  void Serve(refserver::ServerOptions o) {
    o.DataDir = (dir_.path() / "data").string();
    o.Sync = false;
    auto srv = refserver::RefServer::New(o);
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    auto port = srv_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    url_ = srv_->BaseURL();
    auto reg = MakeClient("", "")->Register(url_, "demo", "machine-1");
    ASSERT_TRUE(reg) << reg.error().message();
    uid_ = reg->ClientId;
    key_ = reg->ClientKey;
    client_ = MakeClient(uid_, key_);
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (srv_) srv_->Stop();
  }
  std::shared_ptr<protocol::Client> MakeClient(const std::string& uid, const std::string& key) {
    protocol::ClientOptions co;
    co.Clock = &clock_;
    return protocol::NewClient(Job(url_, uid, key), co);
  }
  std::string Start() {
    auto bid = client_->Start(config::Config{}, Job(url_, uid_, key_));
    EXPECT_TRUE(bid) << bid.error().message();
    return bid.value_or("");
  }
  std::string Creds() const { return "vserver-uid: " + uid_ + "\r\nvserver-vkey: " + key_ + "\r\n"; }

  testsupport::TempDir dir_;
  util::ManualClock clock_;
  std::unique_ptr<refserver::RefServer> srv_;
  int port_ = 0;
  std::string url_, uid_, key_;
  std::shared_ptr<protocol::Client> client_;
};

// The server answers from the headers alone: the body is announced but never sent.
TEST_F(HardeningTest, BodiesAreRefusedBeforeTheyAreRead) {
  refserver::ServerOptions o;
  o.MaxBodyBytes = 64 << 10;
  Serve(o);
  std::string bid = Start();
  const std::string huge = "Content-Length: 209715200\r\n";  // 200 MiB, never sent
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"meta without credentials", "POST /meta HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", 403},
      {"meta with a wrong key",
       "POST /meta HTTP/1.1\r\nHost: x\r\nvserver-uid: " + uid_ + "\r\nvserver-vkey: nope\r\n" + huge +
           "\r\n",
       403},
      {"chunk upload without credentials", "PUT /bigfull/segment HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n",
       403},
      {"meta of a known client, over the limit",
       "POST /meta HTTP/1.1\r\nHost: x\r\n" + Creds() + "vserver-bid: " + bid + "\r\n" + huge + "\r\n", 413},
      {"form carrying its credentials, over the small limit",
       "POST /stop HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" + huge +
           "\r\n",
       413},
      {"register", "PUT /register HTTP/1.1\r\nHost: x\r\nvserver-key: demo\r\n" + huge + "\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request));
    bool closed = false;
    std::string answer = conn.ReadUntilClosed(10s, &closed);
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_TRUE(closed) << "the connection must not wait for the body";
    auto body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body.value("code", 0), c.status) << answer;
  }
  // The agent sees the refusal for what it is.
  std::vector<protocol::MetaRequest> batch;
  for (int i = 0; i < 1000; ++i)
    batch.push_back({"Dir", "/d/" + std::string(100, 'x') + std::to_string(i), "{}", ""});
  auto ans = client_->Meta(bid, batch);
  ASSERT_FALSE(ans);
  EXPECT_NE(ans.error().message().find("request body too large"), std::string::npos) << ans.error().message();
  EXPECT_NE(ans.error().message().find("413"), std::string::npos) << ans.error().message();
}

// What the agent really sends is accepted: a configuration of hundreds of KiB (a form far over the
// HTTP library's own 8 KiB limit for forms) and the small forms that carry their credentials.
TEST_F(HardeningTest, LargeFormsOfTheAgentAreAccepted) {
  Serve({});
  config::Config cfg;
  config::JobConfig job = Job(url_, uid_, key_);
  for (int i = 0; i < 3000; ++i)
    job.Files.Excludepattern.push_back("/home/*/projects/" + std::to_string(i) + "/**/*.tmp~");
  cfg.Jobs["backup1"] = job;
  ASSERT_GT(cfg.AsString().size(), 100u << 10);
  auto bid = client_->Start(cfg, job);
  ASSERT_TRUE(bid) << bid.error().message();
  EXPECT_EQ(bid->size(), 24u);
  std::map<std::string, std::string> stats = {{"SourceFiles", "1"}, {"TimeBackup", "1"}};
  EXPECT_TRUE(client_->Stat(stats, *bid));
  EXPECT_TRUE(client_->Stop(*bid));
}

// Slow connections each have their own thread: 300 that never finish their headers do not delay a
// legitimate request. The header deadline is long here, so a server that queued requests behind the
// slow ones would not answer before the client gives up.
TEST_F(HardeningTest, SlowConnectionsDoNotStallOthers) {
  refserver::ServerOptions o;
  o.HeaderTimeoutSec = 120;
  Serve(o);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<RawConn>(port_);
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->Send("POST /meta HTTP/1.1\r\nHost: x\r\nvserver-uid: "));
    slow.push_back(std::move(c));
  }
  httplib::Client http("127.0.0.1", port_);
  http.set_read_timeout(30, 0);
  auto r = http.Get("/init");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(client_->Alive());
}

// A request whose headers do not arrive within the deadline is dropped, however it trickles.
TEST_F(HardeningTest, HeadersMustArriveWithinTheDeadline) {
  refserver::ServerOptions o;
  o.HeaderTimeoutSec = 1;
  Serve(o);
  RawConn trickle(port_);
  ASSERT_TRUE(trickle.ok());
  const std::string req = "GET /init HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n";
  // One byte every 100 ms: every read is quick, the whole is late (about 5 s for all of it).
  bool closed = false;
  std::string answer;
  for (std::size_t i = 0; i < req.size() && !closed; ++i) {
    if (!trickle.Send(req.substr(i, 1))) break;
    answer += trickle.ReadUntilClosed(100ms, &closed);
  }
  if (!closed) answer += trickle.ReadUntilClosed(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(StatusOf(answer), -1) << "no request was served: " << answer;
}

// Connections beyond the limit are answered 503 and closed at once; places free up again.
TEST_F(HardeningTest, ConnectionsBeyondTheLimitAreRefused) {
  refserver::ServerOptions o;
  o.MaxConnections = 8;
  o.HeaderTimeoutSec = 60;
  Serve(o);
  client_->Close();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 12; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->Send("GET /init HTTP/1.1\r\nHost: x\r\n"));  // headers never end
  }
  // Wait (bounded) for the refusals: at least the four beyond the limit.
  std::vector<bool> refused(conns.size(), false);
  int n_refused = 0;
  for (int round = 0; round < 200 && n_refused < 4; ++round) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (refused[i]) continue;
      bool closed = false;
      std::string a = conns[i]->ReadUntilClosed(1ms, &closed);
      if (closed) {
        EXPECT_EQ(StatusOf(a), 503) << a;
        refused[i] = true;
        ++n_refused;
      }
    }
  }
  EXPECT_GE(n_refused, 4);
  conns.clear();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    RawConn again(port_);
    (void)again.Send("GET /init HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    status = StatusOf(again.ReadUntilClosed(10s));
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

// A final chunk list is checked for what a chunker can produce before any chunk is read: ranges
// that overlap, leave gaps or are empty are refused with 400 and record nothing. A digest that
// repeats at successive offsets is what a zero-filled region gives, and is accepted.
TEST_F(HardeningTest, FinalChunkListsThatRereadContentAreRefused) {
  Serve({});
  std::string bid = Start();
  const std::string zeros(20 << 20, '\0');
  auto chunks = ChunkBig(zeros);
  ASSERT_GE(chunks.size(), 6u);
  ASSERT_EQ(chunks[0].Sha, chunks[1].Sha);
  const std::string meta = MetaJson("File", static_cast<std::int64_t>(zeros.size()), 1);
  auto list = client_->BigFullPost(bid, "/z.bin", meta, "", chunks);
  ASSERT_TRUE(list) << list.error().message();
  std::set<std::string> sent;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (list->Segments[i].Res == "send" && sent.insert(chunks[i].Sha).second) {
      ASSERT_TRUE(client_->BigFullSegBuffer(chunks[i], "", list->Fid, bid));
    }
  }
  auto repeat = [&](std::size_t n, std::int64_t step) {
    std::vector<chunker::Chunk> out;
    for (std::size_t i = 0; i < n; ++i) {
      chunker::Chunk c = chunks[0];
      c.Start = static_cast<std::int64_t>(i) * step;
      c.End = c.Start + (chunks[0].End - chunks[0].Start);
      out.push_back(c);
    }
    return out;
  };
  auto gap = chunks;
  gap.erase(gap.begin() + 2);
  auto empty = chunks;
  empty[1].End = empty[1].Start;
  struct Case {
    std::string name;
    std::vector<chunker::Chunk> list;
  };
  const std::vector<Case> cases = {
      {"one chunk 300 times at offset 0", repeat(300, 0)},
      {"300 overlapping copies", repeat(300, 1)},
      {"a missing range", gap},
      {"an empty chunk", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fin = client_->BigFullPost(bid, "/bad.bin", meta, chunks.back().FullSha, c.list);
    ASSERT_FALSE(fin);
    EXPECT_NE(fin.error().message().find("bad chunk list"), std::string::npos) << fin.error().message();
  }
  auto good = client_->BigFullPost(bid, "/z.bin", meta, chunks.back().FullSha, chunks);
  ASSERT_TRUE(good) << good.error().message();
  for (const auto& s : good->Segments) EXPECT_EQ(s.Res, "ok");
  // Only the good file was recorded.
  std::string out;
  compression::StringWriter w(&out);
  ASSERT_TRUE(client_->Synchro(w));
  testsupport::WriteFile(dir_.path() / "cat.db", out);
  auto db = catalog::newReadOnlyDBFromFilePath((dir_.path() / "cat.db").string());
  ASSERT_TRUE(db);
  auto bad_entry = (*db)->GetFileByPath("/bad.bin");
  ASSERT_TRUE(bad_entry);
  EXPECT_FALSE(bad_entry->has_value());
  auto good_entry = (*db)->GetFileByPath("/z.bin");
  ASSERT_TRUE(good_entry);
  EXPECT_TRUE(good_entry->has_value());
}

// Content named by the catalog but not held by the client (as a catalog written before ownership
// was kept, then tampered with, could have) is missing for the restore too.
TEST_F(HardeningTest, RestoreServesOnlyContentTheClientHolds) {
  Serve({});
  std::string bid = Start();
  SmallFile f{"/data/f.txt", "the client's own bytes", 1700000001};
  auto ans = client_->Meta(bid, {MetaOf(f)});
  ASSERT_TRUE(ans);
  auto mf = client_->MFull(bid, std::make_shared<const std::string>(SmallArchive({f})));
  ASSERT_TRUE(mf) << mf.error().message();
  ASSERT_EQ(mf->Statuses, std::vector<std::string>{"ok"});
  ASSERT_TRUE(client_->Stop(bid));
  std::string out;
  compression::StringWriter w(&out);
  ASSERT_TRUE(client_->Synchro(w));
  testsupport::WriteFile(dir_.path() / "cat.db", out);
  auto db = catalog::newReadOnlyDBFromFilePath((dir_.path() / "cat.db").string());
  ASSERT_TRUE(db);
  auto file = (*db)->GetFileByPath("/data/f.txt");
  ASSERT_TRUE(file && file->has_value());
  const std::string fid = (*file)->FID;
  {
    auto body = client_->Restore2(fid, bid, false);
    ASSERT_TRUE(body) << body.error().message();
  }
  {
    auto cat = catalog::sql::Database::Open((dir_.path() / "data" / "clients" / uid_ / "catalog.db").string(),
                                            catalog::sql::OpenMode::ReadWrite);
    ASSERT_TRUE(cat);
    ASSERT_TRUE(cat->Exec("pragma busy_timeout = 5000; DELETE FROM srv_owned;"));
  }
  auto body = client_->Restore2(fid, bid, false);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("404"), std::string::npos) << body.error().message();
}

// The catalog records no version whose content the client does not hold, and a catalog written
// before ownership was kept starts out owning what it already records (else its unchanged files,
// never sent again, could not be restored).
TEST(ClientCatalogOwnership, VersionsNameOnlyOwnedContentAndOldCatalogsKeepTheirs) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "catalog.db").string();
  const std::string small = std::string(40, 'a'), chunk = std::string(40, 'b'), other = std::string(40, 'c');
  std::string bid;
  {
    auto cat = refserver::ClientCatalog::Open(path);
    ASSERT_TRUE(cat) << cat.error().message();
    auto b = (*cat)->NewBackup();
    ASSERT_TRUE(b);
    bid = *b;
    refserver::EntryVersion file{"File", "/f", "{}", small};
    refserver::EntryVersion big{"File", "/g", "{}", std::string(40, 'd'), true, {{chunk, 0, 10}}};
    struct Case {
      std::string name;
      refserver::EntryVersion v;
      std::vector<std::string> uploaded;
      bool ok;
    };
    const std::vector<Case> cases = {
        {"small file not uploaded", file, {}, false},
        {"big file with a chunk not uploaded", big, {other}, false},
        {"small file uploaded in the same request", file, {small}, true},
        {"big file whose chunk was uploaded", big, {chunk}, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto st = (*cat)->Record(bid, {c.v}, c.uploaded);
      EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    }
    EXPECT_TRUE(*(*cat)->Owns(small));
    EXPECT_FALSE(*(*cat)->Owns(other));  // the failed request kept nothing
  }
  {
    auto db = catalog::sql::Database::Open(path, catalog::sql::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("DROP TABLE srv_owned;"));
  }
  auto cat = refserver::ClientCatalog::Open(path);
  ASSERT_TRUE(cat) << cat.error().message();
  for (const auto& [sha, owned] : std::vector<std::pair<std::string, bool>>{
           {small, true}, {chunk, true}, {std::string(40, 'd'), false}, {std::string(40, 'e'), false}}) {
    auto o = (*cat)->Owns(sha);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, owned) << sha;
  }
}

}  // namespace
}  // namespace refservertest
