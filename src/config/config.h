// The YAML configuration file holding every job of the machine, and its global section.
//
// Read afresh by each operation (ReadConfig), repaired on reading (Sanitize), saved whole and
// atomically with permissions 0600 (Save). One process-wide lock serialises reads and saves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace config {

struct ConfigGlobalSecurityUser {
  std::string AuthUser;  // auth_user
  std::string AuthPass;  // auth_pass
  std::string Salt;      // salt
  bool AllowConfig = false;
  bool AllowRestore = false;
  bool AllowAdmin = false;
  bool operator==(const ConfigGlobalSecurityUser&) const = default;
};

struct ConfigGlobalSecurity {
  std::vector<ConfigGlobalSecurityUser> Users;
  // Older single-user form: read, never written.
  std::string AuthUser, AuthPass, Salt;
};

struct ConfigGlobal {
  std::string DefaultServer;  // written, never read
  ConfigGlobalSecurity Security;
};

struct Disk {
  std::string Drive, Password, CryptPassword, Unc, User;
};

struct Hypervisor {
  std::string ID;
  std::string Type;  // "hyperv" when left empty
  std::string Url;
  bool Insecure = false;
  std::string Username;
  std::string Password;
};

// A scheduler value that the file may hold as text, integer or anything else; text after Sanitize.
struct SchedValue {
  enum class Kind { Missing, Text, Int, Other };
  Kind kind = Kind::Missing;
  std::string text;
  std::int64_t num = 0;

  static SchedValue Text(std::string t) { return {Kind::Text, std::move(t), 0}; }
  // The text form, or "0" for anything that is not text.
  std::string AsText() const { return kind == Kind::Text ? text : "0"; }
  // The value read as an integer; texts that are not numbers count as 0.
  std::int64_t AsInt() const;
};

struct JobFiles {
  std::vector<std::string> Exclude, Excludepattern, Include, Includepattern;
  std::string Expression;
};

struct JobParams {
  std::string Clientid, Clientkey;
  bool Registered = false;
  std::string Server;
  std::int64_t TotalSize = 0;
  std::int64_t Total = 0;
  int Active = 0;  // the reader starts every job at 1; an empty job is 0
};

struct JobScheduler {
  SchedValue Hour, Min;
  bool Monday = false, Tuesday = false, Wednesday = false, Thursday = false, Friday = false, Saturday = false,
       Sunday = false;
  bool BackupIfPlanningMissed = false;
  SchedValue RepetitionMin;
  void SetAllDays(bool v) { Monday = Tuesday = Wednesday = Thursday = Friday = Saturday = Sunday = v; }
};

struct JobSecurity {
  std::int64_t MaxRecvSpeed = 0;
  std::int64_t MaxSendSpeed = 0;
  std::string IoPriority;
};

struct JobScript {
  std::string BeforeBackup, AfterBackup;
};

struct JobConfig {
  std::string Key;
  JobFiles Files;
  std::string Label;
  JobParams Params;
  JobScheduler Scheduler;
  JobSecurity Security;
  bool ShutdownAfterBackup = false;
  bool DisableVss = false;
  std::int64_t SkipStartSynchroIfSyncedWithinSeconds = 0;
  std::int64_t FullScanIntervalSeconds = 0;
  std::vector<std::map<std::string, Disk>> RemoteDisk;
  JobScript Script;
  std::vector<Hypervisor> Hypervisors;  // YAML key "hypervisor"

  // Active days as cron numbers, Monday "1" ... Saturday "6", Sunday "0".
  std::vector<std::string> GetCronActiveDays() const;
  // Tidies the selection: duplicates and nested paths removed, excludes outside every include
  // dropped, the four lists sorted.
  void ReduceIncludesExcludes();
  // A random night-time run (20:00-05:59) on every day.
  void setSchedulerTimeRandom();
};

struct InsufficientConfigChecklist {
  bool NoJobs = false;
  bool MissingJob = false;
  bool JobParamsAreIncomplete = false;
};

struct Config {
  ConfigGlobal Global;
  std::map<std::string, JobConfig> Jobs;

  // Writes the whole configuration atomically (0600); empty path means GetConfigPath().
  util::Status Save(const std::string& path = "");
  // The YAML text that Save writes; a serialisation failure is returned by ToYaml, logged and
  // empty from AsString.
  util::Result<std::string> ToYaml() const;
  std::string AsString() const;
  // Repairs the model; true when something changed that must be written back.
  bool Sanitize();

  void AddJob(const std::string& server, const std::string& label, const std::string& clientid,
              const std::string& clientkey, const std::string& job_key);
  void AddUnregisteredJob(const std::string& label, const std::string& job_key);
  // A copy of the job; an absent key gets an empty job stored and returned.
  JobConfig GetJob(const std::string& job_key);
  // Stops the program (fatal) when the configuration cannot serve the job.
  void HaltIfInsufficientConfig(const InsufficientConfigChecklist& checks, const std::string& job_key) const;
};

// Reads and sanitises the configuration file (empty path: GetConfigPath()).
util::Result<Config> ReadConfig(const std::string& path = "");

// Parses YAML text into a configuration (no sanitising). Text that is not YAML gives an empty
// configuration and sets *unparsable. Decoding errors of a section are returned.
util::Result<Config> ParseConfigText(const std::string& text, bool* unparsable = nullptr);

// Errors are returned with their whole message ("CreateConfigFileIfMissing: GetConfigPath()
// returned an error - ...").
util::Status CreateConfigFileIfMissing();
util::Status createConfigFile(const std::string& path);

// Spaces trimmed at both ends, inner spaces replaced by "-".
std::string sanitizeJobKey(const std::string& key);

// "h" -> "https://h:443"; "http://h:8080/api" -> "http://h:8080"; text that does not parse as a
// URL is an error.
util::Result<std::string> GetFullServerUrl(const std::string& server);

// What Save runs when the file content changed (default: start "<self> schedulebackups" in the
// background). Tests replace it.
void SetRescheduleLauncher(std::function<void()> launcher);

}  // namespace config
