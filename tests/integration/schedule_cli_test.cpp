// System cron files written by schedulebackups into the cron folder named by VEXO_CRON_DIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <ctime>
#include <regex>
#include <set>

#include "vexo_env.h"

namespace vexotest {
namespace {

using ::testing::HasSubstr;

// The file of a job: the configuration file and data folder the command ran with, then the line.
std::string Line(const VexoEnv& env, const std::string& min, const std::string& hour, const std::string& days,
                 const std::string& key) {
  // Minute, hour, day of month, month, weekday, then the user column of a system crontab. The
  // times are passed as text so that padding is compared too: "05" and "21" must appear as "05
  // 21", not "5 21".
  return "VEXO_CONFIG_FILE=" + env.conf().string() + "\nVEXO_ALT_DATADIR=" + env.data().string() + "\n" +
         min + " " + hour + " * * " + days + " root " + VexoAbsPath() + " backup --job " + key + "\n";
}

TEST(ScheduleBackups, WritesTheJobsCronLine) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  std::string before = env.ReadConfig();
  auto r = env.Run({"schedulebackups"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Comparing the whole listing also catches a stray second file, such as a temporary one left
  // beside the result.
  EXPECT_EQ(DirNames(env.cron()), std::vector<std::string>{"backup1"});
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "backup1"), Line(env, "05", "21", "1,2,3,4,5", "backup1"));
  // That is 0644. The mask drops setuid, setgid and sticky from the comparison.
  EXPECT_EQ(fs::status(env.cron() / "backup1").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Without an interval the command only reads the times, so the configuration must stay the same
  // to the byte.
  EXPECT_EQ(env.ReadConfig(), before);
}

TEST(ScheduleBackups, OverwritesAnExistingFile) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  // The old content shares nothing with the new, so appending or leaving an old tail behind breaks
  // the exact comparison.
  testsupport::WriteFile(env.cron() / "backup1", std::string(300, 'x') + "\n");
  auto r = env.Run({"schedulebackups"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "backup1"), Line(env, "05", "21", "1,2,3,4,5", "backup1"));
}

TEST(ScheduleBackups, DottedKeyGoesToUnderscoredFile) {
  VexoEnv env;
  Job j;
  // Debian's cron passes over files in /etc/cron.d whose names contain a dot, so the file is
  // my_job. The command line must keep the real key, my.job, or the backup would not find its job.
  j.key = "my.job";
  j.hour = "3";
  j.min = "7";
  // Two jobs are configured and --job names one; a file for backup1 would show that the selection
  // was ignored.
  env.WriteConfig({Job{}, j});
  auto r = env.Run({"--job", "my.job", "schedulebackups"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(DirNames(env.cron()), std::vector<std::string>{"my_job"});
  // An unpadded "7" and "3" go through as they are stored.
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "my_job"), Line(env, "7", "3", "1,2,3,4,5", "my.job"));
}

TEST(ScheduleBackups, AllWritesOneFilePerJob) {
  VexoEnv env;
  Job a, b, c;
  b.key = "my.job";
  b.hour = "02";
  b.min = "30";
  // The flags run from Monday to Sunday, so the last two are Saturday and Sunday, written as
  // "6,0".
  b.days = {false, false, false, false, false, true, true};
  c.key = "nightly";
  c.hour = "23";
  c.min = "59";
  c.days = {true, true, true, true, true, true, true};
  env.WriteConfig({a, b, c});
  auto r = env.Run({"schedulebackups", "--all"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  // Vectors compare in order, so the expected names are in alphabetical order.
  EXPECT_EQ(DirNames(env.cron()), (std::vector<std::string>{"backup1", "my_job", "nightly"}));
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "backup1"), Line(env, "05", "21", "1,2,3,4,5", "backup1"));
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "my_job"), Line(env, "30", "02", "6,0", "my.job"));
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "nightly"), Line(env, "59", "23", "*", "nightly"));
}

TEST(ScheduleBackups, RemoveAloneChangesNothing) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  std::string before = env.ReadConfig();
  // Both forms run in the same world, and EXPECT lets the second run even if the first fails.
  for (auto args : {std::vector<std::string>{"schedulebackups", "--remove"},
                    std::vector<std::string>{"schedulebackups", "--remove", "--all"}}) {
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(DirNames(env.cron()), std::vector<std::string>{});
    EXPECT_EQ(env.ReadConfig(), before);
  }
}

// Weekdays in cron numbers, Monday..Sunday; all seven is "*", none writes no file.
struct DaysCase {
  std::string name;
  std::array<bool, 7> days;
  // The weekday field of the line; empty means that no file is expected.
  std::string want;
};
void PrintTo(const DaysCase& c, std::ostream* os) { *os << c.name; }
class ScheduleWeekdays : public ::testing::TestWithParam<DaysCase> {};

TEST_P(ScheduleWeekdays, CronField) {
  VexoEnv env;
  Job j;
  j.days = GetParam().days;
  env.WriteConfig({j});
  // A job without weekdays is no error: the command still has to exit with 0.
  auto r = env.Run({"schedulebackups"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  if (GetParam().want.empty()) {
    // No weekday: "*" would run it every day, so the job gets no cron file at all.
    EXPECT_EQ(DirNames(env.cron()), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(testsupport::ReadFile(env.cron() / "backup1"), Line(env, "05", "21", GetParam().want, "backup1"));
}

// Positions one to six become 1 to 6 and Sunday becomes 0, with the order kept. Monday, Wednesday
// and Sunday therefore give "1,3,0", with the 0 last. Six days are still listed one by one; only
// the full week turns into "*".
INSTANTIATE_TEST_SUITE_P(
    Days, ScheduleWeekdays,
    ::testing::Values(DaysCase{"None", {false, false, false, false, false, false, false}, ""},
                      DaysCase{"All", {true, true, true, true, true, true, true}, "*"},
                      DaysCase{"SundayLast", {true, false, true, false, false, false, true}, "1,3,0"},
                      DaysCase{"SaturdayOnly", {false, false, false, false, false, true, false}, "6"},
                      DaysCase{"AllButSunday", {true, true, true, true, true, true, false}, "1,2,3,4,5,6"}),
    [](const auto& info) { return info.param.name; });

// A random time drawn in an interval is stored in the configuration and written to the cron line.
struct IntervalCase {
  std::string name;
  std::string interval;
  // The hours a draw may give, padded to two digits as they are stored. The end hour is left out:
  // "22-2" allows 22, 23, 00 and 01, but not 02.
  std::set<std::string> hours;
};
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }
class ScheduleInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ScheduleInterval, StoresAndWritesAnHourInTheInterval) {
  const IntervalCase& c = GetParam();
  // Several draws, so that an hour outside the interval (such as the end hour) has a fair chance
  // to show.
  for (int round = 0; round < 5; ++round) {
    // A new world per round, so a cron file or a stored time from the round before cannot satisfy
    // the checks.
    VexoEnv env;
    env.WriteConfig({Job{}});
    auto r = env.Run({"schedulebackups", "-r", c.interval});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    YAML::Node job = YAML::Load(env.ReadConfig())["backup1"];
    // Read as text, since a number would lose the padding: "00" has to match the entry in hours.
    std::string hour = job["scheduler"]["hour"].as<std::string>();
    std::string min = job["scheduler"]["min"].as<std::string>();
    EXPECT_TRUE(c.hours.contains(hour)) << "hour " << hour;
    // regex_match covers the whole string, so "07" passes while "7", "60" and "070" fail.
    EXPECT_TRUE(std::regex_match(min, std::regex("[0-5][0-9]"))) << "min " << min;
    // Saving the drawn time rewrites the scheduler section; the default weekdays, Monday on and
    // Sunday off, must survive it.
    EXPECT_TRUE(job["scheduler"]["monday"].as<bool>());
    EXPECT_FALSE(job["scheduler"]["sunday"].as<bool>());
    auto line = WaitForLine(env.cron() / "backup1");
    ASSERT_TRUE(line.has_value());
    // The expected text is built from the stored values, so this fails if the file and the
    // configuration hold different draws.
    EXPECT_EQ(*line, Line(env, min, hour, "1,2,3,4,5", "backup1"));
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, ScheduleInterval,
                         ::testing::Values(IntervalCase{"AcrossMidnight", "22-2", {"22", "23", "00", "01"}},
                                           IntervalCase{"Morning", "8-10", {"08", "09"}},
                                           IntervalCase{"OneHour", "0-1", {"00"}}),
                         [](const auto& info) { return info.param.name; });

// Runs as ScheduleInterval, while the parametrised rows run as Intervals/ScheduleInterval; a test
// filter has to name both.
TEST(ScheduleInterval, AllDrawsForEveryJob) {
  VexoEnv env;
  Job a, b;
  b.key = "second";
  env.WriteConfig({a, b});
  auto r = env.Run({"schedulebackups", "--all", "-r", "3-5"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  YAML::Node doc = YAML::Load(env.ReadConfig());
  for (const char* key : {"backup1", "second"}) {
    std::string hour = doc[key]["scheduler"]["hour"].as<std::string>();
    // "3-5" leaves two possible hours. The jobs may draw the same time, so the test does not ask
    // for a difference.
    EXPECT_TRUE(hour == "03" || hour == "04") << key << " hour " << hour;
    auto line = WaitForLine(env.cron() / key);
    ASSERT_TRUE(line.has_value()) << key;
    EXPECT_EQ(*line, Line(env, doc[key]["scheduler"]["min"].as<std::string>(), hour, "1,2,3,4,5", key));
  }
}

struct BadIntervalCase {
  std::string name;
  std::string interval;
  // A fragment of the error text that tells which check turned the interval down.
  std::string message;
};
void PrintTo(const BadIntervalCase& c, std::ostream* os) { *os << c.name; }
class ScheduleBadInterval : public ::testing::TestWithParam<BadIntervalCase> {};

TEST_P(ScheduleBadInterval, IsFatalAndChangesNothing) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  std::string before = env.ReadConfig();
  auto r = env.Run({"schedulebackups", "-r", GetParam().interval});
  // The checks up to the end are EXPECT, so a wrong exit code still shows whether the files were
  // touched.
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("RunScheduleBackups(): GenerateRandomTimeForBackup error - "));
  EXPECT_THAT(r.out, HasSubstr(GetParam().message));
  // The interval has to be refused before anything is saved, or the job would be left with a
  // changed time.
  EXPECT_EQ(env.ReadConfig(), before);
  EXPECT_EQ(DirNames(env.cron()), std::vector<std::string>{});
}

// "9-9" is refused as empty, not read as a full day. "8-10-12" is split at the first dash, which
// leaves "10-12" as the second part, and the message quotes it.
INSTANTIATE_TEST_SUITE_P(Intervals, ScheduleBadInterval,
                         ::testing::Values(BadIntervalCase{"SameHour", "9-9", "interval must be an interval"},
                                           BadIntervalCase{"HourTooBig", "8-25",
                                                           "given hours must be between 0 and 23"},
                                           BadIntervalCase{"NoDash", "8", "invalid interval format"},
                                           BadIntervalCase{"SecondPartNotANumber", "8-10-12", "\"10-12\""}),
                         [](const auto& info) { return info.param.name; });

TEST(ScheduleInAMinute, UsesTheTimeOneMinuteAhead) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  auto ahead = [] {
    std::time_t t = std::time(nullptr) + 60;
    std::tm tm{};
    // Local time, with no padding: at 09:04 the result is "5 9". At 23:59 it wraps to "0 0", while
    // the weekday list stays that of the job.
    localtime_r(&t, &tm);
    return std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour);
  };
  // The clock may pass a minute while the command runs, so the time is taken on both sides and
  // either one is accepted. Started just before 10:59, the file may hold "59 10" or "0 11".
  std::string before = ahead();
  auto r = env.Run({"schedulebackups", "--inaminute"});
  std::string after = ahead();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string got = testsupport::ReadFile(env.cron() / "backup1");
  std::string vars =
      "VEXO_CONFIG_FILE=" + env.conf().string() + "\nVEXO_ALT_DATADIR=" + env.data().string() + "\n";
  // Starts with a space because ahead() ends right after the hour.
  std::string tail = " * * 1,2,3,4,5 root " + VexoAbsPath() + " backup --job backup1\n";
  EXPECT_TRUE(got == vars + before + tail || got == vars + after + tail) << got;
}

}  // namespace
}  // namespace vexotest
