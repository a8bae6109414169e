// The scheduler loop over simulated days: a manual clock moves a minute per tick, the fake host
// records which backup children start when, and the pings, announcements and updates.
#include <gtest/gtest.h>

#include <stop_token>

#include "cron_test_support.h"
#include "fake_cron_host.h"
#include "schedule/run_cron.h"
#include "support/log_capture.h"

namespace crontest {
namespace {

using namespace schedule;
using namespace std::chrono_literals;

// The loop receives this path as its own executable and the fake host merely records it, so
// nothing has to exist there.
constexpr const char* kExe = "/opt/vexo/vexo";

// Runs the loop from the clock's time until `end` (inclusive), one tick a minute.
void Simulate(FakeCronHost& host, util::ManualClock& clock, TimePoint end, CronOptions o = {}) {
  // The clock, wait slice, executable and tick callback of the caller's options are overwritten
  // here. Other options, such as UpdateMinute, pass through.
  o.Clock = &clock;
  o.WaitSlice = o.Tick;
  o.Executable = kExe;
  std::stop_source stop;
  int ticks = 0;
  // The stop is requested after a tick has done its work, which is why the tick at `end` still
  // counts: a simulation until 11:02 can still start a backup at 11:02. The callback refers to
  // locals of this function, which is fine because RunCronCtx returns before they go out of scope.
  o.AfterTick = [&] {
    // Bounded whatever the clock does: a simulation never runs more than a few weeks of ticks.
    if (clock.Now() >= end || ++ticks > 60 * 24 * 31) stop.request_stop();
  };
  CronLoop loop(host, o);
  loop.RunCronCtx(stop.get_token());
}

// Gives texts such as "backup1@2026-06-01 10:30:00" in the order the children started, so one
// comparison checks job, time and order.
std::vector<std::string> Runs(const std::vector<Started>& s) {
  std::vector<std::string> out;
  for (const auto& r : s) out.push_back(r.job + "@" + Text(r.at));
  return out;
}

// The last two fields can be left out of a scenario, and most do so. `changed` has an effect only
// when change_at is set.
struct Scenario {
  std::string name;
  std::vector<JobSpec> jobs;
  TimePoint start, end;
  std::function<void(FakeCronHost&)> setup;
  std::vector<std::string> want;
  // The configuration from this time on (schedule changes); empty: unchanged.
  std::optional<TimePoint> change_at;
  std::vector<JobSpec> changed;
};
// GoogleTest finds this by argument type and prints the scenario's name, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, BackupsStartAt) {
  const Scenario& s = GetParam();
  util::ManualClock clock(s.start);
  FakeCronHost host(clock);
  // MakeConfig takes an initializer list, which cannot be made from a vector, so the jobs are
  // added here one by one.
  auto build = [](const std::vector<JobSpec>& specs) {
    config::Config c;
    for (const auto& j : specs) c.Jobs[j.key] = MakeJob(j);
    return c;
  };
  const config::Config first = build(s.jobs), second = build(s.changed);
  // The change time is inclusive: with change_at at 11:00, the read made at 11:00 already returns
  // the second configuration.
  host.ConfigAt = [&](TimePoint now) -> std::optional<config::Config> {
    if (s.change_at && now >= *s.change_at) return second;
    return first;
  };
  // This has to happen before the loop starts, because the setup seeds the last backups and locks
  // that the first tick may already ask for. Scenarios that pass nullptr hold an empty function
  // and are skipped.
  if (s.setup) s.setup(host);
  Simulate(host, clock, s.end);
  EXPECT_EQ(Runs(host.started()), s.want);
  for (const auto& argv : host.argv()) {
    // The size is asserted, not just expected, because the next lines index into the arguments.
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "backup");
    EXPECT_EQ(argv[1], "--job");
  }
  for (const auto& exe : host.exes()) EXPECT_EQ(exe, kExe);
}

// The defaults of JobSpec mean 10:30 from Monday to Friday, with no repetition and no catching up
// of missed runs.
const JobSpec kPlanned{};
const JobSpec kPlannedMissed{.missed = true};
const JobSpec kHourly{.repetition = "60"};

// Mon is 1 June 2026 and Day(2) the Tuesday after it. In the two cases that move the schedule, the
// change arrives at 11:00 when the 10:30 run is done: 14:00 is still ahead, so Monday runs twice,
// while 09:00 has already passed and waits for Tuesday.
INSTANTIATE_TEST_SUITE_P(
    Loop, ScenarioTest,
    ::testing::Values(
        Scenario{"PlannedRunsOnceAtTheSlotThenTomorrow",
                 {kPlanned},
                 Mon(9, 0),
                 Day(2, 12, 0),
                 nullptr,
                 {"backup1@2026-06-01 10:30:00", "backup1@2026-06-02 10:30:00"}},
        Scenario{"StartedAfterTheSlotWaitsForTomorrow",
                 {kPlanned},
                 Mon(11, 0),
                 Day(2, 12, 0),
                 nullptr,
                 {"backup1@2026-06-02 10:30:00"}},
        Scenario{"MissedTodayCatchesUpAtOnce",
                 {kPlannedMissed},
                 Mon(11, 0),
                 Day(2, 12, 0),
                 [](FakeCronHost& h) { h.lastBackup["backup1"] = MakeLocal(2026, 5, 29, 10, 35); },
                 {"backup1@2026-06-01 11:00:00", "backup1@2026-06-02 10:30:00"}},
        // Friday went without a backup: caught up at once. That run ended before today's slot, so
        // once the slot has passed the same rule runs today's backup too (the regular rule counts
        // the day as served by the catch-up).
        Scenario{
            "MissedLongAgoRunsBeforeTheSlot",
            {kPlannedMissed},
            Mon(9, 0),
            Day(2, 12, 0),
            [](FakeCronHost& h) { h.lastBackup["backup1"] = MakeLocal(2026, 5, 28, 10, 35); },
            {"backup1@2026-06-01 09:00:00", "backup1@2026-06-01 10:31:00", "backup1@2026-06-02 10:30:00"}},
        Scenario{"MissedNoneWhenUpToDate",
                 {kPlannedMissed},
                 Mon(11, 0),
                 Mon(12, 0),
                 [](FakeCronHost& h) { h.lastBackup["backup1"] = Mon(10, 40); },
                 {}},
        // A run that leaves no statistics after today's slot is started again at every tick.
        Scenario{
            "MissedRetriedWhileNoStatistics",
            {kPlannedMissed},
            Mon(11, 0),
            Mon(11, 2),
            [](FakeCronHost& h) {
              // Friday's backup leaves Monday's 10:30 slot unserved. As the host then records no
              // end time, the last backup stays on Friday and the slot still looks missed at
              // 11:00, 11:01 and 11:02.
              h.lastBackup["backup1"] = MakeLocal(2026, 5, 29, 10, 35);
              h.BackupsLeaveStats = false;
            },
            {"backup1@2026-06-01 11:00:00", "backup1@2026-06-01 11:01:00", "backup1@2026-06-01 11:02:00"}},
        Scenario{
            "RepetitionFollowsTodaysLastBackup",
            {kHourly},
            Mon(8, 30),
            Mon(11, 30),
            [](FakeCronHost& h) { h.lastBackup["backup1"] = Mon(8, 10); },
            {"backup1@2026-06-01 09:10:00", "backup1@2026-06-01 10:10:00", "backup1@2026-06-01 11:10:00"}},
        // The first run takes 90 minutes: its 09:30 slot runs as soon as it ends, the grid stays.
        Scenario{"RepetitionLateRunKeepsTheGrid",
                 {kHourly},
                 Mon(8, 30),
                 Mon(11, 45),
                 [](FakeCronHost& h) {
                   // The fake host moves the clock while the child "runs", so the first backup
                   // ends at 10:00 within a single tick. The slots set by the 08:30 start are
                   // 09:30, 10:30 and 11:30: the first is served late at 10:00 and the other two
                   // on time.
                   h.Duration = [](const std::string&, TimePoint start) {
                     return start == Mon(8, 30) ? 90min : 0min;
                   };
                 },
                 {"backup1@2026-06-01 08:30:00", "backup1@2026-06-01 10:00:00", "backup1@2026-06-01 10:30:00",
                  "backup1@2026-06-01 11:30:00"}},
        Scenario{"RepetitionNewDayStartsAtOnce",
                 {JobSpec{.days = "1111111", .repetition = "120"}},
                 Mon(23, 0),
                 Day(2, 1, 30),
                 nullptr,
                 {"backup1@2026-06-01 23:00:00", "backup1@2026-06-02 00:00:00"}},
        Scenario{"ScheduleMovedLaterRunsAgain",
                 {kPlanned},
                 Mon(10, 0),
                 Mon(15, 0),
                 nullptr,
                 {"backup1@2026-06-01 10:30:00", "backup1@2026-06-01 14:00:00"},
                 Mon(11, 0),
                 {JobSpec{.hour = "14", .min = "00"}}},
        Scenario{"ScheduleMovedEarlierWaitsForTomorrow",
                 {kPlanned},
                 Mon(10, 0),
                 Day(2, 9, 30),
                 nullptr,
                 {"backup1@2026-06-01 10:30:00", "backup1@2026-06-02 09:00:00"},
                 Mon(11, 0),
                 {JobSpec{.hour = "09", .min = "00"}}},
        Scenario{"NoWeekdayNeverRuns", {JobSpec{.days = "0000000"}}, Mon(0, 0), Day(8, 23, 59), nullptr, {}},
        Scenario{"InactiveJobNeverRuns", {JobSpec{.active = 0}}, Mon(0, 0), Day(2, 23, 59), nullptr, {}},
        Scenario{"UpdateLockDefersToTheNextTick",
                 {kPlanned},
                 Mon(10, 0),
                 Mon(11, 0),
                 [](FakeCronHost& h) { h.UpdateLockHeld = [](TimePoint t) { return t == Mon(10, 30); }; },
                 {"backup1@2026-06-01 10:31:00"}},
        Scenario{"JobsDueTogetherRunOneAfterTheOther",
                 {JobSpec{.key = "a"}, JobSpec{.key = "b", .clientid = "cid-2"}},
                 Mon(10, 0),
                 Mon(11, 0),
                 [](FakeCronHost& h) {
                   // Job a moves the clock by five minutes before b is started in the same tick.
                   // If both were launched side by side, b would also show 10:30.
                   h.Duration = [](const std::string& job, TimePoint) { return job == "a" ? 5min : 0min; };
                 },
                 {"a@2026-06-01 10:30:00", "b@2026-06-01 10:35:00"}}),
    [](const auto& info) { return info.param.name; });

struct UpdateScenario {
  std::string name;
  bool enabled;
  // Each case must supply a function, even one that returns false, because the fake host calls it
  // without checking for an empty one.
  std::function<bool(TimePoint)> backup_lock;
  std::vector<std::string> want;
};
void PrintTo(const UpdateScenario& s, std::ostream* os) { *os << s.name; }
class UpdateScenarioTest : public ::testing::TestWithParam<UpdateScenario> {};

TEST_P(UpdateScenarioTest, UpdateChildStartsAt) {
  const auto& s = GetParam();
  util::ManualClock clock(Mon(0, 0));
  FakeCronHost host(clock);
  host.ConfigAt = [](TimePoint) -> std::optional<config::Config> {
    // A job without weekdays gives the loop a readable configuration but no backup of its own, so
    // only the simulated lock can delay an update.
    return MakeConfig({JobSpec{.days = "0000000"}});
  };
  host.BackupLockHeld = s.backup_lock;
  CronOptions o;
  // The minute matters only for the hour of nine, so the first update comes at 09:20 while the
  // later hours start at their first tick, such as 10:00.
  o.UpdateMinute = 20;
  o.UpdatesEnabled = s.enabled;
  Simulate(host, clock, Mon(23, 59), o);
  std::vector<std::string> got;
  // The date can be dropped because the simulation stays within one day.
  for (const auto& u : host.updates()) got.push_back(u.job + "@" + schedule::HourMinute(u.at));
  EXPECT_EQ(got, s.want);
}

// Updates are limited to one per clock hour, not by the time between them, so the one postponed to
// 10:45 does not hold back the one at 11:00.
INSTANTIATE_TEST_SUITE_P(
    Loop, UpdateScenarioTest,
    ::testing::Values(
        UpdateScenario{
            "OncePerListedHour",
            true,
            [](TimePoint) { return false; },
            {"update@09:20", "update@10:00", "update@11:00", "update@15:00", "update@16:00", "update@17:00"}},
        // A backup holds its lock from 10:00 to 10:45: the update of that hour waits for its end.
        UpdateScenario{
            "PostponedWhileABackupRuns",
            true,
            [](TimePoint t) { return t >= Mon(10, 0) && t < Mon(10, 45); },
            {"update@09:20", "update@10:45", "update@11:00", "update@15:00", "update@16:00", "update@17:00"}},
        UpdateScenario{"OffWithoutAnUpdateHost", false, [](TimePoint) { return false; }, {}}),
    [](const auto& info) { return info.param.name; });

// Jobs a and b share server and client id and must count as one identity, while c has its own of
// both. The fake host counts calls per client id, so a separate ping for b would double the figure
// of cid-1.
TEST(LoopIdentities, PingsAnnouncesAndStopsOncePerServerIdentity) {
  util::ManualClock clock(Mon(12, 0));
  FakeCronHost host(clock);
  config::Config cfg = MakeConfig(
      {JobSpec{.key = "a", .days = "0000000", .clientid = "cid-1"},
       JobSpec{.key = "b", .days = "0000000", .clientid = "cid-1"},
       JobSpec{.key = "c", .days = "0000000", .clientid = "cid-2", .server = "https://other.example:443"},
       JobSpec{.key = "d", .days = "0000000", .clientid = "cid-4", .active = 0}});
  // JobSpec has no field for the registration and MakeJob sets it to true, so it is cleared
  // afterwards.
  cfg.Jobs["e"] = MakeJob(JobSpec{.key = "e", .clientid = "cid-3"});
  cfg.Jobs["e"].Params.Registered = false;
  cfg.Jobs["f"] = MakeJob(JobSpec{.key = "f", .clientid = ""});
  host.ConfigAt = [&](TimePoint) -> std::optional<config::Config> { return cfg; };
  Simulate(host, clock, Mon(12, 12));
  // Alive at 12:00, 12:05 and 12:10; inactive jobs still ping; unregistered ones do not.
  const std::map<std::string, int> three{{"cid-1", 3}, {"cid-2", 3}, {"cid-4", 3}};
  // These maps are compared whole, so an entry for cid-3 or for the empty client id would fail the
  // test as well.
  const std::map<std::string, int> once{{"cid-1", 1}, {"cid-2", 1}, {"cid-4", 1}};
  EXPECT_EQ(host.alive(), three);
  EXPECT_EQ(host.startingUp(), once);
  EXPECT_EQ(host.stopped(), once);
  // The exact text is compared, including version number and platform, so a change of either shows
  // up here.
  EXPECT_EQ(host.startingUpText(), "version 5.2.17 (linux/amd64)");
}

TEST(LoopConfig, UnreadableAtStartSkipsTicksUntilARead) {
  util::ManualClock clock(Mon(12, 0));
  FakeCronHost host(clock);
  // The reads at 12:00, 12:01 and 12:02 fail, which makes the three warnings. Pings start with the
  // first good read at 12:03 and not at the loop's start, and the third would come at 12:13, after
  // the end.
  host.ConfigAt = [](TimePoint now) -> std::optional<config::Config> {
    if (now < Mon(12, 3)) return std::nullopt;
    return MakeConfig({JobSpec{.days = "0000000"}});
  };
  Simulate(host, clock, Mon(12, 9));
  EXPECT_EQ(host.alive(), (std::map<std::string, int>{{"cid-1", 2}}));  // 12:03 and 12:08
  EXPECT_EQ(host.startingUp(), (std::map<std::string, int>{{"cid-1", 1}}));
  auto w = host.warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(
      w[0],
      "ConfigReadError RunCron(): ReadConfig error, keeping previous config - config file does not exist, "
      "please register a machine first /x/vexo.conf");
}

TEST(LoopConfig, UnreadableLaterKeepsThePreviousConfiguration) {
  util::ManualClock clock(Mon(10, 0));
  FakeCronHost host(clock);
  host.ConfigAt = [](TimePoint now) -> std::optional<config::Config> {
    // Reads fail from 10:01 to 10:59, which is 59 ticks and so 59 warnings and log lines. The
    // 10:30 slot lies inside that gap, so its backup can only come from the configuration read at
    // 10:00.
    if (now > Mon(10, 0) && now < Mon(11, 0)) return std::nullopt;
    return MakeConfig({kPlanned});
  };
  testsupport::LogCapture logs;
  Simulate(host, clock, Mon(11, 0));
  EXPECT_EQ(Runs(host.started()), std::vector<std::string>{"backup1@2026-06-01 10:30:00"});
  EXPECT_EQ(host.warnings().size(), 59u);
  EXPECT_EQ(logs.Count("RunCron(): ReadConfig error, keeping previous config - "), 59);
}

TEST(LoopConfig, NoStopNotificationWithoutAConfiguration) {
  util::ManualClock clock(Mon(10, 0));
  FakeCronHost host(clock);
  // No read ever succeeds, so the loop knows no identity it could announce, ping or sign off.
  host.ConfigAt = [](TimePoint) -> std::optional<config::Config> { return std::nullopt; };
  Simulate(host, clock, Mon(10, 3));
  EXPECT_TRUE(host.stopped().empty());
  EXPECT_TRUE(host.startingUp().empty());
  EXPECT_TRUE(host.alive().empty());
}

TEST(LoopFaults, AFaultEndsOnlyItsTick) {
  util::ManualClock clock(Mon(10, 0));
  FakeCronHost host(clock);
  host.ConfigAt = [](TimePoint) -> std::optional<config::Config> { return MakeConfig({kPlannedMissed}); };
  host.lastBackup["backup1"] = Day(2, 0, 0) - 24h;  // today at midnight: nothing missed before 10:30
  // The fault hits the tick just before the slot. Had it ended the loop, the backup at 10:30 would
  // be missing.
  host.ThrowAt = Mon(10, 29);
  testsupport::LogCapture logs;
  Simulate(host, clock, Mon(10, 31));
  EXPECT_EQ(logs.Count("RunCron(): recovered panic in scheduler tick, service continues: catalog exploded"),
            1);
  EXPECT_EQ(Runs(host.started()), std::vector<std::string>{"backup1@2026-06-01 10:30:00"});
}

// The ticks are called directly instead of through Simulate, so that the flag can be changed
// between them.
TEST(LoopRunning, RunningFlagPreventsASecondStart) {
  util::ManualClock clock(Mon(10, 0));
  FakeCronHost host(clock);
  CronOptions o;
  o.Clock = &clock;
  CronLoop loop(host, o);
  const config::Config cfg = MakeConfig({kPlanned});
  // This call has to come before 10:30. A job first seen after its slot counts the day as served,
  // and then no backup would start below, whatever the flag says.
  loop.runBackupsTick(cfg);  // the tracker, before the slot
  clock.Advance(31min);
  loop.state().running["backup1"] = true;
  loop.runBackupsTick(cfg);
  EXPECT_TRUE(host.started().empty());
  loop.state().running["backup1"] = false;
  // The start refused at 10:31 must not have marked the day as served, so the same slot is still
  // due once the flag is cleared.
  loop.runBackupsTick(cfg);
  EXPECT_EQ(host.started().size(), 1u);
  EXPECT_FALSE(loop.state().running["backup1"]);  // cleared when the child ended
}

}  // namespace
}  // namespace crontest
