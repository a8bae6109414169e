/*
 * Checks the backup counters of engine::Stats and the byte formatter beside them. The tests drive
 * a Stats through its chained Inc calls, SeedBaseline, RemoveBaselineEntry and the backup
 * chronometer, then read the result as numbers through Values or as decimal strings through
 * GetMap. Time comes from a ManualClock that moves only when a test advances it, so durations are
 * exact. The zone test changes the TZ variable of the whole process and puts it back after each
 * case.
 */
#include "engine/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/detect_os.h"

namespace {

using namespace std::chrono_literals;

// Sets TZ for the test's lifetime and restores the previous zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An empty optional means TZ was not set at all, so it is removed again rather than set to
    // some value; tzset then makes the C library reread it.
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(HumanBytes, DecimalUnitsRoundedToOneDecimal) {
  // The unit is chosen before rounding, so 999999 stays in kB and prints as 1000 kB instead of 1.0
  // MB. One decimal is shown only while the rounded value is below 10: 9949 gives 9.9 kB, but 9950
  // rounds to 10.0 and prints as 10 kB.
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {7, "7 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},  // half up
      {1234, "1.2 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},  // rounds to 10.0, so no decimal
      {15000, "15 kB"},
      {15500, "16 kB"},
      {16500, "16 kB"},  // a whole-number tie goes to even, as printf prints it
      {16550, "17 kB"},
      {999999, "1000 kB"},
      {1000000, "1.0 MB"},
      {1234567, "1.2 MB"},
      {1000000000ULL, "1.0 GB"},
      {1000000000000ULL, "1.0 TB"},
      {1000000000000000ULL, "1.0 PB"},
      {999999999999999999ULL, "1000 PB"},
      {1000000000000000000ULL, "1.0 EB"},
      {std::numeric_limits<std::uint64_t>::max(), "18 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::HumanBytes(c.n), c.want) << c.n;
}

TEST(Stats, MapRightAfterCreationHoldsZerosIdentificationAndZone) {
  util::ManualClock clock(std::chrono::system_clock::from_time_t(1705314600));  // 15/01/2024
  const std::string ident = "vexo-agent 5.2.17 linux-amd64 (" + platform::getOsVersion() + ")";
  // The expected value is in seconds west of UTC, the sign POSIX TZ strings use: EST5 gives 5 *
  // 3600 = 18000, and IST-5:30 gives -(5 * 3600 + 1800) = -19800.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", "0"}, {"CET-1", "-3600"}, {"EST5", "18000"}, {"IST-5:30", "-19800"}};
  for (const auto& c : cases) {
    // The zone must be in force before NewStats and stay so through GetMap; it is restored at the
    // end of each loop round.
    ScopedTimeZone zone(c.tz);
    auto stats = engine::NewStats(clock);
    auto m = stats->GetMap();
    std::set<std::string> keys;
    for (const auto& [k, v] : m) keys.insert(k);
    // Comparing whole sets makes an added key fail as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"NewFileSize", "ChangedFileSize", "ChangedFiles", "TimeBackup",
                                           "TimeSend", "SourceFiles", "SourceFileSize", "SendTarFileSize",
                                           "NewFiles", "VersionClient", "tz_dec"}));
    for (const auto& [k, v] : m) {
      if (k != "VersionClient" && k != "tz_dec") {
        EXPECT_EQ(v, "0") << k;
      }
    }
    EXPECT_EQ(m["VersionClient"], ident);
    EXPECT_EQ(m["tz_dec"], c.want) << c.tz;
  }
}

TEST(Stats, CountersChainAndReachTheMap) {
  util::ManualClock clock;
  engine::Stats s(clock);
  s.IncNbFile()
      .IncNbFile()
      .IncChangedFiles()
      .IncChangedSize(10)
      .IncSourceSize(20)
      .IncDoneSourceSize(30)
      .IncSendTarSize(40);
  // The baseline adds 5 to the file count and 100 to both byte counters, on top of what was
  // counted: 2 + 5 = 7 files, 20 + 100 = 120 source bytes, 30 + 100 = 130 done bytes.
  s.SeedBaseline(5, 100);
  auto v = s.Values();
  EXPECT_EQ(v.SourceFiles, 7u);
  EXPECT_EQ(v.ChangedFiles, 1u);
  EXPECT_EQ(v.ChangedFileSize, 10u);
  EXPECT_EQ(v.SourceFileSize, 120u);
  EXPECT_EQ(v.DoneSourceFileSize, 130u);
  EXPECT_EQ(v.SendTarFileSize, 40u);
  auto m = s.GetMap();
  EXPECT_EQ(m["SourceFiles"], "7");
  EXPECT_EQ(m["ChangedFiles"], "1");
  EXPECT_EQ(m["ChangedFileSize"], "10");
  EXPECT_EQ(m["SourceFileSize"], "120");
  EXPECT_EQ(m["SendTarFileSize"], "40");
  // The done size can be read through Values but is kept out of the map.
  EXPECT_EQ(m.count("DoneSourceFileSize"), 0u);
}

TEST(Stats, SubtractionsFloorAtZero) {
  struct Case {
    // The counters are unsigned, so a plain subtraction would wrap to a huge number. Each one
    // floors separately: removing 10 bytes from source 4 and done 20 leaves 0 and 10. The most
    // negative increment is there because its magnitude does not fit in an int64, so it cannot
    // simply be negated.
    const char* name;
    std::uint64_t files, source, done;  // starting values
    std::int64_t remove_bytes;          // < 0: add this signed amount to each byte counter instead
    std::uint64_t want_files, want_source, want_done;
  } cases[] = {
      {"entry bigger than the total", 3, 4, 4, 10, 2, 0, 0},
      {"no entries left", 0, 0, 0, 10, 0, 0, 0},
      {"each counter on its own", 1, 4, 20, 10, 0, 0, 10},
      {"exact", 2, 10, 10, 10, 1, 0, 0},
      {"negative increment", 0, 5, 5, -3, 0, 2, 2},
      {"negative increment below zero", 0, 5, 5, -10, 0, 0, 0},
      {"most negative increment", 0, 5, 5, std::numeric_limits<std::int64_t>::min(), 0, 0, 0},
  };
  util::ManualClock clock;
  for (const auto& c : cases) {
    engine::Stats s(clock);
    // There is no setter for the file count, so the starting value is reached one increment at a
    // time.
    for (std::uint64_t i = 0; i < c.files; ++i) s.IncNbFile();
    s.IncSourceSize(static_cast<std::int64_t>(c.source)).IncDoneSourceSize(static_cast<std::int64_t>(c.done));
    if (c.remove_bytes >= 0)
      s.RemoveBaselineEntry(static_cast<std::uint64_t>(c.remove_bytes));
    else
      s.IncSourceSize(c.remove_bytes).IncDoneSourceSize(c.remove_bytes);
    auto v = s.Values();
    EXPECT_EQ(v.SourceFiles, c.want_files) << c.name;
    EXPECT_EQ(v.SourceFileSize, c.want_source) << c.name;
    EXPECT_EQ(v.DoneSourceFileSize, c.want_done) << c.name;
  }
}

TEST(Stats, ChronometerAddsWholeSecondsOfEachRun) {
  util::ManualClock clock;
  engine::Stats s(clock);
  s.StopChronoBackup();  // never started: nothing
  clock.Advance(1000s);
  s.StartChronoBackup();
  // 90.7 seconds count as 90: the fraction is cut off, not rounded up.
  clock.Advance(90s + 700ms);
  s.StopChronoBackup();
  EXPECT_EQ(s.Values().TimeBackup, 90u);
  clock.Advance(50s);  // stopped: not counted
  s.StopChronoBackup();
  // A second run adds to the first, 90 + 10 = 100.
  s.StartChronoBackup();
  clock.Advance(10s);
  s.StopChronoBackup();
  EXPECT_EQ(s.GetMap()["TimeBackup"], "100");
}

TEST(Stats, ConcurrentUpdatesKeepExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  util::ManualClock clock;
  auto s = engine::NewStats(clock);
  {
    // The jthreads join when this block ends, so the totals below are read after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&s] {
        for (int i = 0; i < kRounds; ++i) {
          s->IncNbFile()
              .IncChangedFiles()
              .IncChangedSize(3)
              .IncSourceSize(5)
              .IncDoneSourceSize(7)
              .IncSendTarSize(11);
          s->SeedBaseline(2, 13);
          // Reading the map now and then lets reads overlap with the updates of other threads.
          if (i % 100 == 0) (void)s->GetMap();
        }
      });
    }
  }
  // n is 8 * 5000 = 40000 rounds. The factors below are the sums per round: files 1 + 2 = 3,
  // source bytes 5 + 13 = 18, done bytes 7 + 13 = 20.
  const std::uint64_t n = kThreads * kRounds;
  auto v = s->Values();
  EXPECT_EQ(v.SourceFiles, 3 * n);
  EXPECT_EQ(v.ChangedFiles, n);
  EXPECT_EQ(v.ChangedFileSize, 3 * n);
  EXPECT_EQ(v.SourceFileSize, 18 * n);
  EXPECT_EQ(v.DoneSourceFileSize, 20 * n);
  EXPECT_EQ(v.SendTarFileSize, 11 * n);
}

}  // namespace
