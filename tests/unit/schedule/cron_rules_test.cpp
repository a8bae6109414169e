// The scheduler's rules as pure functions: the due test, the repetition grid, the missed
// planning, the update hours, and the values they are computed from.
#include <gtest/gtest.h>

#include "cron_test_support.h"
#include "schedule/cron_rules.h"

namespace crontest {
namespace {

using namespace schedule;

struct DueCase {
  std::string name;
  JobSpec job;
  JobExecutionTracker tracker;
  TimePoint now;
  bool due;
};
void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

JobExecutionTracker ServedOn(TimePoint day_start, TimePoint next = {}) {
  JobExecutionTracker t;
  t.DayStartTime = day_start;
  t.NextRunTime = next;
  return t;
}

class DueTest : public ::testing::TestWithParam<DueCase> {};

TEST_P(DueTest, ShouldRunToday) {
  const auto& c = GetParam();
  EXPECT_EQ(shouldRunToday(MakeJob(c.job), c.tracker, c.now), c.due) << Text(c.now);
}

const JobSpec kPlanned{};                   // 10:30, Monday to Friday
const JobSpec kRepeat{.repetition = "60"};  // every hour, Monday to Friday
const JobSpec kNoDay{.days = "0000000"};    // no weekday at all
const JobSpec kSundayOnly{.days = "0000001"};

INSTANTIATE_TEST_SUITE_P(
    Rules, DueTest,
    ::testing::Values(
        DueCase{"PlannedNotYetReached", kPlanned, {}, Mon(10, 29, 59), false},
        DueCase{"PlannedReachedExactly", kPlanned, {}, Mon(10, 30), true},
        DueCase{"PlannedPassed", kPlanned, {}, Mon(23, 59), true},
        DueCase{"PlannedAlreadyServedToday", kPlanned, ServedOn(Mon(10, 30)), Mon(11, 0), false},
        DueCase{"PlannedServedYesterday", kPlanned, ServedOn(Day(1, 10, 30)), Day(2, 10, 31), true},
        DueCase{"WeekdayDisabled", kPlanned, {}, Day(6, 12, 0), false},  // Saturday
        DueCase{"NoWeekdayEnabled", kNoDay, {}, Mon(12, 0), false},
        DueCase{"SundayOnlyOnSunday", kSundayOnly, {}, Day(7, 10, 30), true},
        // Served on 1 May: the same day of the month is not the same day.
        DueCase{"ServedSameDayOfAnEarlierMonth", kPlanned, ServedOn(MakeLocal(2026, 5, 1, 10, 30)),
                Mon(10, 31), true},
        DueCase{"RepetitionFirstOfDayRunsAtOnce", kRepeat, {}, Mon(0, 1), true},
        DueCase{"RepetitionBeforeNextSlot", kRepeat, ServedOn(Mon(0, 0), Mon(11, 0)), Mon(10, 59), false},
        DueCase{"RepetitionAtNextSlot", kRepeat, ServedOn(Mon(0, 0), Mon(11, 0)), Mon(11, 0), true},
        DueCase{"RepetitionNewDayStartsAtOnce", kRepeat, ServedOn(Mon(0, 0), Day(2, 3, 0)), Day(2, 0, 0),
                true},
        DueCase{"RepetitionOnDisabledDay", kRepeat, {}, Day(6, 9, 0), false}),
    [](const auto& info) { return info.param.name; });

TEST(RegularRun, PlannedRunServesTheDayAndPlansTomorrow) {
  auto job = MakeJob(kPlanned);
  JobExecutionTracker t;
  MarkRegularRun(job, t, Mon(10, 31), nullptr);
  EXPECT_EQ(t.DayStartTime, Mon(10, 30));
  EXPECT_EQ(t.LastRunTime, Mon(10, 31));
  EXPECT_EQ(t.NextRunTime, Day(2, 10, 30));
  EXPECT_FALSE(shouldRunToday(job, t, Mon(23, 0)));
}

struct GridCase {
  std::string name;
  JobExecutionTracker before;
  TimePoint now;
  bool first_of_day;
  TimePoint next;
};
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }
class GridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridTest, NextSlot) {
  const auto& c = GetParam();
  auto t = c.before;
  bool first = !c.first_of_day;
  MarkRegularRun(MakeJob(kRepeat), t, c.now, &first);
  EXPECT_EQ(first, c.first_of_day);
  EXPECT_EQ(Text(t.NextRunTime), Text(c.next));
  EXPECT_EQ(t.DayStartTime, startOfDay(c.now));
  EXPECT_EQ(t.LastRunTime, c.now);
}

INSTANTIATE_TEST_SUITE_P(
    Repetition, GridTest,
    ::testing::Values(
        // The day's first run sets the grid from its own start.
        GridCase{"FirstOfDay", {}, Mon(8, 17), true, Mon(9, 17)},
        // A run that starts late (its slot was 10:00) keeps the grid: the next slot is 11:00.
        GridCase{"LateRunKeepsTheGrid", ServedOn(Mon(0, 0), Mon(10, 0)), Mon(10, 42), false, Mon(11, 0)},
        // The first run of a new day starts a new grid.
        GridCase{"NewDayNewGrid", ServedOn(Mon(0, 0), Day(2, 0, 17)), Day(2, 0, 1), true, Day(2, 1, 1)}),
    [](const auto& info) { return info.param.name; });

TEST(NewTracker, PlannedAfterTheSlotCountsTodayAsServed) {
  auto job = MakeJob(kPlanned);
  EXPECT_EQ(newJobTracker(job, Mon(11, 0), std::nullopt).DayStartTime, Mon(10, 30));
  EXPECT_TRUE(IsZero(newJobTracker(job, Mon(9, 0), std::nullopt).DayStartTime));
}

TEST(NewTracker, RepetitionContinuesFromTodaysLastBackup) {
  auto job = MakeJob(kRepeat);
  auto t = newJobTracker(job, Mon(8, 30), Mon(8, 10));
  EXPECT_EQ(t.NextRunTime, Mon(9, 10));
  EXPECT_EQ(t.LastRunTime, Mon(8, 10));
  EXPECT_FALSE(shouldRunToday(job, t, Mon(9, 9)));
  EXPECT_TRUE(shouldRunToday(job, t, Mon(9, 10)));
  // A backup of yesterday does not count: the day starts at once.
  EXPECT_TRUE(shouldRunToday(job, newJobTracker(job, Mon(8, 30), MakeLocal(2026, 5, 31, 8, 10)), Mon(8, 30)));
}

struct MissedCase {
  std::string name;
  JobSpec job;
  TimePoint last;
  TimePoint now;
  Missed want;
};
void PrintTo(const MissedCase& c, std::ostream* os) { *os << c.name; }
class MissedTest : public ::testing::TestWithParam<MissedCase> {};

TEST_P(MissedTest, CheckIfPlanningMissed) {
  const auto& c = GetParam();
  EXPECT_EQ(checkIfPlanningMissed(MakeJob(c.job), c.last, c.now), c.want);
}

const JobSpec kMondayOnly{.days = "1000000"};
const JobSpec kTuesdayOnly{.days = "0100000"};

INSTANTIATE_TEST_SUITE_P(
    Rules, MissedTest,
    ::testing::Values(
        // Friday's backup, Monday 11:00: the weekend is disabled, today's 10:30 passed without one.
        MissedCase{"MissedToday", kPlanned, MakeLocal(2026, 5, 29, 10, 35), Mon(11, 0), Missed::Today},
        MissedCase{"TodayNotYetDue", kPlanned, MakeLocal(2026, 5, 29, 10, 35), Mon(10, 0), Missed::None},
        MissedCase{"NoneWhenTodaysRunHappened", kPlanned, Mon(10, 40), Mon(11, 0), Missed::None},
        // A Tuesday-only job last backed up three weeks ago: several Tuesdays lie in between.
        MissedCase{"LongAgoAcrossDisabledDays", kTuesdayOnly, MakeLocal(2026, 5, 12, 10, 35), Mon(9, 0),
                   Missed::LongAgo},
        // A Monday-only job backed up last Monday: no enabled day between then and today.
        MissedCase{"NoEnabledDayInBetween", kMondayOnly, MakeLocal(2026, 5, 25, 10, 35), Mon(9, 0),
                   Missed::None},
        MissedCase{"NoDayEnabledAtAll", kNoDay, MakeLocal(2025, 1, 1, 10, 0), Mon(12, 0), Missed::None},
        // Yesterday (Sunday) is disabled, so a backup of Saturday misses nothing before today.
        MissedCase{"DisabledWeekendOnly", kPlanned, MakeLocal(2026, 5, 30, 10, 35), Mon(9, 0), Missed::None},
        // Thursday's backup on Monday morning: Friday was enabled and had none.
        MissedCase{"LongAgoOneEnabledDay", kPlanned, MakeLocal(2026, 5, 28, 10, 35), Mon(9, 0),
                   Missed::LongAgo}),
    [](const auto& info) { return info.param.name; });

TEST(MissedRun, SetsTheNextSlotByMode) {
  JobExecutionTracker t;
  MarkMissedRun(MakeJob(kPlanned), t, Mon(11, 0));
  EXPECT_EQ(t.DayStartTime, Mon(10, 30));
  EXPECT_EQ(t.NextRunTime, Day(2, 10, 30));
  MarkMissedRun(MakeJob(kRepeat), t, Mon(11, 0));
  EXPECT_EQ(t.NextRunTime, Mon(12, 0));
}

struct UpdateCase {
  std::string name;
  TimePoint now;
  TimePoint last;
  int minute;
  bool want;
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }
class UpdateHourTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateHourTest, ShouldRunUpdate) {
  const auto& c = GetParam();
  EXPECT_EQ(shouldRunUpdate(c.now, c.last, c.minute), c.want);
}

INSTANTIATE_TEST_SUITE_P(Rules, UpdateHourTest,
                         ::testing::Values(UpdateCase{"OutsideTheHours", Mon(12, 0), {}, 0, false},
                                           UpdateCase{"NineBeforeTheMinute", Mon(9, 19), {}, 20, false},
                                           UpdateCase{"NineAtTheMinute", Mon(9, 20), {}, 20, true},
                                           UpdateCase{"TenIgnoresTheMinute", Mon(10, 0), {}, 59, true},
                                           UpdateCase{"OncePerHour", Mon(15, 40), Mon(15, 1), 0, false},
                                           UpdateCase{"NextListedHour", Mon(16, 0), Mon(15, 1), 0, true},
                                           UpdateCase{"SameHourOtherDay", Day(2, 15, 2), Mon(15, 1), 0,
                                                      true}),
                         [](const auto& info) { return info.param.name; });

TEST(Derived, ScheduleSignatureAndRepetition) {
  auto job = MakeJob(JobSpec{.hour = "10", .min = "30", .days = "1111100"});
  EXPECT_EQ(scheduleSignature(job), "10|30|0|truetruetruetruetruefalsefalse");
  EXPECT_EQ(getRepetitionMinutes(MakeJob(JobSpec{.repetition = "abc"})), 0);
  EXPECT_EQ(getRepetitionMinutes(MakeJob(JobSpec{.repetition = "90"})), 90);
  // An hour that is not a number counts as 0.
  EXPECT_EQ(getTodayBackupDate(MakeJob(JobSpec{.hour = "x", .min = "05"}), Mon(12, 0)), Mon(0, 5));
}

TEST(Derived, LocalCalendar) {
  EXPECT_EQ(Text(Mon(13, 14, 15)), "2026-06-01 13:14:15");
  EXPECT_EQ(HourMinute(Mon(21, 5)), "21:05");
  EXPECT_EQ(Text(AddDays(MakeLocal(2026, 5, 31, 10, 30), 1)), "2026-06-01 10:30:00");
  EXPECT_TRUE(SameDate(Mon(0, 0), Mon(23, 59, 59)));
  EXPECT_FALSE(SameDate(Mon(12, 0), MakeLocal(2026, 5, 1, 12, 0)));
}

}  // namespace
}  // namespace crontest
