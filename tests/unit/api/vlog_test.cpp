#include <gtest/gtest.h>

#include <regex>

#include "api/vlog.h"
#include "support/test_support.h"

namespace {

using testsupport::RecordingServer;

// Captures the local log through the file hook.
class VlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetLevel(logging::Level::Trace);
    logging::AddFileHook((dir / "log").string(), logging::Level::Trace);
  }
  void TearDown() override {
    logging::RemoveFileHook();
    logging::SetLevel(logging::Level::Info);
  }
  std::string LocalLog() { return testsupport::ReadFile(dir / "log"); }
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

std::string Param(const testsupport::Recorded& r, const std::string& k) {
  auto it = r.params.find(k);
  return it == r.params.end() ? "<absent>" : it->second;
}

TEST_F(VlogTest, PostedFormHasEveryMemberInKeyOrder) {
  RecordingServer srv;
  auto v = Handle(srv.url());
  v.Infof("SynchroOk", "Synchro initiale : {}", "12 fichiers");
  v.Critical("ShuttingDown", std::string("interrupt"));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto& info = reqs[0];
  EXPECT_EQ(info.method, "POST");
  EXPECT_EQ(info.path, "/log");
  EXPECT_EQ(Param(info, "uid"), "uid 1");
  EXPECT_EQ(Param(info, "vkey"), "k&ey-secret-9876");
  EXPECT_EQ(Param(info, "message"), "SynchroOk Synchro initiale : 12 fichiers");
  EXPECT_EQ(Param(info, "levelname"), "INFO");
  EXPECT_EQ(Param(info, "name"), "SynchroOk");
  EXPECT_EQ(Param(info, "module"), "VmModule");
  EXPECT_EQ(Param(info, "bid"), "5f1e");
  EXPECT_EQ(Param(info, "tz_dec"), "0");
  std::regex created(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})");
  EXPECT_TRUE(std::regex_match(Param(info, "created"), created)) << Param(info, "created");
  // Members in key order, each exactly once.
  std::vector<std::string> keys;
  for (auto& part : util::Split(info.body, "&")) keys.push_back(part.substr(0, part.find('=')));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bid", "created", "levelname", "message", "module", "name", "tz_dec"}));
  auto ct = info.headers.find("Content-Type");
  ASSERT_NE(ct, info.headers.end());
  EXPECT_EQ(ct->second, "application/x-www-form-urlencoded");
  EXPECT_EQ(Param(reqs[1], "levelname"), "FATAL");
  EXPECT_EQ(Param(reqs[1], "message"), "ShuttingDown interrupt");
}

TEST_F(VlogTest, AnAnswerOfAnyStatusIsNotRetried) {
  RecordingServer srv;
  srv.SetHandler([](const testsupport::Recorded&, int& status, std::string& body) {
    status = 500;
    body = "down";
  });
  Handle(srv.url()).Error("ServerError", util::Error("boom"));
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(Param(srv.Requests()[0], "message"), "ServerError boom");
}

TEST_F(VlogTest, TransportErrorsGiveThreeAttemptsAndNeverShowTheKey) {
  auto v = Handle("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()));
  v.Warning("OpenError", std::string("/x"));
  std::string log = LocalLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(log.find("post attempt " + std::to_string(i) + " failed"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("post attempt 3"), std::string::npos);
  EXPECT_EQ(log.find("secret-9876"), std::string::npos);
}

TEST_F(VlogTest, NothingIsPostedWithoutServerOrClient) {
  RecordingServer srv;
  auto v = Handle("");
  v.Info("StartBackup");
  EXPECT_NE(LocalLog().find("No Server to send logs :StartBackup"), std::string::npos) << LocalLog();
  auto w = Handle(srv.url());
  w.HttpClient.reset();
  w.Info("StartBackup");
  EXPECT_NE(LocalLog().find("Client not initialized, cannot send vlog"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(VlogTest, VerbosityDecidesWhatIsPrinted) {
  // Printing goes to stdout: capture it through a pipe swapped in for fd 1.
  RecordingServer srv;
  auto capture = [&](logging::Level verbosity, auto send) {
    fflush(stdout);
    int saved = dup(1);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    dup2(p[1], 1);
    auto v = Handle(srv.url());
    v.Verbosity = verbosity;
    send(v);
    fflush(stdout);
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
  std::string def = capture(logging::Level::Warning, all);
  EXPECT_EQ(def.find("INFO I1"), std::string::npos);
  EXPECT_NE(def.find("WARNING W1 "), std::string::npos);
  EXPECT_NE(def.find("ERROR E1 "), std::string::npos);
  EXPECT_NE(def.find("CRITICAL C1 "), std::string::npos);
  std::string verbose = capture(logging::Level::Info, all);
  EXPECT_NE(verbose.find("INFO I1 "), std::string::npos);
  std::string quiet = capture(logging::Level::Panic, all);
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(srv.Requests().size(), 12u);  // every event is posted whatever is printed
}

}  // namespace
