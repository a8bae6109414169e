/*
 * Turns a dotted key and a text value into a change of one job's settings and carries it through
 * to the configuration and cron. RunUpdateConfig drives the path: New reads the configuration and
 * takes out the job, UpdateKey edits that working copy, and Save puts it back into the job map and
 * saves the whole. A value that fails to parse ends the command before Save. UpdateKey answers
 * whether the schedule was touched, and the cron entry is rewritten only in that case.
 */
#include "schedule/updateconfig.h"

#include <charconv>
#include <climits>

#include "engine/vfile.h"
#include "schedule/cron.h"
#include "util/strings.h"

namespace config {

// The match is exact: "yes", "tRUE", empty text or a value with a blank around it is an error, not
// false.
util::Result<bool> ParseBoolText(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return util::Fail("strconv.ParseBool: parsing \"" + s + "\": invalid syntax");
}

// The number must fill the whole text: "+5" gives 5, while "", " 5" and "5x" are syntax errors.
// Any bits below 64 means the 32-bit range.
util::Result<std::int64_t> ParseIntText(const std::string& s, int bits) {
  std::string_view v = s;
  // from_chars takes a minus sign but no plus sign.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size()) {
    return util::Fail("strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  }
  // On overflow from_chars leaves out at 0, which would pass the bounds, so its error code is
  // tested as well. With 32 bits, 2147483648 parses but does not fit.
  bool fits = ec != std::errc::result_out_of_range && (bits >= 64 || (out >= INT32_MIN && out <= INT32_MAX));
  if (!fits) return util::Fail("strconv.ParseInt: parsing \"" + s + "\": value out of range");
  return out;
}

// One pattern per line; blank lines are dropped, so "a\n\nb" gives a and b.
std::vector<std::string> multilinePatternField2CleanStringSlice(const std::string& text) {
  std::vector<std::string> out;
  if (util::Trim(text, " \t\r\n").empty()) return out;
  for (auto& line : util::Split(text, "\n")) {
    if (util::Trim(line, " \t\r").empty()) continue;
    out.push_back(util::Trim(line));
  }
  return out;
}

util::Result<ConfigUpdaterService> ConfigUpdaterService::New(const std::string& job_key,
                                                             const std::string& path) {
  auto cfg = ReadConfig(path);
  if (!cfg) return util::Fail(cfg.error());
  ConfigUpdaterService u;
  u.Cfg = std::move(*cfg);
  u.Job = u.Cfg.GetJob(job_key);
  // A job that is not configured yet is worked on under the requested key, not under an empty one.
  if (u.Job.Key.empty()) u.Job.Key = job_key;
  u.key_ = job_key;
  u.path_ = path;
  return u;
}

util::Result<bool> ConfigUpdaterService::UpdateKey(const std::string& key, const std::string& value) {
  JobConfig& j = Job;
  auto boolean = [&](bool& field) -> util::Result<bool> {
    auto b = ParseBoolText(value);
    if (!b) return util::Fail(b.error());
    field = *b;
    return true;
  };
  // Narrows to the field's own type, so bits must not be wider than the field. The answer is false
  // because no integer setting here belongs to the schedule.
  auto integer = [&](auto& field, int bits, const std::string& text) -> util::Result<bool> {
    auto n = ParseIntText(text, bits);
    if (!n) return util::Fail(n.error());
    field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
    return false;
  };
  if (key == "params.active") return integer(j.Params.Active, 32, value);
  // A time that is not a whole hour or minute would reach the cron file or run at midnight.
  if (key == "scheduler.hour" || key == "scheduler.min") {
    const bool is_hour = key == "scheduler.hour";
    // The parsed number serves only as a check, up to 23 or 59; the job keeps the text as given.
    auto v = schedule::ParseCronTime(value, is_hour ? 23 : 59, key.c_str());
    if (!v) return util::Fail(v.error());
    (is_hour ? j.Scheduler.Hour : j.Scheduler.Min) = SchedValue::Text(value);
    return true;
  }
  if (key == "scheduler.repetition_min") return (j.Scheduler.RepetitionMin = SchedValue::Text(value), true);
  const std::pair<const char*, bool*> days[] = {
      {"scheduler.monday", &j.Scheduler.Monday},
      {"scheduler.tuesday", &j.Scheduler.Tuesday},
      {"scheduler.wednesday", &j.Scheduler.Wednesday},
      {"scheduler.thursday", &j.Scheduler.Thursday},
      {"scheduler.friday", &j.Scheduler.Friday},
      {"scheduler.saturday", &j.Scheduler.Saturday},
      {"scheduler.sunday", &j.Scheduler.Sunday},
      {"scheduler.backup_if_planning_missed", &j.Scheduler.BackupIfPlanningMissed}};
  for (auto [name, field] : days)
    if (key == name) return boolean(*field);
  if (key == "files.expression") return (j.Files.Expression = value, false);
  if (key == "files.includepattern") {
    j.Files.Includepattern = multilinePatternField2CleanStringSlice(value);
    return false;
  }
  if (key == "files.excludepattern") {
    j.Files.Excludepattern = multilinePatternField2CleanStringSlice(value);
    return false;
  }
  if (key == "script.before_backup") return (j.Script.BeforeBackup = value, false);
  if (key == "script.after_backup") return (j.Script.AfterBackup = value, false);
  if (key == "security.io_priority") {
    // Going through the parser and back stores the engine's own name for the priority instead of
    // the caller's spelling.
    j.Security.IoPriority = engine::IOPriorityName(engine::ParseIOPriority(value));
    return false;
  }
  if (key == "security.max_recv_speed") return integer(j.Security.MaxRecvSpeed, 64, value);
  if (key == "security.max_send_speed") return integer(j.Security.MaxSendSpeed, 64, value);
  if (key == "shutdown_after_backup") {
    auto b = ParseBoolText(value);
    // Unlike the day switches, text that is no boolean turns this off instead of failing.
    j.ShutdownAfterBackup = b ? *b : false;
    return false;
  }
  if (key == "skip_start_synchro_if_synced_within_seconds") {
    return integer(j.SkipStartSynchroIfSyncedWithinSeconds, 64, util::Trim(value));
  }
  return false;
}

util::Status ConfigUpdaterService::Save() {
  // The job goes back before Sanitize runs, so the repairs cover the new values too.
  Cfg.Jobs[Job.Key] = Job;
  Cfg.Sanitize();
  return Cfg.Save(path_);
}

}  // namespace config

#include "app/vapp.h"
#include "schedule/cron.h"

namespace schedule {

util::Status RunUpdateConfig(app::VApp& application, const std::string& job_key, const std::string& key,
                             const std::string& value) {
  auto u = config::ConfigUpdaterService::New(job_key);
  if (!u) return util::Fail(u.error());
  auto changed = u->UpdateKey(key, value);
  if (!changed) return util::Fail(changed.error());
  // Cron and the modules follow only after a successful save, so neither acts on a setting that
  // was not stored.
  if (auto st = u->Save(); !st) return st;
  if (*changed) ScheduleBackupsLinux(u->Job, false);
  application.AfterUpdateConfig(u->Job);
  return {};
}

}  // namespace schedule
