// Per-client ownership of content, black-box against the server process: a client that names
// another client's digests gets nothing of theirs (no "exists", no "ok", no bytes), must send the
// bytes itself, and the store still keeps them once. Ownership outlives a restart.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "catalog/localdb.h"
#include "compression/io.h"
#include "protocol/client.h"
#include "refserver_helpers.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace refservertest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A variable that is set but empty counts as unset, so the path built into the test comes next.
// With neither, the empty string makes SetUp fail before it starts a process.
std::string Bin() {
  const char* b = std::getenv("VEXO_REFSERVER_BIN");
  if (b && *b) return b;
#ifdef VEXO_REFSERVER_BIN_BUILT
  return VEXO_REFSERVER_BIN_BUILT;
#else
  return "";
#endif
}

// The server process on 127.0.0.1:0 over one data folder; stopped with SIGTERM.
class ServerProcess {
 public:
  // Port 0 lets the system pick a free port, so the address has to be read back from what the
  // child prints.
  explicit ServerProcess(const std::string& data)
      : child_(Bin(), testsupport::ProcOptions{
                          .args = {"--data", data, "--listen", "127.0.0.1:0", "--admin", "--no-sync"}}) {
    const std::string mark = "listening on ";
    // At most 500 looks 20 ms apart, about 10 s of sleeping. If the line never comes, url_ stays
    // empty and port_ stays 0; callers check url() before going on.
    for (int i = 0; i < 500 && url_.empty(); ++i) {
      std::string out = child_.StdoutSoFar();
      auto pos = out.find(mark);
      // The line counts only once its newline has arrived. Output caught halfway, say "...:41" of
      // "...:41234", would otherwise give a wrong port.
      auto eol = pos == std::string::npos ? pos : out.find('\n', pos);
      if (eol != std::string::npos) {
        url_ = out.substr(pos + mark.size(), eol - pos - mark.size());
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    // The last colon is the one before the port, so a colon earlier in the address does no harm.
    if (!url_.empty()) port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }
  ~ServerProcess() {
    // The wait matters for restarts: the next process opens the same data folder, so this one gets
    // up to 20 s to end first.
    child_.Signal(SIGTERM);
    (void)child_.Wait(20s);
  }
  const std::string& url() const { return url_; }
  // Gives -1 when the request fails, the status is not 200 or the answer has no "objects" field,
  // so a failure cannot pass for an empty store.
  std::int64_t Objects() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/_admin/store");
    if (!r || r->status != 200) return -1;
    return json::parse(r->body).value("objects", std::int64_t{-1});
  }

 private:
  testsupport::Child child_;
  std::string url_;
  int port_ = 0;
};

// client stays null until Register has succeeded. Copies of an Agent share one client.
struct Agent {
  std::string uid, key;
  std::shared_ptr<protocol::Client> client;
};

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Bin().empty()) << "VEXO_REFSERVER_BIN is not set";
    data_ = (dir_.path() / "data").string();
    server_ = std::make_unique<ServerProcess>(data_);
    ASSERT_FALSE(server_->url().empty());
  }
  // Runs while the server is still up, since server_ goes only with the fixture. It closes a_ and
  // b_; a test that registers another agent closes that one itself.
  void TearDown() override {
    for (auto* a : {&a_, &b_}) {
      if (a->client) a->client->Close();
    }
  }

  // Reads the server's url at each call because a restart changes the port. For an Agent not yet
  // registered the id and key are simply empty.
  config::JobConfig Job(const Agent& a) const {
    config::JobConfig job;
    job.Key = "backup1";
    job.Params.Server = server_->url();
    job.Params.Clientid = a.uid;
    job.Params.Clientkey = a.key;
    return job;
  }
  std::shared_ptr<protocol::Client> ClientOf(const Agent& a) {
    protocol::ClientOptions o;
    o.Clock = &clock_;
    return protocol::NewClient(Job(a), o);
  }
  // Takes two clients: one without credentials just to register, then one built after uid and key
  // are set, because Job copies them from the Agent. On failure client stays null, which tests
  // must check before using it.
  Agent Register(const std::string& name) {
    Agent a;
    auto reg = ClientOf(a)->Register(server_->url(), "demo", name);
    EXPECT_TRUE(reg) << reg.error().message();
    if (!reg) return a;
    a.uid = reg->ClientId;
    a.key = reg->ClientKey;
    a.client = ClientOf(a);
    return a;
  }
  // Needed after a restart: the old client was built with the old port. The id and key are kept,
  // so the server meets the same client again.
  void Reconnect(Agent& a) {
    a.client->Close();
    a.client = ClientOf(a);
  }
  std::string Start(Agent& a) {
    auto bid = a.client->Start(config::Config{}, Job(a));
    EXPECT_TRUE(bid) << bid.error().message();
    return bid.value_or("");
  }
  // One file goes in, so exactly one answer is expected; an error or another count gives "", which
  // equals none of the actions the tests look for.
  std::string MetaAction(Agent& a, const std::string& bid, const SmallFile& f) {
    auto ans = a.client->Meta(bid, {MetaOf(f)});
    EXPECT_TRUE(ans) << ans.error().message();
    return ans && ans->size() == 1 ? (*ans)[0].Action : "";
  }
  // The list post of all chunks: how many the server asks for.
  int Asked(Agent& a, const std::string& bid, const std::string& path,
            const std::vector<chunker::Chunk>& chunks, std::string* fid = nullptr) {
    // The empty argument is where Final passes the last chunk's FullSha; that is the difference
    // between the two posts. The Fid in the answer is what the segment uploads need afterwards.
    auto ans = a.client->BigFullPost(bid, path, MetaJson("File", 1, 1), "", chunks);
    EXPECT_TRUE(ans) << ans.error().message();
    if (!ans) return -1;
    if (fid) *fid = ans->Fid;
    int n = 0;
    for (const auto& s : ans->Segments) n += s.Res == "send";
    return n;
  }
  std::vector<std::string> Final(Agent& a, const std::string& bid, const std::string& path,
                                 const std::vector<chunker::Chunk>& chunks) {
    // Needs at least one chunk, since back() on an empty list is undefined; the test asserts two
    // or more beforehand.
    auto ans = a.client->BigFullPost(bid, path, MetaJson("File", 1, 1), chunks.back().FullSha, chunks);
    EXPECT_TRUE(ans) << ans.error().message();
    std::vector<std::string> out;
    // value_or returns a temporary. Naming its member directly in the loop header keeps the whole
    // temporary alive until the loop ends; getting Segments through a function call would not.
    for (const auto& s : ans.value_or(protocol::BigFileResponse{}).Segments) out.push_back(s.Res);
    return out;
  }
  // The client's catalog as it downloads it; the fid of path, empty when absent.
  std::string FidOf(Agent& a, const std::string& path) {
    std::string out;
    compression::StringWriter w(&out);
    auto st = a.client->Synchro(w);
    EXPECT_TRUE(st) << st.error().message();
    // The uid in the name keeps two clients' catalogs apart. A later call for the same client
    // replaces its file, so each lookup sees a fresh download.
    const auto file = dir_.path() / ("cat-" + a.uid + ".db");
    testsupport::WriteFile(file, out);
    auto db = catalog::newReadOnlyDBFromFilePath(file.string());
    EXPECT_TRUE(db);
    if (!db) return "";
    auto f = (*db)->GetFileByPath(path);
    return f && f->has_value() ? (*f)->FID : "";
  }
  // The body is an archive, so what comes back is the data of its first entry, not the bytes as
  // sent.
  std::string RestoredData(Agent& a, const std::string& fid) {
    auto body = a.client->Restore2(fid, "0", false);
    EXPECT_TRUE(body) << body.error().message();
    if (!body) return "";
    std::string bytes;
    char buf[65536];
    while (true) {
      auto n = (*body)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      bytes.append(buf, *n);
    }
    (void)(*body)->Close();
    auto entries = ReadArchive(bytes);
    EXPECT_TRUE(entries);
    return entries && !entries->empty() ? (*entries)[0].data : "";
  }

  // The order of these members matters. They are destroyed from the bottom up: agents before the
  // clock their clients point to, and the server before the folder it works in.
  testsupport::TempDir dir_;
  util::ManualClock clock_;
  std::string data_;
  std::unique_ptr<ServerProcess> server_;
  Agent a_, b_;
};

// The steps build on each other: A stores, B names A's digests and is refused, B sends the bytes,
// then a restart checks that what each client owns was kept.
TEST_F(OwnershipTest, AClientCannotObtainAnothersContentByNamingItsDigest) {
  a_ = Register("machine-a");
  b_ = Register("machine-b");
  ASSERT_TRUE(a_.client && b_.client);
  const SmallFile secret{"/home/a/secret.txt", "A's private small file\n", 1700000001};
  // 20 << 20 is 20,971,520 bytes, enough for several chunks; the fixed seed 21 is there so that
  // the content can be repeated.
  const std::string big = RandomBytes(20 << 20, 21);
  const auto chunks = ChunkBig(big);
  ASSERT_GE(chunks.size(), 2u);

  // A backs up both files.
  std::string bid_a = Start(a_);
  EXPECT_EQ(MetaAction(a_, bid_a, secret), "full");
  auto mf = a_.client->MFull(bid_a, std::make_shared<const std::string>(SmallArchive({secret})));
  ASSERT_TRUE(mf) << mf.error().message();
  ASSERT_EQ(mf->Statuses, std::vector<std::string>{"ok"});
  std::string fid_a;
  ASSERT_EQ(Asked(a_, bid_a, "/home/a/big.bin", chunks, &fid_a), static_cast<int>(chunks.size()));
  for (const auto& c : chunks) ASSERT_TRUE(a_.client->BigFullSegBuffer(c, "", fid_a, bid_a));
  for (const auto& r : Final(a_, bid_a, "/home/a/big.bin", chunks)) EXPECT_EQ(r, "ok");
  const std::int64_t objects = server_->Objects();
  // The big file counts by its chunks and the small one adds a single object: 5 chunks would make
  // 6.
  EXPECT_EQ(objects, static_cast<std::int64_t>(chunks.size()) + 1);

  // B names A's digests: every answer says it must send the bytes, and nothing reaches its catalog.
  std::string bid_b = Start(b_);
  // Only the path differs from A's file, so B presents the same content under a name of its own.
  SmallFile claim = secret;
  claim.path = "/home/b/stolen.txt";
  EXPECT_EQ(MetaAction(b_, bid_b, claim), "full");
  EXPECT_EQ(Asked(b_, bid_b, "/home/b/stolen.bin", chunks), static_cast<int>(chunks.size()));
  for (const auto& r : Final(b_, bid_b, "/home/b/stolen.bin", chunks)) EXPECT_EQ(r, "missing");
  EXPECT_EQ(FidOf(b_, "/home/b/stolen.txt"), "");
  EXPECT_EQ(FidOf(b_, "/home/b/stolen.bin"), "");
  // Nor can it restore A's entries by their fid: they are not in its catalog.
  const std::string a_small = FidOf(a_, "/home/a/secret.txt");
  ASSERT_FALSE(a_small.empty());
  EXPECT_FALSE(b_.client->Restore2(a_small, "0", false));

  // B sends the same bytes itself: verified, then its own; the store still holds them once.
  auto mf_b = b_.client->MFull(bid_b, std::make_shared<const std::string>(SmallArchive({claim})));
  ASSERT_TRUE(mf_b) << mf_b.error().message();
  EXPECT_EQ(mf_b->Statuses, std::vector<std::string>{"ok"});
  std::string fid_b;
  // Still the full number, although B has already named these digests twice: asking must not earn
  // ownership. This post also gives the fid for the uploads below.
  ASSERT_EQ(Asked(b_, bid_b, "/home/b/stolen.bin", chunks, &fid_b), static_cast<int>(chunks.size()));
  for (const auto& c : chunks) ASSERT_TRUE(b_.client->BigFullSegBuffer(c, "", fid_b, bid_b));
  for (const auto& r : Final(b_, bid_b, "/home/b/stolen.bin", chunks)) EXPECT_EQ(r, "ok");
  // The count taken after A's backup must not move, which shows that B's copies were not stored a
  // second time.
  EXPECT_EQ(server_->Objects(), objects);
  const std::string b_small = FidOf(b_, "/home/b/stolen.txt");
  const std::string b_big = FidOf(b_, "/home/b/stolen.bin");
  ASSERT_FALSE(b_small.empty());
  ASSERT_FALSE(b_big.empty());
  EXPECT_EQ(RestoredData(b_, b_small), secret.content);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 20 MiB of random bytes.
  EXPECT_TRUE(RestoredData(b_, b_big) == big);

  // Ownership is kept on disk: after a restart both hold their content, a newcomer does not.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(data_);
  ASSERT_FALSE(server_->url().empty());
  Reconnect(a_);
  Reconnect(b_);
  Agent c = Register("machine-c");
  ASSERT_TRUE(c.client);
  SmallFile again = secret;
  // Neither owner has used this path, so "exists" below can come only from the content and not
  // from a file already in the catalog.
  again.path = "/home/x/again.txt";
  for (Agent* owner : {&a_, &b_}) {
    std::string bid = Start(*owner);
    EXPECT_EQ(MetaAction(*owner, bid, again), "exists");
    EXPECT_EQ(Asked(*owner, bid, "/home/x/again.bin", chunks), 0);
  }
  std::string bid_c = Start(c);
  EXPECT_EQ(MetaAction(c, bid_c, again), "full");
  EXPECT_EQ(Asked(c, bid_c, "/home/x/again.bin", chunks), static_cast<int>(chunks.size()));
  // c is local to the test, so TearDown does not close it.
  c.client->Close();
}

}  // namespace
}  // namespace refservertest
