/*
 * Decides in local time whether a job's backup is due, from its schedule and a tracker kept by the
 * caller. newJobTracker sets up the tracker, shouldRunToday reads it, and MarkRegularRun or
 * MarkMissedRun must record each run, or the same slot stays due. A repetition of zero or less
 * means one run a day at the planned time; a positive one spaces runs by that many minutes.
 * checkIfPlanningMissed and shouldRunUpdate work from the timestamps passed in and leave the
 * tracker alone.
 */
#include "schedule/cron_rules.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/log.h"

namespace schedule {

namespace {

// localtime_r fills the local tm, so threads do not share the static buffer that localtime uses.
std::tm Local(TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// mktime normalises out-of-range fields (day 32, hour 25) the way calendar arithmetic needs.
TimePoint FromLocal(std::tm tm) {
  // Lets mktime work out whether daylight saving applies on the target date; a flag carried over
  // from another season could shift the time by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A decimal integer with an optional sign, as the configuration's texts hold them.
util::Result<int> Atoi(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts a minus sign but not a plus sign.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // On overflow p still moves past all the digits, so "99999999999" passes this test and gets the
  // range error below, while "99999999999x" is a syntax error.
  if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size()) {
    return util::Fail("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return util::Fail("strconv.Atoi: parsing \"" + s + "\": value out of range");
  }
  return out;
}

// A text that is not a number counts as 0 after being logged, so an unreadable hour plans the
// backup in the hour after midnight.
int ParseOrZero(const config::SchedValue& v, const char* what) {
  auto n = Atoi(v.AsText());
  if (!n) {
    logging::Error("RunCron(): error converting today backup ", what, " to int - ", n.error());
    return 0;
  }
  return *n;
}

std::string Format(TimePoint t, const char* fmt) {
  std::tm tm = Local(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

TimePoint startOfDay(TimePoint t) {
  std::tm tm = Local(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm);
}

// Moves by calendar days and not by 24 hours: 14:30 plus one day is 14:30 even when the clocks
// change in between.
TimePoint AddDays(TimePoint t, int n) {
  std::tm tm = Local(t);
  tm.tm_mday += n;
  // Sub-second part kept: "the same time of day" is the whole time of day.
  auto frac = t - std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(t));
  return FromLocal(tm) + frac;
}

bool SameDate(TimePoint a, TimePoint b) {
  std::tm x = Local(a), y = Local(b);
  return x.tm_year == y.tm_year && x.tm_mon == y.tm_mon && x.tm_mday == y.tm_mday;
}

std::string HourMinute(TimePoint t) { return Format(t, "%H:%M"); }
std::string HourMinuteSecond(TimePoint t) { return Format(t, "%H:%M:%S"); }
std::string LocalText(TimePoint t) { return Format(t, "%Y-%m-%d %H:%M:%S"); }

TimePoint MakeLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return FromLocal(tm);
}

// A text that does not parse gives 0 without a log entry, and callers take 0 as one run a day.
int getRepetitionMinutes(const config::JobConfig& job) {
  const auto& r = job.Scheduler.RepetitionMin;
  if (r.kind == config::SchedValue::Kind::Int) return static_cast<int>(r.num);
  if (r.kind != config::SchedValue::Kind::Text) return 0;
  auto n = Atoi(r.text);
  return n ? *n : 0;
}

// Only the date of day matters: hour 2 and minute 30 give 02:30:00 on that date.
TimePoint getTodayBackupDate(const config::JobConfig& job, TimePoint day) {
  int hour = ParseOrZero(job.Scheduler.Hour, "hour");
  int minute = ParseOrZero(job.Scheduler.Min, "min");
  std::tm tm = Local(day);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  return FromLocal(tm);
}

bool WeekdayEnabled(const config::JobConfig& job, TimePoint day) {
  const auto& s = job.Scheduler;
  // tm_wday starts at 0 for Sunday, so the default case is 6, Saturday.
  switch (Local(day).tm_wday) {
    case 0:
      return s.Sunday;
    case 1:
      return s.Monday;
    case 2:
      return s.Tuesday;
    case 3:
      return s.Wednesday;
    case 4:
      return s.Thursday;
    case 5:
      return s.Friday;
    default:
      return s.Saturday;
  }
}

// Joins the schedule fields into one comparable text. The stored form counts: the text "02" and
// the number 2 give different signatures.
std::string scheduleSignature(const config::JobConfig& job) {
  const auto& s = job.Scheduler;
  auto text = [](const config::SchedValue& v) {
    switch (v.kind) {
      case config::SchedValue::Kind::Text:
        return v.text;
      case config::SchedValue::Kind::Int:
        return std::to_string(v.num);
      case config::SchedValue::Kind::Missing:
        return std::string("<nil>");
      default:
        return std::string("0");
    }
  };
  std::string sig = text(s.Hour) + "|" + text(s.Min) + "|" + text(s.RepetitionMin) + "|";
  for (bool d : {s.Monday, s.Tuesday, s.Wednesday, s.Thursday, s.Friday, s.Saturday, s.Sunday})
    sig += d ? "true" : "false";
  return sig;
}

JobExecutionTracker newJobTracker(const config::JobConfig& job, TimePoint now,
                                  std::optional<TimePoint> last_backup) {
  JobExecutionTracker t;
  const int n = getRepetitionMinutes(job);
  if (n <= 0) {
    TimePoint planned = getTodayBackupDate(job, now);
    // With a plan of 02:00, a start at 09:00 waits for the next day, while a start at 01:00 leaves
    // DayStartTime zero and the 02:00 slot still runs.
    if (now > planned) t.DayStartTime = planned;  // today's slot counts as served
    return t;
  }
  // Picks up today's rhythm after a restart: with 30 minutes and a last backup at 10:10, the next
  // run is 10:40. Otherwise the day would look new and a run would be due at once.
  if (last_backup && !IsZero(*last_backup) && startOfDay(*last_backup) == startOfDay(now)) {
    t.LastRunTime = *last_backup;
    t.DayStartTime = startOfDay(now);
    t.NextRunTime = *last_backup + std::chrono::minutes(n);
  }
  return t;
}

bool IsNewDay(const JobExecutionTracker& t, TimePoint now) {
  return IsZero(t.DayStartTime) || !SameDate(t.DayStartTime, now);
}

bool shouldRunToday(const config::JobConfig& job, const JobExecutionTracker& t, TimePoint now) {
  if (!WeekdayEnabled(job, now)) return false;
  const bool new_day = IsNewDay(t, now);
  if (getRepetitionMinutes(job) <= 0) return new_day && now >= getTodayBackupDate(job, now);
  // With a repetition, the first run of an enabled day is due as soon as the day is new; the
  // planned hour and minute are not consulted.
  return new_day || now >= t.NextRunTime;
}

// first_of_day may be null. With a repetition it receives whether this run opened the day; for
// daily jobs it is set to false.
void MarkRegularRun(const config::JobConfig& job, JobExecutionTracker& t, TimePoint now, bool* first_of_day) {
  const int n = getRepetitionMinutes(job);
  if (n <= 0) {
    TimePoint planned = getTodayBackupDate(job, now);
    t.DayStartTime = planned;
    t.LastRunTime = now;
    t.NextRunTime = AddDays(planned, 1);
    if (first_of_day) *first_of_day = false;
    return;
  }
  // Must be read before DayStartTime is overwritten, or no run would ever count as the first.
  const bool first = IsNewDay(t, now);
  t.DayStartTime = startOfDay(now);
  t.LastRunTime = now;
  // The slots stay on the grid of the day's first run: a late run does not shift them.
  t.NextRunTime = (first ? now : t.NextRunTime) + std::chrono::minutes(n);
  if (first_of_day) *first_of_day = first;
}

Missed checkIfPlanningMissed(const config::JobConfig& job, TimePoint last_backup, TimePoint now) {
  // The end of yesterday: every whole day after the last backup and before today.
  const TimePoint end = startOfDay(now) - std::chrono::microseconds(1);
  // Seven consecutive days cover every weekday, so looking further finds nothing new.
  for (int i = 1; i <= 7; ++i) {
    // d keeps the last backup's time of day. After a backup yesterday at 22:00, the first d is
    // today at 22:00, past end, so only today's plan is checked.
    TimePoint d = AddDays(last_backup, i);
    if (d >= end) break;
    if (WeekdayEnabled(job, d)) return Missed::LongAgo;
  }
  const TimePoint planned = getTodayBackupDate(job, now);
  // A backup made earlier today does not cover the plan: with a plan of 12:00, a last backup at
  // 08:00 and now 13:00, the result is Today.
  if (WeekdayEnabled(job, now) && now > planned && last_backup < planned) return Missed::Today;
  return Missed::None;
}

// Records a catch-up run. DayStartTime takes today's date, so a daily job is not due again today,
// and a repetition counts from now instead of from earlier slots.
void MarkMissedRun(const config::JobConfig& job, JobExecutionTracker& t, TimePoint now) {
  const TimePoint planned = getTodayBackupDate(job, now);
  const int n = getRepetitionMinutes(job);
  t.DayStartTime = planned;
  t.LastRunTime = now;
  t.NextRunTime = n < 1 ? AddDays(planned, 1) : now + std::chrono::minutes(n);
}

// Allows an update in the hours 9 to 11 and 15 to 17, at most once per clock hour.
bool shouldRunUpdate(TimePoint now, TimePoint last_update, int update_minute) {
  std::tm n = Local(now);
  const int h = n.tm_hour;
  if (h != 9 && h != 10 && h != 11 && h != 15 && h != 16 && h != 17) return false;
  if (!IsZero(last_update)) {
    std::tm u = Local(last_update);
    // Compares clock hours and not elapsed time: after an update at 10:59, another may run at
    // 11:00.
    if (u.tm_year == n.tm_year && u.tm_yday == n.tm_yday && u.tm_hour == n.tm_hour) return false;
  }
  // The minute delays only the 9 o'clock hour: with 20, 09:05 is refused, while 10:00 is allowed.
  if (h == 9 && n.tm_min < update_minute) return false;
  return true;
}

}  // namespace schedule
