// The progress line of backup and restore: its texts, drawn on a real terminal (a pseudo
// terminal here), and nothing at all written when standard error is a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "app/terminal_progress.h"
#include "config/paths.h"
#include "engine/progress.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The texts in `got` are computed while the table is built, so the loop only compares them. The
// rows fix the rounding: units are decimal and a value under ten keeps one digit after the point,
// so 3'400'000 bytes give "3.4 MB" but 56'700'000 give "57 MB".
TEST(ProgressText, Lines) {
  struct Case {
    std::string name;
    std::string got, want;
  } cases[] = {
      {"CountsOnly", app::FormatProgressLine("backup", 12, 0, std::nullopt, std::nullopt),
       "backup: 12 entries, 0 B"},
      {"RateAndTimeLeft", app::FormatProgressLine("backup", 1234, 56'700'000, 3'400'000.0, 72s),
       "backup: 1234 entries, 57 MB, 3.4 MB/s, 1m12s left"},
      {"RestoreHasNoTimeLeft", app::FormatProgressLine("restore", 3, 1500, 750.0, std::nullopt),
       "restore: 3 entries, 1.5 kB, 750 B/s"},
      {"Seconds", app::ShortDuration(7s), "7s"},
      {"Minutes", app::ShortDuration(125s), "2m05s"},
      {"Hours", app::ShortDuration(3723s), "1h02m03s"},
      {"BackupSummary",
       app::FormatBackupSummary({true, "", "65a1f0c2e4b0a1b2c3d4e5f6", 1234, 12'000'000, 65s}),
       "backup 65a1f0c2e4b0a1b2c3d4e5f6: 1234 entries, 12 MB sent in 1m05s"},
      {"BackupFailed", app::FormatBackupSummary({false, "no server", "", 0, 0, 3s}),
       "backup failed after 3s: no server"},
      {"RestoreSummary", app::FormatRestoreSummary(true, "", 12, 3'400'000, 2s),
       "restore: 12 entries, 3.4 MB in 2s"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which text
  // was wrong.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The rest is extrapolated from the elapsed time: 25 percent in 60 s leaves 60 * 75 / 25 = 180 s.
// At 0 percent or after 0 s there is no rate to go by, and at 100 percent nothing is left.
TEST(ProgressText, TimeLeftOnlyWhenKnown) {
  EXPECT_EQ(app::TimeLeft(25, 60s), std::optional<std::chrono::seconds>(180s));
  EXPECT_EQ(app::TimeLeft(0, 60s), std::nullopt);
  EXPECT_EQ(app::TimeLeft(100, 60s), std::nullopt);
  EXPECT_EQ(app::TimeLeft(50, 0s), std::nullopt);
}

class ProgressOnFd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder setting outlives a single test, so the old value is kept for TearDown.
    saved_ = config::GetAltDataDir();
    config::SetAltDataDir(dir_.path().string());
    auto p = engine::newProgressInfo("job1", "backup", 0, 0);
    // These are the numbers the drawing test waits for: 12 entries and 3'400'000 bytes, drawn as
    // "3.4 MB".
    p.Total = 12;
    p.TotalSize = 3'400'000;
    p.Percentage = 50;
    p.WriteProgress();
  }
  void TearDown() override { config::SetAltDataDir(saved_); }

  // What the fd's reader receives within the deadline, until `until` shows up.
  static std::string ReadUntil(int fd, const std::string& until, std::chrono::milliseconds deadline) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms brings the loop back to its deadline check even when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::string saved_;
};

TEST_F(ProgressOnFd, DrawsOnATerminalAndEndsWithTheSummary) {
  int master = -1, slave = -1;
  // The progress line draws on the slave end; the test reads the same bytes from the master end.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    app::TerminalProgress line(slave, "job1", "backup", 10ms);
    ASSERT_TRUE(line.active());
    // The 10 s is a ceiling for slow machines; the call returns as soon as the text is there.
    std::string drawn = ReadUntil(master, "backup: 12 entries, 3.4 MB", 10s);
    // "\r" goes back to the first column and "\x1b[K" clears to the end of the line, so a shorter
    // text leaves no remains of a longer one.
    EXPECT_NE(drawn.find("\r\x1b[Kbackup: 12 entries, 3.4 MB"), std::string::npos) << drawn;
    line.Finish([] { return std::string("backup abc: 12 entries, 1 MB sent in 1s"); });
    std::string end = ReadUntil(master, "sent in 1s", 10s);
    EXPECT_NE(end.find("\r\x1b[Kbackup abc: 12 entries, 1 MB sent in 1s"), std::string::npos) << end;
  }
  ::close(slave);
  ::close(master);
}

TEST_F(ProgressOnFd, WritesNothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool summary_built = false;
  {
    app::TerminalProgress line(fds[1], "job1", "backup", 10ms);
    EXPECT_FALSE(line.active());
    std::this_thread::sleep_for(50ms);  // several periods: a drawing thread would have written
    line.Finish([&] {
      summary_built = true;
      return std::string("summary");
    });
  }
  ::close(fds[1]);
  char buf[64];
  // Read returns 0 only because the write end was closed above; with it open, an empty pipe would
  // block here.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);  // end of file: not a byte was written
  EXPECT_FALSE(summary_built);
  ::close(fds[0]);
}

TEST_F(ProgressOnFd, IgnoresAProgressFileOfAnotherProcess) {
  auto p = engine::newProgressInfo("job1", "backup", 0, 0);
  // Any id other than our own will do; no such process has to exist.
  p.Pid = ::getpid() + 1;
  p.Total = 99;
  p.WriteProgress();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    app::TerminalProgress line(slave, "job1", "backup", 10ms);
    std::this_thread::sleep_for(100ms);
    line.Finish([] { return std::string("done"); });
    // Reading up to "done" also collects all that was drawn during the sleep, so a "99 entries"
    // line would show up in `out`.
    std::string out = ReadUntil(master, "done", 10s);
    EXPECT_EQ(out.find("99 entries"), std::string::npos) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
