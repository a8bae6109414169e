/*
 * Writes cron files for backup jobs and draws random start times for them. RunScheduleBackups
 * reads the configuration, may give one job or all jobs a random time inside an hour interval and
 * save it, and, when remove is false, hands the jobs to ScheduleBackupsLinux. That function checks
 * key, weekdays, time and environment before it opens the file, so a job rejected for its time or
 * environment keeps its earlier file. Configuration errors are returned to the caller, while
 * trouble with a single job's file is only logged, so the remaining jobs still get theirs.
 */
#include "schedule/cron.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "config/paths.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "util/io.h"
#include "util/strings.h"

namespace schedule {

// A variable that is set but empty counts as unset.
std::string CronDir() {
  const char* d = std::getenv("VEXO_CRON_DIR");
  return (d && *d) ? d : "/etc/cron.d";
}

// The empty case does not arise through ScheduleBackupsLinux, which removes the file of a job
// without weekdays before building the line.
std::string getCronWeekdaysFormat(const config::JobConfig& job) {
  auto days = job.GetCronActiveDays();
  // Cron numbers in the order Monday..Sunday, which is GetCronActiveDays' order.
  if (days.empty() || days.size() == 7) return "*";
  return util::Join(days, ",");
}

// Minute 30, hour 2, Monday and Friday and key "web" give "30 2 * * 1,5 root <exe> backup --job
// web". The "root" column is the user field that files in /etc/cron.d require.
std::string CronLine(const config::JobConfig& job, const std::string& minute, const std::string& hour,
                     const std::string& exe) {
  return minute + " " + hour + " * * " + getCronWeekdaysFormat(job) + " root " + exe + " backup --job " +
         job.Key;
}

// With max 23, "7" and "07" both give 7, while "24", "007", "+7" and "7x" are refused; from_chars
// takes no plus sign, and p must reach the end of the text.
util::Result<int> ParseCronTime(const std::string& text, int max, const char* what) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || text.size() > 2 || ec != std::errc() || p != text.data() + text.size() || v < 0 ||
      v > max) {
    return util::Fail(std::string(what) + " must be a whole number from 0 to " + std::to_string(max) +
                      ", not \"" + text + "\"");
  }
  return v;
}

util::Result<std::string> CronVariables() {
  std::string out;
  auto add = [&out](const char* name, std::string value) -> util::Status {
    if (value.empty()) return {};
    std::error_code ec;
    // Cron starts the command in another working directory, where a relative path would point
    // elsewhere. If the conversion fails, the value is kept as given.
    auto abs = std::filesystem::absolute(value, ec);
    if (!ec) value = abs.string();
    // A line break would end the variable line early, and cron would read the rest as a line of
    // its own.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return util::Fail(std::string(name) + " holds a line break");
    }
    out += std::string(name) + "=" + value + "\n";
    return {};
  };
  // getenv returns null for an unset variable, which must not be turned into a std::string; the
  // empty text makes add skip it.
  const char* conf = std::getenv("VEXO_CONFIG_FILE");
  if (auto st = add("VEXO_CONFIG_FILE", conf ? conf : ""); !st) return util::Fail(st.error());
  if (auto st = add("VEXO_ALT_DATADIR", config::GetAltDataDir()); !st) return util::Fail(st.error());
  return out;
}

void ScheduleBackupsLinux(const config::JobConfig& job, bool in_a_minute) {
  std::string exe = platform::ExecutablePath();
  std::string minute = job.Scheduler.Min.AsText();
  std::string hour = job.Scheduler.Hour.AsText();
  // Minute and hour both come from the shifted time: at 10:59:30 the result is 11:00. The job's
  // weekdays still apply.
  if (in_a_minute) {
    std::time_t t = std::time(nullptr) + 60;
    std::tm tm{};
    localtime_r(&t, &tm);
    minute = std::to_string(tm.tm_min);
    hour = std::to_string(tm.tm_hour);
  }
  if (job.Key.empty()) {
    // The file name would be the cron folder itself.
    logging::Error(
        "Scheduler error: cannot write a cron file for a job that is not configured (empty job key)");
    return;
  }
  // Some cron daemons skip files whose names contain a dot, so "db.daily" is written as
  // "db_daily".
  std::string path = CronDir() + "/" + util::ReplaceAll(job.Key, ".", "_");
  if (job.GetCronActiveDays().empty()) {
    // "*" would run it every day, while the user asked for no day at all.
    std::error_code ec;
    // remove returns false without an error when there was no file, and that case passes silently.
    if (std::filesystem::remove(path, ec)) {
      logging::Info("Scheduler: no weekday enabled for job ", job.Key, ", cron file removed");
    } else if (ec) {
      logging::Error("Scheduler error: cannot remove cronfile - ", util::Error(path + ": " + ec.message()));
    }
    return;
  }
  // The parsed numbers serve only as a check; the line is built from the texts, so "07" stays
  // "07".
  auto h = ParseCronTime(hour, 23, "hour");
  auto m = ParseCronTime(minute, 59, "minute");
  if (!h || !m) {
    // The cron daemon would reject the file, or run it at a time nobody chose: keep the last one.
    logging::Error("Scheduler error: invalid time for job ", job.Key, ", cron file left as it was - ",
                   h ? m.error() : h.error());
    return;
  }
  auto vars = CronVariables();
  if (!vars) {
    logging::Error("Scheduler error: cannot write the environment of job ", job.Key, " - ", vars.error());
    return;
  }
  auto file = platform::AtomicFile::Create(path, 0644);
  if (!file) {
    logging::Info("Scheduler error: cannot create or open cronfile - ", file.error());
    return;
  }
  // The variables come first because cron applies them to the entries below them. The final line
  // feed matters too, as cron may ignore or reject a last line without one.
  std::string content = *vars + CronLine(job, minute, hour, exe) + "\n";
  if (auto st = file->Write(content); !st) {
    logging::Info("Scheduler error: cannot write in cronfile - ", util::Error::Wrap(path, st.error()));
    return;
  }
  if (auto st = file->Commit(platform::Durability::Flush); !st) {
    logging::Info("Scheduler error: cannot close cronfile - ", st.error());
  }
}

// Takes an interval such as "22-3" and draws an hour and a minute independently. The end hour is
// excluded, so the latest result here is 02:59.
util::Result<std::pair<std::string, std::string>> generateRandTimeFromInterval(const std::string& interval) {
  auto dash = interval.find('-');
  if (dash == std::string::npos) return util::Fail("invalid interval format");
  std::string a_text = interval.substr(0, dash), b_text = interval.substr(dash + 1);
  auto parse = [](const std::string& s) -> util::Result<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      return util::Fail("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
    }
    return v;
  };
  auto a = parse(a_text);
  if (!a) return util::Fail(a.error());
  auto b = parse(b_text);
  if (!b) return util::Fail(b.error());
  if (*a < 0 || *a > 23 || *b < 0 || *b > 23) return util::Fail("given hours must be between 0 and 23");
  // Equal hours would otherwise take the wrapping branch below and count as a full day of 24
  // hours.
  if (*a == *b) return util::Fail("interval must be an interval");
  // For "22-3" the span is 3 - 22 + 24 = 5, so the offset runs from 0 to 4 and gives the hours 22,
  // 23, 0, 1 and 2.
  int span = *b > *a ? *b - *a : *b - *a + 24;
  // Seeded once per thread, so successive jobs draw from one running sequence.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  int offset = std::uniform_int_distribution<int>(0, span - 1)(rng);
  int minute = std::uniform_int_distribution<int>(0, 59)(rng);
  int hour = *a + offset;
  if (hour > 23) hour -= 24;
  char h[16], m[16];
  std::snprintf(h, sizeof h, "%02d", hour);
  std::snprintf(m, sizeof m, "%02d", minute);
  return std::pair<std::string, std::string>{h, m};
}

// Changes the job in memory only; RunScheduleBackups saves the configuration afterwards.
util::Status generateRandTimeForJob(config::JobConfig& job, const std::string& hour_interval) {
  auto t = generateRandTimeFromInterval(hour_interval);
  if (!t) return util::Fail(t.error());
  job.Scheduler.Hour = config::SchedValue::Text(t->first);
  job.Scheduler.Min = config::SchedValue::Text(t->second);
  job.ReduceIncludesExcludes();
  return {};
}

util::Status GenerateRandomTimeForBackup(config::Config& cfg, const std::string& hour_interval,
                                         const std::string& job_key, bool all) {
  cfg.HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true}, job_key);
  if (all) {
    // Each job gets its own draw, which spreads the start times. A bad interval already fails at
    // the first job, before any time has changed.
    for (auto& [key, job] : cfg.Jobs) {
      if (auto st = generateRandTimeForJob(job, hour_interval); !st) return st;
    }
    return {};
  }
  // operator[] would insert a default job for an unknown key, so this relies on the check above
  // having run first.
  return generateRandTimeForJob(cfg.Jobs[job_key], hour_interval);
}

util::Status RunScheduleBackups(app::VApp& application, const std::string& job_key,
                                const std::string& hour_interval, bool remove, bool all, bool in_a_minute) {
  // The message names the failing step in full; the command ends the process with it.
  auto fail = [](std::string prefix, const util::Error& e) { return util::Fail(std::move(prefix) + e.message()); };
  auto cfg = config::ReadConfig();
  if (!cfg) return fail("RunSchedule(): ReadConfig error - ", cfg.error());
  if (!hour_interval.empty()) {
    if (auto st = GenerateRandomTimeForBackup(*cfg, hour_interval, job_key, all); !st) {
      return fail("RunScheduleBackups(): GenerateRandomTimeForBackup error - ", st.error());
    }
    // Saved before any cron file is written, so a failed save cannot leave cron running at times
    // the configuration does not hold.
    if (auto st = cfg->Save(); !st) return fail("RunScheduleBackups(): Save error - ", st.error());
  }
  if (remove) return {};
  if (all) {
    for (auto& [key, job] : cfg->Jobs) ScheduleBackupsLinux(job, in_a_minute);
    return {};
  }
  // find adds nothing to the configuration. An unknown key is logged, yet the call still reports
  // success.
  auto it = cfg->Jobs.find(job_key);
  if (it == cfg->Jobs.end()) {
    logging::Error("Scheduler error: no job with key \"", job_key,
                   "\" in the configuration; no cron file written");
    return {};
  }
  ScheduleBackupsLinux(it->second, in_a_minute);
  return {};
}

}  // namespace schedule
