/*
 * Emits events through logger handles at local HTTP servers and checks what was posted, printed
 * and written to the local log file. Posts leave on a queue of their own, so a test calls Flush
 * and expects 0 events left before it reads the recorded requests. The queue is shared by the
 * handles of the whole process: one handle's Flush also waits for events of another, and a changed
 * capacity must be set back. Where a test needs to look at events still in flight, a server whose
 * handler blocks keeps them there until released.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "api/vlog.h"
#include "support/test_support.h"

namespace {

using testsupport::RecordingServer;

// Captures the local log through the file hook.
class VlogTest : public ::testing::Test {
 protected:
  // Trace is set on both the logger and the hook, so that messages of low levels also reach the
  // file that LocalLog reads.
  void SetUp() override {
    logging::SetLevel(logging::Level::Trace);
    logging::AddFileHook((dir / "log").string(), logging::Level::Trace);
  }
  // Runs before the fixture's members are destroyed, so the hook is gone by the time its folder is
  // removed.
  void TearDown() override {
    logging::RemoveFileHook();
    logging::SetLevel(logging::Level::Info);
  }
  std::string LocalLog() { return testsupport::ReadFile(dir / "log"); }
  // The uid holds a space and the key an ampersand, so the values only come back whole if they are
  // escaped on the way: a bare "&" would cut the key after "k".
  api::VLoggerCnx Handle(const std::string& server) {
    api::VLoggerCnx v;
    v.Uid = "uid 1";
    v.Vkey = "k&ey-secret-9876";
    v.Bid = "5f1e";
    v.Server = server;
    v.HttpClient = std::make_shared<api::LogHttpClient>(5000);
    v.Module = "VmModule";
    return v;
  }
  testsupport::TempDir dir;
};

// A missing member gives "<absent>" rather than "", so a comparison can tell it from a member sent
// empty.
std::string Param(const testsupport::Recorded& r, const std::string& k) {
  auto it = r.params.find(k);
  return it == r.params.end() ? "<absent>" : it->second;
}

TEST_F(VlogTest, PostedFormHasEveryMemberInKeyOrder) {
  RecordingServer srv;
  auto v = Handle(srv.url());
  v.Infof("SynchroOk", "Synchro initiale : {}", "12 fichiers");
  v.Critical("ShuttingDown", std::string("interrupt"));
  ASSERT_EQ(v.Flush(), 0u);
  auto reqs = srv.Requests();
  // Fatal on purpose, since reqs[0] and reqs[1] are indexed below.
  ASSERT_EQ(reqs.size(), 2u);
  auto& info = reqs[0];
  EXPECT_EQ(info.method, "POST");
  EXPECT_EQ(info.path, "/log");
  EXPECT_EQ(Param(info, "uid"), "uid 1");
  EXPECT_EQ(Param(info, "vkey"), "k&ey-secret-9876");
  // The message is the event name, a space and the formatted text, while the name is also sent
  // alone as its own member.
  EXPECT_EQ(Param(info, "message"), "SynchroOk Synchro initiale : 12 fichiers");
  EXPECT_EQ(Param(info, "levelname"), "INFO");
  EXPECT_EQ(Param(info, "name"), "SynchroOk");
  EXPECT_EQ(Param(info, "module"), "VmModule");
  EXPECT_EQ(Param(info, "bid"), "5f1e");
  EXPECT_EQ(Param(info, "tz_dec"), "0");
  // The layout Go prints for a time: an optional fraction that never ends in zero (".12" fits,
  // ".120" does not), the offset, a zone name and a monotonic reading with exactly nine decimals.
  std::regex created(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})");
  EXPECT_TRUE(std::regex_match(Param(info, "created"), created)) << Param(info, "created");
  // Members in key order, each exactly once.
  std::vector<std::string> keys;
  for (auto& part : util::Split(info.body, "&")) keys.push_back(part.substr(0, part.find('=')));
  // uid and vkey were found by Param above but are not in the body: the recorded parameters mix
  // query and form members, so these two travel in the URL's query.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bid", "created", "levelname", "message", "module", "name", "tz_dec"}));
  auto ct = info.headers.find("Content-Type");
  ASSERT_NE(ct, info.headers.end());
  EXPECT_EQ(ct->second, "application/x-www-form-urlencoded");
  // A Critical event is posted as FATAL, although it is printed as CRITICAL.
  EXPECT_EQ(Param(reqs[1], "levelname"), "FATAL");
  EXPECT_EQ(Param(reqs[1], "message"), "ShuttingDown interrupt");
}

// Any HTTP answer ends the delivery of an event, so a 500 leaves one request and an empty queue.
TEST_F(VlogTest, AnAnswerOfAnyStatusIsNotRetried) {
  RecordingServer srv;
  srv.SetHandler([](const testsupport::Recorded&, int& status, std::string& body) {
    status = 500;
    body = "down";
  });
  auto v = Handle(srv.url());
  v.Error("ServerError", util::Error("boom"));
  ASSERT_EQ(v.Flush(), 0u);
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(Param(srv.Requests()[0], "message"), "ServerError boom");
}

TEST_F(VlogTest, TransportErrorsGiveThreeAttemptsAndNeverShowTheKey) {
  std::string server = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  auto v = Handle(server);
  v.Warning("OpenError", std::string("/x"));
  // The result is 0 although nothing was delivered: an event leaves the queue once its last
  // attempt has failed.
  ASSERT_EQ(v.Flush(), 0u);
  std::string log = LocalLog();
  // The closing quote directly after "/log" shows that the logged URL stops before the query,
  // which is where the key travels.
  EXPECT_NE(log.find("failed: Post \"" + server + "/log\": "), std::string::npos) << log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(log.find("post attempt " + std::to_string(i) + " failed"), std::string::npos) << log;
  }
  // Attempts are numbered from 0, so the three are 0, 1 and 2, and a 3 would mean a fourth.
  EXPECT_EQ(log.find("post attempt 3"), std::string::npos);
  // Looks for the part of the key after its "&", which reads the same escaped or not, so the key
  // would be found in either form.
  EXPECT_EQ(log.find("secret-9876"), std::string::npos);
}

TEST_F(VlogTest, NothingIsPostedWithoutServerOrClient) {
  RecordingServer srv;
  auto v = Handle("");
  v.Info("StartBackup");
  // Read without a Flush, so the message has to be in the file by the time Info returns.
  EXPECT_NE(LocalLog().find("No Server to send logs :StartBackup"), std::string::npos) << LocalLog();
  auto w = Handle(srv.url());
  w.HttpClient.reset();
  w.Info("StartBackup");
  EXPECT_EQ(w.Flush(), 0u);
  EXPECT_NE(LocalLog().find("Client not initialized, cannot send vlog"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(VlogTest, VerbosityDecidesWhatIsPrinted) {
  // Printing goes to stdout: capture it through a pipe swapped in for fd 1.
  RecordingServer srv;
  // Runs send with stdout going to a pipe and returns the text printed. Nothing reads the pipe
  // until send is over, so the output has to fit in the pipe's buffer or the write would block.
  auto capture = [&](logging::Level verbosity, auto send) {
    // Empties the stdio buffer first, or text printed earlier would end up in the pipe.
    fflush(stdout);
    int saved = dup(1);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    dup2(p[1], 1);
    auto v = Handle(srv.url());
    v.Verbosity = verbosity;
    send(v);
    // Pushes the events' text into the pipe while fd 1 still points at it; after the next line it
    // would go to the real stdout.
    fflush(stdout);
    // Also drops the write end held as fd 1. Together with closing p[1] this leaves no writer,
    // which is what lets the read loop reach end of file.
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(p[0]);
    return out;
  };
  auto all = [](api::VLoggerCnx& v) {
    v.Info("I1");
    v.Warning("W1");
    v.Error("E1");
    v.Critical("C1");
  };
  // The threshold includes its own level: at Warning the warning itself is printed and only the
  // info event is left out.
  std::string def = capture(logging::Level::Warning, all);
  EXPECT_EQ(def.find("INFO I1"), std::string::npos);
  EXPECT_NE(def.find("WARNING W1 "), std::string::npos);
  EXPECT_NE(def.find("ERROR E1 "), std::string::npos);
  EXPECT_NE(def.find("CRITICAL C1 "), std::string::npos);
  std::string verbose = capture(logging::Level::Info, all);
  EXPECT_NE(verbose.find("INFO I1 "), std::string::npos);
  std::string quiet = capture(logging::Level::Panic, all);
  EXPECT_EQ(quiet, "");
  // A new handle is enough to wait for the events of the three handles used inside capture.
  ASSERT_EQ(Handle(srv.url()).Flush(), 0u);
  // Three captures of four events each.
  EXPECT_EQ(srv.Requests().size(), 12u);  // every event is posted whatever is printed
}

// A log server that holds every request until the test releases it (or 20 s pass), so that
// the posts of an event are still in flight while the test looks.
class HeldServer {
 public:
  HeldServer() {
    srv.SetHandler([this](const testsupport::Recorded& r, int&, std::string&) {
      std::unique_lock lk(mu_);
      // Recorded before the wait, so WaitArrived can return while the request is still unanswered.
      arrived_.push_back(Param(r, "name"));
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
      ++finished_;
    });
  }
  // Lets blocked handlers go before srv is destroyed; otherwise a test that ends early would sit
  // out their 20 seconds.
  ~HeldServer() { Release(); }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitArrived(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return arrived_.size() >= n; });
  }
  int Finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& r : srv.Requests()) out.push_back(Param(r, "name"));
    return out;
  }

 private:
  // Guards arrived_, released_ and finished_, which the server's handlers and the test thread both
  // use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
  bool released_ = false;
  int finished_ = 0;

 public:
  RecordingServer srv;  // last: stopped first, while the state above still exists
};

TEST_F(VlogTest, EventsReturnWhileTheServerHoldsThePostAndKeepTheirOrder) {
  HeldServer held;
  auto v = Handle(held.srv.url());
  v.HttpClient = std::make_shared<api::LogHttpClient>(60000);
  v.Info("E0");
  // The call came back while the server still holds its post.
  ASSERT_TRUE(held.WaitArrived(1));
  EXPECT_EQ(held.Finished(), 0);
  for (int i = 1; i < 5; ++i) v.Info("E" + std::to_string(i));
  EXPECT_EQ(held.Finished(), 0);
  held.Release();
  ASSERT_EQ(v.Flush(std::chrono::seconds(30)), 0u);
  // E1 to E4 were queued behind the held E0 and still arrive in the order of the calls.
  EXPECT_EQ(held.Names(), (std::vector<std::string>{"E0", "E1", "E2", "E3", "E4"}));
}

TEST_F(VlogTest, AFullQueueDropsAndCountsEvents) {
  auto& sender = api::LogSender::Global();
  sender.SetCapacity(2);
  HeldServer held;
  auto v = Handle(held.srv.url());
  v.HttpClient = std::make_shared<api::LogHttpClient>(60000);
  // The count runs on for the life of the shared sender, so the test compares differences.
  uint64_t before = sender.Dropped();
  v.Info("Q0");
  // Without this wait Q0 could still occupy one of the two places. With it in flight, Q1 and Q2
  // fill the queue and Q3, Q4 and Q5 are the three dropped.
  ASSERT_TRUE(held.WaitArrived(1));  // Q0 left the queue and is in flight
  for (int i = 1; i <= 5; ++i) v.Info("Q" + std::to_string(i));
  EXPECT_EQ(sender.Dropped() - before, 3u);
  held.Release();
  ASSERT_EQ(v.Flush(std::chrono::seconds(30)), 0u);
  sender.SetCapacity(1000);
  EXPECT_EQ(held.Names(), (std::vector<std::string>{"Q0", "Q1", "Q2"}));
  EXPECT_NE(LocalLog().find("vlog: queue full, 3 events dropped"), std::string::npos) << LocalLog();
}

TEST_F(VlogTest, FlushAndShutdownGiveUpOnAServerThatHolds) {
  HeldServer held;
  auto v = Handle(held.srv.url());
  v.HttpClient = std::make_shared<api::LogHttpClient>(60000);
  v.Info("F0");
  v.Info("F1");
  // Counts the post in flight as well as the queued one: F0 and F1 make 2.
  EXPECT_EQ(v.Flush(std::chrono::milliseconds(100)), 2u);
  EXPECT_NE(LocalLog().find("vlog: 2 events not sent yet after 100 ms"), std::string::npos) << LocalLog();
  held.Release();
  // A Flush that timed out discards nothing; the same events go out once the server answers.
  ASSERT_EQ(v.Flush(std::chrono::seconds(30)), 0u);

  // A sender of its own: shutting down abandons the post in flight instead of waiting for it.
  HeldServer held2;
  api::LogSender own(10);
  auto client = std::make_shared<api::LogHttpClient>(60000);
  ASSERT_TRUE(own.Post(client, held2.srv.url() + "/log", "name=S0"));
  ASSERT_TRUE(own.Post(client, held2.srv.url() + "/log", "name=S1"));
  ASSERT_TRUE(held2.WaitArrived(1));
  own.Shutdown(std::chrono::milliseconds(100));
  // The handler is still blocked, so Shutdown came back without an answer to S0.
  EXPECT_EQ(held2.Finished(), 0);
  EXPECT_NE(LocalLog().find("vlog: 2 events not sent"), std::string::npos) << LocalLog();
  // After Shutdown a post is refused and counted as dropped. S0 and S1, abandoned by the shutdown,
  // are not in that count, which is why it is 1.
  EXPECT_FALSE(own.Post(client, held2.srv.url() + "/log", "name=S2"));
  EXPECT_EQ(own.Dropped(), 1u);
}

}  // namespace
