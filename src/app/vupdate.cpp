/*
 * Applies configuration changes pushed by the server to two configurations, saves the first and
 * has the cron entry rewritten when the job's schedule was touched. retrieveAndApplyVUpdates
 * drives the sequence: fetch, drop refused keys, apply through applyVUpdates, save, then start a
 * child process if needed. Each update is a key with an encoded action, a value plus an add flag,
 * which applyUpdatesToJobCfg turns into a field change. Refused keys must be gone before the apply
 * step, which does not check where an update came from. The launcher is the only state kept
 * between calls and is guarded by a mutex.
 */
#include "app/vupdate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "config/paths.h"
#include "engine/vfile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "protocol/vupdate.h"
#include "protocol/wire.h"
#include "util/strings.h"

namespace app {

namespace {

// The job that "schedulebackups" works on when it is given no --job.
constexpr char kDefaultJobKey[] = "backup1";

std::mutex g_launcher_mu;
// Empty unless SetCronRewriteLauncher has set one; Launch then runs the current executable itself.
ChildLauncher g_launcher;

void Launch(const std::vector<std::string>& args) {
  ChildLauncher l;
  {
    std::lock_guard lk(g_launcher_mu);
    // Copied under the lock and called after its release, so a slow launcher does not hold up
    // SetCronRewriteLauncher, and one that calls it does not deadlock.
    l = g_launcher;
  }
  if (l) {
    l(args);
    return;
  }
  platform::RunForkedCommand(platform::ExecutablePath(), args);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // An unreadable file counts as empty text, which the caller's comparison then sees as different
  // from a non-empty configuration.
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One item per "\r\n"-separated line, trimmed of double quotes and blanks; empty items skipped.
std::vector<std::string> ListItems(const std::string& value) {
  std::vector<std::string> out;
  for (const auto& part : util::Split(value, "\r\n")) {
    std::string item = util::Trim(part, "\" \t");
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Adding appends an item only if no equal one is present; removing erases every equal copy and
// accepts a missing one. Applying the same update twice therefore gives the same list as applying
// it once.
void ApplyList(std::vector<std::string>& list, const protocol::UpdateAction& a) {
  for (const auto& item : ListItems(a.Value)) {
    if (a.Add) {
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    } else {
      std::erase(list, item);
    }
  }
}

// Pads by length alone: "7" becomes "07", while "15" and an empty value stay as they are.
std::string TwoDigits(const std::string& v) { return v.size() == 1 ? "0" + v : v; }

// A limit or interval: trimmed decimal text; on failure the old value stays.
void ApplyInt(std::int64_t& dst, const std::string& value, const char* name) {
  auto n = protocol::ParseInt(util::Trim(value));
  if (!n) {
    logging::Warningf("Could not parse {} value '{}': {}", name, value, n.error().message());
    return;
  }
  dst = *n;
}

}  // namespace

void SetCronRewriteLauncher(ChildLauncher launcher) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(launcher);
}

bool applyUpdatesToJobCfg(const std::vector<protocol::Update>& updates, config::JobConfig& job,
                          config::ConfigGlobalSecurity* security) {
  // Raised by each accepted hour, minute or weekday update, even when the new value equals the old
  // one.
  bool schedule_changed = false;
  auto& sch = job.Scheduler;
  // Pairs each key with a pointer into this job's scheduler, so one branch below serves all seven
  // days.
  const std::pair<const char*, bool*> weekdays[] = {
      {"monday", &sch.Monday},     {"tuesday", &sch.Tuesday}, {"wednesday", &sch.Wednesday},
      {"thursday", &sch.Thursday}, {"friday", &sch.Friday},   {"saturday", &sch.Saturday},
      {"sunday", &sch.Sunday}};
  for (const auto& u : updates) {
    // An update that cannot be decoded is skipped alone; those before and after it still apply.
    auto action = protocol::DecodeUpdateAction(u.Value);
    if (!action) {
      logging::Errorf("Error while unmarshal {} value.", u.Key);
      continue;
    }
    const std::string& key = u.Key;
    const std::string& v = action->Value;
    auto day =
        std::find_if(std::begin(weekdays), std::end(weekdays), [&](const auto& d) { return key == d.first; });
    if (key == "hour") {
      sch.Hour = config::SchedValue::Text(TwoDigits(v));
      schedule_changed = true;
    } else if (key == "min") {
      sch.Min = config::SchedValue::Text(TwoDigits(v));
      schedule_changed = true;
    } else if (day != std::end(weekdays)) {
      // An unreadable weekday value keeps the old setting and leaves the flag alone, whereas
      // backup_if_planning_missed and shutdown_after_backup fall back to false.
      auto b = protocol::ParseBool(v);
      if (!b) {
        logging::Warningf("Could not parse {} value '{}': {}", key, v, b.error().message());
      } else {
        *day->second = *b;
        schedule_changed = true;
      }
    } else if (key == "repetition_min") {
      sch.RepetitionMin = config::SchedValue::Text(v);
    } else if (key == "backup_if_planning_missed") {
      sch.BackupIfPlanningMissed = protocol::ParseBool(v).value_or(false);
    } else if (key == "include") {
      ApplyList(job.Files.Include, *action);
    } else if (key == "exclude") {
      ApplyList(job.Files.Exclude, *action);
    } else if (key == "includepattern") {
      ApplyList(job.Files.Includepattern, *action);
    } else if (key == "excludepattern") {
      ApplyList(job.Files.Excludepattern, *action);
    } else if (key == "expression") {
      job.Files.Expression = v;
    } else if (key == "before_backup") {
      job.Script.BeforeBackup = v;
    } else if (key == "after_backup") {
      job.Script.AfterBackup = v;
    } else if (key == "max_recv_speed" || key == "security.max_recv_speed") {
      ApplyInt(job.Security.MaxRecvSpeed, v, "max_recv_speed");
    } else if (key == "max_send_speed" || key == "security.max_send_speed") {
      ApplyInt(job.Security.MaxSendSpeed, v, "max_send_speed");
    } else if (key == "io_priority" || key == "security.io_priority") {
      // The round trip through the parsed priority stores the engine's own name for it instead of
      // the text received.
      job.Security.IoPriority = engine::IOPriorityName(engine::ParseIOPriority(v));
    } else if (key == "shutdown_after_backup") {
      job.ShutdownAfterBackup = protocol::ParseBool(v).value_or(false);
    } else if (key == "disable_vss") {
      // The key alone decides here and for enable_vss; the value is not read.
      job.DisableVss = true;
    } else if (key == "enable_vss") {
      job.DisableVss = false;
    } else if (key == "full_scan_interval_seconds") {
      ApplyInt(job.FullScanIntervalSeconds, v, "full_scan_interval_seconds");
    } else if (key == "skip_start_synchro_if_synced_within_seconds") {
      ApplyInt(job.SkipStartSynchroIfSyncedWithinSeconds, v, "skip_start_synchro_if_synced_within_seconds");
    } else if (key == "users") {
      if (!security) continue;
      std::optional<util::Error> err;
      auto user = protocol::DecodeUpdateUser(v, err);
      if (err) logging::Error("Error while unmarshal user : ", *err);
      auto& users = security->Users;
      if (action->Add) {
        // A nameless record can never log in, yet it would end the open access of an empty list.
        if (user.AuthUser.empty()) {
          logging::Error("users: a user without auth_user is not added");
        } else if (std::find(users.begin(), users.end(), user) == users.end()) {
          users.push_back(user);
        }
      } else {
        // Removal matches on the name alone, so the other fields of the record do not matter.
        std::erase_if(users, [&](const auto& x) { return x.AuthUser == user.AuthUser; });
      }
    } else {
      logging::Errorf("Profile : Key \"{}\" is not recognized.\n", key);
    }
  }
  return schedule_changed;
}

bool applyVUpdates(config::Config& cfg, config::Config& temp_cfg,
                   const std::vector<protocol::Update>& updates, const std::string& job_key) {
  config::JobConfig job = cfg.GetJob(job_key);
  bool changed = applyUpdatesToJobCfg(updates, job, &cfg.Global.Security);
  // The updates were made on a local copy, so they reach the configuration only through this
  // store.
  cfg.Jobs[job_key] = job;
  config::JobConfig temp_job = temp_cfg.GetJob(job_key);
  applyUpdatesToJobCfg(updates, temp_job, nullptr);
  temp_cfg.Jobs[job_key] = temp_job;
  return changed;
}

void retrieveAndApplyVUpdates(protocol::Client& client, config::Config& cfg, config::Config& temp_cfg,
                              const std::string& job_key, const std::string& config_path) {
  auto updates = client.RetrieveVUpdates();
  if (!updates) return;
  // The scripts run as root on the next backup, and a user of the local web interface can set
  // them: only a server whose identity was checked, or one on this machine, may change either.
  const bool verified = client.HTTPClient && client.HTTPClient->Options().VerifyTLS;
  // Without an HTTP client, verified is false and the decision rests on the base URL.
  if (!protocol::ScriptChangesAllowed(client.BaseURL, verified)) {
    // Refused updates leave the list itself, so neither configuration receives them, while the
    // other updates of the same fetch go on.
    std::erase_if(*updates, [&](const protocol::Update& u) {
      if (u.Key != "before_backup" && u.Key != "after_backup" && u.Key != "users") return false;
      logging::Errorf(
          "retrieveAndApplyVUpdates: change of {} refused: scripts and users are accepted only from a server "
          "reached over verified HTTPS or on this machine (server {})",
          u.Key, client.Redact(client.BaseURL));
      return true;
    });
  }
  bool schedule_changed = applyVUpdates(cfg, temp_cfg, *updates, job_key);

  std::string path = config_path;
  // The path is resolved here only to read the file; Save still gets config_path as passed. If no
  // path is found, save_reschedules stays false. The file has to be read before Save, because
  // afterwards it would no longer show whether anything changed.
  if (path.empty()) path = config::GetConfigPath().value_or("");
  // Save starts a plain "schedulebackups" (the default job) by itself when the file changes.
  bool save_reschedules = !path.empty() && ReadWhole(path) != cfg.AsString();
  if (auto st = cfg.Save(config_path); !st) {
    logging::Error("retrieveAndApplyVUpdates: save config: ", st.error());
    // After a failed save no child can be counted on, so the launch below must not be skipped.
    save_reschedules = false;
  }
  if (!schedule_changed) return;
  if (save_reschedules && job_key == kDefaultJobKey) return;  // that child already rewrites this job
  // Reached for a job other than the default one, which the child started by Save does not cover,
  // and for the default job when the file was unchanged or could not be saved.
  Launch({"schedulebackups", "--job", job_key});
}

}  // namespace app
