// When the scheduler service starts a job's backup: the planned time of the day, the weekdays,
// the repetition grid, the catch-up of a missed planning, and the update hours. Pure functions of
// the job, its tracker and "now", all in the machine's local time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"

namespace schedule {

using TimePoint = std::chrono::system_clock::time_point;

// The zero time: "never" for the tracker's fields.
inline bool IsZero(TimePoint t) { return t == TimePoint{}; }

// What the loop remembers of one job between ticks (in memory only).
struct JobExecutionTracker {
  TimePoint LastRunTime{};
  TimePoint NextRunTime{};
  TimePoint DayStartTime{};  // the day already served; zero when none
  std::string ScheduleSig;
};

// ---- local calendar ----

// The same date at 00:00:00.
TimePoint startOfDay(TimePoint t);
// The same time of day, n calendar days later (earlier when negative).
TimePoint AddDays(TimePoint t, int n);
// The same calendar date (year, month and day).
bool SameDate(TimePoint a, TimePoint b);
// "21:05" and "21:05:00" in local time.
std::string HourMinute(TimePoint t);
std::string HourMinuteSecond(TimePoint t);
// Local date and time as "2026-06-01 10:30:00".
std::string LocalText(TimePoint t);
// The local time for a calendar date and time of day (tests and the loop's helpers).
TimePoint MakeLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// ---- derived values of a job ----

// repetition_min as an integer; anything that does not parse is 0. N <= 0 is planned mode.
int getRepetitionMinutes(const config::JobConfig& job);
// The day's date at hour:min:00; a value that does not parse counts as 0 and is logged.
TimePoint getTodayBackupDate(const config::JobConfig& job, TimePoint day);
bool WeekdayEnabled(const config::JobConfig& job, TimePoint day);
// "hour|min|repetition|<seven flags Monday..Sunday>".
std::string scheduleSignature(const config::JobConfig& job);

// ---- rules ----

// A fresh tracker at now; last_backup is the end of the newest backup in the catalog.
JobExecutionTracker newJobTracker(const config::JobConfig& job, TimePoint now,
                                  std::optional<TimePoint> last_backup);

// True when the tracker has not served the day of now. The whole calendar date is compared, so
// a tracker left from the same day of an earlier month does not hide today.
bool IsNewDay(const JobExecutionTracker& t, TimePoint now);

// Whether the regular rule starts the job at now.
bool shouldRunToday(const config::JobConfig& job, const JobExecutionTracker& t, TimePoint now);

// The tracker as the regular rule leaves it when it starts the job at now (the caller logs and
// runs the child). first_of_day is set in repetition mode.
void MarkRegularRun(const config::JobConfig& job, JobExecutionTracker& t, TimePoint now, bool* first_of_day);

// Why the missed-planning rule fires, if it does.
enum class Missed { None, LongAgo, Today };
Missed checkIfPlanningMissed(const config::JobConfig& job, TimePoint last_backup, TimePoint now);

// The tracker as the missed-planning rule leaves it when it starts the job at now.
void MarkMissedRun(const config::JobConfig& job, JobExecutionTracker& t, TimePoint now);

// The update hours (9, 10, 11, 15, 16, 17), once per listed hour and day, not before
// update_minute in the first one. last_update is zero before the first update.
bool shouldRunUpdate(TimePoint now, TimePoint last_update, int update_minute);

}  // namespace schedule
