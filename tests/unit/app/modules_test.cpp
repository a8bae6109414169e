/*
 * Checks how module names become an ordered list, how the script and shutdown modules run commands
 * around a backup, and how a start time is drawn from an hour interval and written as a cron line.
 * The command tests run real shell commands and look at the files these leave in a temporary
 * folder. StartBackup has to come before EndBackup, because EndBackup takes no job and works from
 * what the module kept.
 */
#include <gtest/gtest.h>

#include "modules/factory.h"
#include "modules/simple_modules.h"
#include "schedule/cron.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> Names(const modules::ModuleList& l) {
  std::vector<std::string> out;
  for (auto& m : l) out.push_back(m->GetName());
  return out;
}

// With known names the list comes back in run order, script first and shutdown last, whatever the
// input order. An unknown name stops the work: the modules built before it are returned in input
// order, as VssModule before ScriptModule shows, along with the error. Names are case-sensitive,
// so "ScriptModule" is unknown.
TEST(ModuleFactory, OrderAndUnknownNames) {
  struct Case {
    std::vector<std::string> in, names;
    std::string err;
  } cases[] = {
      {{}, {}, ""},
      {{"shutdownModule", "lvmSnapshotModuleX", "scriptModule"}, {"ShutdownModule"}, "lvmSnapshotModuleX"},
      {{"shutdownModule", "vssModule", "scriptModule"}, {"ScriptModule", "VssModule", "ShutdownModule"}, ""},
      {{"multidayModule", "mountedDiskModule", "scriptModule", "shutdownModule"},
       {"ScriptModule", "MultidayModule", "mountedDiskModule", "ShutdownModule"},
       ""},
      {{"vssModule", "scriptModule", "nope", "shutdownModule"}, {"VssModule", "ScriptModule"}, "nope"},
      {{"ScriptModule"}, {}, "ScriptModule"},
  };
  for (auto& c : cases) {
    auto [list, err] = modules::ModuleFactory(c.in, nullptr);
    EXPECT_EQ(Names(list), c.names);
    if (c.err.empty()) {
      EXPECT_FALSE(err.has_value());
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), "Unknown type for module " + c.err);
    }
  }
}

TEST(ScriptModule, RunsTheWholeCommandLineThroughTheShell) {
  testsupport::TempDir dir;
  modules::ScriptModule m;
  config::JobConfig job;
  auto out = (dir / "out").string();
  // The quoted argument with a space and the redirection only work if the whole line reaches a
  // shell unsplit.
  job.Script.BeforeBackup = "printf '%s-%s' first 'second arg' > " + out;
  job.Script.AfterBackup = "printf after >> " + out;
  ASSERT_TRUE(m.StartBackup(job));
  EXPECT_EQ(testsupport::ReadFile(out), "first-second arg");
  ASSERT_TRUE(m.EndBackup());
  // The second command appends, so the content shows that both ran, once each and in this order.
  EXPECT_EQ(testsupport::ReadFile(out), "first-second argafter");
}

TEST(ScriptModule, NoScriptRunsNothingAndFailureIsReturned) {
  modules::ScriptModule m;
  config::JobConfig job;
  EXPECT_TRUE(m.StartBackup(job));
  EXPECT_TRUE(m.EndBackup());
  job.Script.BeforeBackup = "exit 3";
  auto st = m.StartBackup(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
}

TEST(ShutdownModule, RunsItsCommandOnlyWhenAsked) {
  testsupport::TempDir dir;
  auto marker = (dir / "halted").string();
  // False comes first, while the marker cannot exist yet; after the true round the file would be
  // there for either flag.
  for (bool flag : {false, true}) {
    modules::ShutdownModule m;
    m.ShutdownCommand = {"sh", "-c", "echo halted > " + marker};
    config::JobConfig job;
    job.ShutdownAfterBackup = flag;
    ASSERT_TRUE(m.StartBackup(job));
    EXPECT_EQ(m.ShouldShutdown, flag);
    ASSERT_TRUE(m.EndBackup());
    EXPECT_EQ(std::filesystem::exists(marker), flag);
  }
}

// The end hour is excluded and an interval may pass midnight: "22-2" gives 22, 23, 00 and 01, and
// "23-0" only 23. Hours and minutes have two digits.
TEST(CronInterval, DrawsStayInsideTheIntervalAndNeverReachItsEnd) {
  struct Case {
    std::string interval;
    std::set<std::string> hours;
  } cases[] = {
      {"22-2", {"22", "23", "00", "01"}},
      {"8-10", {"08", "09"}},
      {"23-0", {"23"}},
  };
  for (auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
      auto t = schedule::generateRandTimeFromInterval(c.interval);
      ASSERT_TRUE(t) << c.interval;
      EXPECT_TRUE(c.hours.contains(t->first)) << c.interval << " drew " << t->first;
      EXPECT_EQ(t->second.size(), 2u);
      int m = std::stoi(t->second);
      EXPECT_TRUE(m >= 0 && m <= 59);
      seen.insert(t->first);
    }
    // With even draws, the chance of missing one of four hours in 400 tries is about 4 in 10^50,
    // so equality is a stable check.
    EXPECT_EQ(seen, c.hours) << c.interval;  // 400 draws over at most four hours
  }
  struct Bad {
    std::string interval, err;
  } bad[] = {{"9-9", "interval must be an interval"},
             {"8-25", "given hours must be between 0 and 23"},
             {"8", "invalid interval format"},
             {"8-10-12", "strconv.Atoi: parsing \"10-12\": invalid syntax"}};
  // "8-10-12" is cut at its first hyphen only, which is why the error quotes "10-12" as the bad
  // number.
  for (auto& b : bad) {
    auto t = schedule::generateRandTimeFromInterval(b.interval);
    ASSERT_FALSE(t) << b.interval;
    EXPECT_EQ(t.error().message(), b.err);
  }
}

// The minute is passed before the hour, so "05", "21" means 21:05. Days are numbered from Monday
// as 1, with Sunday written as 0 and placed last. No day chosen and all days chosen both give "*",
// so a job without days runs daily.
TEST(CronLine, WeekdaysAndLayout) {
  config::JobConfig j;
  j.Key = "backup1";
  j.Scheduler.Monday = j.Scheduler.Tuesday = j.Scheduler.Wednesday = j.Scheduler.Thursday =
      j.Scheduler.Friday = true;
  EXPECT_EQ(schedule::CronLine(j, "05", "21", "/usr/local/bin/vexo"),
            "05 21 * * 1,2,3,4,5 root /usr/local/bin/vexo backup --job backup1");
  j.Scheduler.Friday = false;
  j.Scheduler.Sunday = true;
  EXPECT_EQ(schedule::getCronWeekdaysFormat(j), "1,2,3,4,0");
  j.Scheduler.SetAllDays(false);
  EXPECT_EQ(schedule::getCronWeekdaysFormat(j), "*");
  j.Scheduler.SetAllDays(true);
  EXPECT_EQ(schedule::getCronWeekdaysFormat(j), "*");
}

}  // namespace
