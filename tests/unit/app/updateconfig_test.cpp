/*
 * Checks how single settings given as text are parsed, applied to a job and saved. Each table row
 * opens a new updater on the file the fixture wrote and looks at the updater's own copy of the
 * job; the loop saves nothing, so rows do not affect each other. The last part saves one change
 * and reads the file back.
 */
#include <gtest/gtest.h>

#include "schedule/updateconfig.h"
#include "support/test_support.h"

namespace {

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir / "vexo.conf").string();
    // Set before the first Save, so that nothing is really launched through this hook during the
    // tests.
    config::SetRescheduleLauncher([] {});
    config::Config c;
    c.AddJob("https://s", "L", "id", "key", "j");
    // A list that is not empty from the start, so that the tests can tell replacing it from adding
    // to it.
    c.Jobs["j"].Files.Includepattern = {"*.old"};
    ASSERT_TRUE(c.Save(path));
  }
  void TearDown() override { config::SetRescheduleLauncher(nullptr); }
  testsupport::TempDir dir;
  std::string path;
};

// The parsing rules differ by key: "yes" is refused for a weekday but taken as false for
// shutdown_after_backup, and " 100" is refused for the send speed but accepted for the synchro
// delay. 4294967296 is 2^32, too large for 32 bits, and is refused. The schedule flag is true just
// for the accepted scheduler keys.
TEST_F(Updater, KeysValuesAndScheduleFlag) {
  struct Case {
    std::string key, value;
    bool ok, schedule;
    std::function<void(const config::JobConfig&)> check;
  } cases[] = {
      {"scheduler.hour", "23", true, true, [](auto& j) { EXPECT_EQ(j.Scheduler.Hour.AsText(), "23"); }},
      {"scheduler.monday", "false", true, true, [](auto& j) { EXPECT_FALSE(j.Scheduler.Monday); }},
      {"scheduler.monday", "yes", false, false, [](auto& j) { EXPECT_TRUE(j.Scheduler.Monday); }},
      {"script.after_backup", "/opt/after.sh", true, false,
       [](auto& j) { EXPECT_EQ(j.Script.AfterBackup, "/opt/after.sh"); }},
      {"files.includepattern", "*.doc\n   \n  *.xls  \r\n", true, false,
       [](auto& j) {
         // The text is split at line ends, each piece is trimmed and blank pieces are dropped,
         // leaving two patterns out of three lines.
         EXPECT_EQ(j.Files.Includepattern, (std::vector<std::string>{"*.doc", "*.xls"}));
       }},
      {"files.excludepattern", " \n\t\r\n ", true, false,
       [](auto& j) { EXPECT_TRUE(j.Files.Excludepattern.empty()); }},
      {"security.max_send_speed", " 100", false, false,
       [](auto& j) { EXPECT_EQ(j.Security.MaxSendSpeed, 0); }},
      {"security.max_send_speed", "100", true, false,
       [](auto& j) { EXPECT_EQ(j.Security.MaxSendSpeed, 100); }},
      {"skip_start_synchro_if_synced_within_seconds", " 100", true, false,
       [](auto& j) { EXPECT_EQ(j.SkipStartSynchroIfSyncedWithinSeconds, 100); }},
      {"params.active", "4294967296", false, false, [](auto& j) { EXPECT_EQ(j.Params.Active, 1); }},
      {"params.active", "-1", true, false, [](auto& j) { EXPECT_EQ(j.Params.Active, -1); }},
      {"shutdown_after_backup", "yes", true, false, [](auto& j) { EXPECT_FALSE(j.ShutdownAfterBackup); }},
      {"shutdown_after_backup", "T", true, false, [](auto& j) { EXPECT_TRUE(j.ShutdownAfterBackup); }},
      {"security.io_priority", "IDLE", true, false,
       [](auto& j) { EXPECT_EQ(j.Security.IoPriority, "verylow"); }},
      {"files.include", "/etc", true, false,
       [](auto& j) { EXPECT_TRUE(j.Files.Include.empty()); }},  // not changed through this path
  };
  for (auto& c : cases) {
    auto u = config::ConfigUpdaterService::New("j", path);
    ASSERT_TRUE(u);
    auto r = u->UpdateKey(c.key, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.key << "=" << c.value;
    if (r) {
      EXPECT_EQ(*r, c.schedule) << c.key;
    }
    // Runs for refused values too, where it shows that the old value is still in place.
    c.check(u->Job);
  }
  // The untouched job keeps its other settings when saved.
  auto u = config::ConfigUpdaterService::New("j", path);
  ASSERT_TRUE(u->UpdateKey("files.includepattern", "*.doc"));
  ASSERT_TRUE(u->Save());
  auto cfg = config::ReadConfig(path);
  EXPECT_EQ(cfg->Jobs["j"].Files.Includepattern, (std::vector<std::string>{"*.doc"}));
  EXPECT_EQ(cfg->Jobs["j"].Params.Clientkey, "key");
}

}  // namespace
