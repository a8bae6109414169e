// The job's cron file: the variable lines that carry the configuration and data folder the
// commands ran with, no file for a job without weekdays, and no invalid time ever written.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/paths.h"
#include "platform/paths.h"
#include "schedule/cron.h"
#include "schedule/updateconfig.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Environment of one case, restored afterwards.
class CronFileTest : public ::testing::Test {
 protected:
  // The case gets its own temporary cron directory and starts with no configuration file variable
  // and no alternate data folder, so variable lines appear only when a test asks for them.
  void SetUp() override {
    ::setenv("VEXO_CRON_DIR", dir_.path().c_str(), 1);
    // This must be read before the folder is cleared below, because the setting outlives the case
    // and TearDown can only put back what was saved here.
    saved_alt_ = config::GetAltDataDir();
    ::unsetenv("VEXO_CONFIG_FILE");
    config::SetAltDataDir("");
    config::SetRescheduleLauncher([] {});
  }
  void TearDown() override {
    ::unsetenv("VEXO_CRON_DIR");
    ::unsetenv("VEXO_CONFIG_FILE");
    config::SetAltDataDir(saved_alt_);
    config::SetRescheduleLauncher(nullptr);
  }
  // With any_day true, Monday and Friday are enabled, which is the "1,5" that Line expects. With
  // false both are switched off.
  config::JobConfig Job(const std::string& hour, const std::string& min, bool any_day = true) {
    config::JobConfig j;
    j.Key = "my.job";
    j.Scheduler.Hour = config::SchedValue::Text(hour);
    j.Scheduler.Min = config::SchedValue::Text(min);
    j.Scheduler.Monday = j.Scheduler.Friday = any_day;
    return j;
  }
  // Cron puts the minute before the hour, so Line("21", "05") starts with "05 21 * * 1,5 root".
  // The texts are pasted in unchanged, which means the leading zero has to survive in the written
  // file.
  std::string Line(const std::string& hour, const std::string& min) {
    return min + " " + hour + " * * 1,5 root " + platform::ExecutablePath() + " backup --job my.job\n";
  }
  // The file expected for the key "my.job" has an underscore in place of the dot.
  fs::path file() const { return dir_.path() / "my_job"; }

  testsupport::TempDir dir_;
  std::string saved_alt_;
};

TEST_F(CronFileTest, VariableLinesAboveTheJobLine) {
  struct Case {
    std::string name, config_file, alt_dir, want_vars;
  };
  const std::string cwd = fs::current_path().string();
  const Case cases[] = {
      {"Neither", "", "", ""},
      {"ConfigFile", "/etc/other.conf", "", "VEXO_CONFIG_FILE=/etc/other.conf\n"},
      {"DataDir", "", "/srv/vexo-data", "VEXO_ALT_DATADIR=/srv/vexo-data\n"},
      // Cron runs in another folder: a relative path is written as the absolute one it meant.
      {"BothRelativeMadeAbsolute", "conf/vexo.conf", "data",
       "VEXO_CONFIG_FILE=" + cwd + "/conf/vexo.conf\nVEXO_ALT_DATADIR=" + cwd + "/data\n"},
  };
  // All cases share one fixture, so each pass sets or clears both settings. Without the unset, the
  // path from "ConfigFile" would leak into "DataDir".
  for (const auto& c : cases) {
    if (c.config_file.empty()) {
      ::unsetenv("VEXO_CONFIG_FILE");
    } else {
      ::setenv("VEXO_CONFIG_FILE", c.config_file.c_str(), 1);
    }
    config::SetAltDataDir(c.alt_dir);
    schedule::ScheduleBackupsLinux(Job("21", "05"), false);
    // The whole file is compared, so lines left over from the previous case would fail just like a
    // missing variable line.
    EXPECT_EQ(testsupport::ReadFile(file()), c.want_vars + Line("21", "05")) << c.name;
  }
}

TEST_F(CronFileTest, NoWeekdayMeansNoCronLine) {
  // A file has to exist first, otherwise its absence afterwards would not show that the call
  // removed it.
  testsupport::WriteFile(file(), "05 21 * * * root /x backup --job my.job\n");
  schedule::ScheduleBackupsLinux(Job("21", "05", false), false);
  EXPECT_FALSE(fs::exists(file()));
  // And none is created either.
  schedule::ScheduleBackupsLinux(Job("21", "05", false), false);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CronFileTest, InvalidTimeLeavesTheFileAsItWas) {
  schedule::ScheduleBackupsLinux(Job("21", "05"), false);
  const std::string before = testsupport::ReadFile(file());
  // The loop below only compares against this text, so it would prove nothing if the valid job had
  // not been written.
  ASSERT_EQ(before, Line("21", "05"));
  const std::pair<std::string, std::string> bad[] = {{"24", "05"}, {"21", "60"},  {"2a", "05"}, {"-1", "05"},
                                                     {"", "05"},   {"21", "005"}, {"+5", "05"}};
  for (const auto& [h, m] : bad) {
    schedule::ScheduleBackupsLinux(Job(h, m), false);
    EXPECT_EQ(testsupport::ReadFile(file()), before) << h << ":" << m;
  }
  // A valid time still replaces the file after the refusals, and single digits are not padded: the
  // line starts with "0 7".
  schedule::ScheduleBackupsLinux(Job("7", "0"), false);
  EXPECT_EQ(testsupport::ReadFile(file()), Line("7", "0"));
}

TEST_F(CronFileTest, UpdateConfigRefusesATimeOutOfRange) {
  const std::string path = (dir_.path() / "vexo.conf").string();
  config::Config c;
  c.AddJob("https://s", "L", "id", "key", "j");
  ASSERT_TRUE(c.Save(path));
  struct Case {
    std::string key, value;
    bool ok;
  } cases[] = {
      {"scheduler.hour", "23", true},  {"scheduler.hour", "0", true},   {"scheduler.hour", "07", true},
      {"scheduler.hour", "24", false}, {"scheduler.hour", "-1", false}, {"scheduler.hour", "7h", false},
      {"scheduler.hour", " 7", false}, {"scheduler.hour", "", false},   {"scheduler.min", "59", true},
      {"scheduler.min", "60", false},  {"scheduler.min", "5.5", false}};
  for (const auto& k : cases) {
    // A fresh updater and a fresh "before" for each case keep the expectation independent of what
    // earlier cases changed.
    auto u = config::ConfigUpdaterService::New("j", path);
    ASSERT_TRUE(u);
    const std::string before =
        k.key == "scheduler.hour" ? u->Job.Scheduler.Hour.AsText() : u->Job.Scheduler.Min.AsText();
    auto r = u->UpdateKey(k.key, k.value);
    EXPECT_EQ(r.has_value(), k.ok) << k.key << "=" << k.value;
    const std::string after =
        k.key == "scheduler.hour" ? u->Job.Scheduler.Hour.AsText() : u->Job.Scheduler.Min.AsText();
    // An accepted value is kept as typed, so "07" stays "07" and does not become "7". A refused
    // one must leave the field untouched.
    EXPECT_EQ(after, k.ok ? k.value : before) << k.key << "=" << k.value;
    if (!r) {
      EXPECT_NE(r.error().message().find("must be a whole number"), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
