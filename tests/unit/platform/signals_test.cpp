/*
 * Runs the SIGNAL_CHILD program as a separate process, sends it real signals, and judges it by its
 * exit code, its output and the requests a recording server received. A separate process is needed
 * because the signal ends it with code 1. The tests wait for "ready" before signalling, as the
 * child prints it once its watches are set up; an earlier signal could meet the default action.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/test_support.h"

namespace {

using testsupport::Child;
using testsupport::ProcOptions;

// Waits (bounded) until the child printed `text`.
bool WaitOutput(Child& c, const std::string& text, int tenths = 100) {
  // Each round sleeps 100 ms, so the default of 100 tenths gives up after about ten seconds.
  for (int i = 0; i < tenths; ++i) {
    if (c.StdoutSoFar().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Signals, InterruptSendsOneShutdownReportPerWatchAndExits1) {
  testsupport::RecordingServer server;
  testsupport::TempDir dir;
  ProcOptions o;
  o.args = {"report", server.url()};
  o.cwd = dir.path().string();
  o.env_set = {{"VEXO_ALT_DATADIR", (dir / "data").string()}, {"LOG_FILE", (dir / "log").string()}};
  Child c(SIGNAL_CHILD, o);
  ASSERT_TRUE(WaitOutput(c, "ready"));
  c.Signal(SIGINT);
  auto r = c.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  server.WaitForRequests(2, std::chrono::seconds(5));
  auto reqs = server.Requests();
  // Two watches (the application object's and the run's): one report each.
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& q : reqs) {
    EXPECT_EQ(q.path, "/log");
    // A missing parameter becomes a visible marker, so the comparison fails with a readable value
    // instead of dereferencing end().
    auto get = [&](const std::string& k) {
      auto it = q.params.find(k);
      return it == q.params.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(get("name"), "ShuttingDown");
    EXPECT_EQ(get("levelname"), "FATAL");
    EXPECT_EQ(get("message"), "ShuttingDown interrupt");
    EXPECT_EQ(get("bid"), "bid-1");
    EXPECT_EQ(get("uid"), "uid-1");
  }
  // The child was given this key in its job; it must not reach standard output.
  EXPECT_EQ(r.out.find("secret-key-1234"), std::string::npos);
}

TEST(Signals, GracefulLoopThatReturnsInTimeLogsNoWarning) {
  Child c(SIGNAL_CHILD, ProcOptions{.args = {"graceful", "prompt"}});
  ASSERT_TRUE(WaitOutput(c, "ready"));
  c.Signal(SIGTERM);
  auto r = c.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("stop seen"), std::string::npos);
  // The prompt loop polls every 20 ms and has a grace of ten seconds, so the forced-exit warning
  // has no cause to appear.
  EXPECT_EQ(r.out.find("sortie forcée"), std::string::npos);
}

TEST(Signals, StubbornLoopIsAbandonedAfterTheGraceAndASecondSignalChangesNothing) {
  Child c(SIGNAL_CHILD, ProcOptions{.args = {"graceful", "stubborn"}});
  ASSERT_TRUE(WaitOutput(c, "ready"));
  c.Signal(SIGINT);
  ASSERT_TRUE(WaitOutput(c, "stop seen"));
  c.Signal(SIGINT);  // during the wait: neither runs the hook again nor ends the process sooner
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The stubborn loop has a grace of 1500 ms. Some 300 ms after the second signal the warning must
  // still be absent, or that signal has cut the wait short.
  EXPECT_EQ(c.StdoutSoFar().find("sortie forcée"), std::string::npos);
  auto r = c.Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1);
  const std::string warning = "arrêt: la boucle n'a pas rendu la main à temps, sortie forcée";
  auto first = r.out.find(warning);
  ASSERT_NE(first, std::string::npos) << r.out;
  // Searching again after the first match proves that the warning was logged once.
  EXPECT_EQ(r.out.find(warning, first + warning.size()), std::string::npos);
  // The wait above already saw one "stop seen", so this search starts just past it and finds only
  // a repeat.
  EXPECT_EQ(r.out.find("stop seen", r.out.find("stop seen") + 1), std::string::npos);
}

}  // namespace
