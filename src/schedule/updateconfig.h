// Changes one setting of a job by its dotted key, from text (the updateconfig command and the
// web interface's job form).
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace config {

class ConfigUpdaterService {
 public:
  // Reads the configuration; an absent job is put empty under the key.
  static util::Result<ConfigUpdaterService> New(const std::string& job_key, const std::string& path = "");

  // Changes the working job; true when the change touches the schedule. Unknown keys change
  // nothing and are no error. On error the job is unchanged.
  util::Result<bool> UpdateKey(const std::string& key, const std::string& value);

  // Stores the working job, repairs and saves the configuration.
  util::Status Save();

  Config Cfg;
  JobConfig Job;

 private:
  std::string key_;
  std::string path_;
};

// Text readers of the updater.
util::Result<bool> ParseBoolText(const std::string& s);
util::Result<std::int64_t> ParseIntText(const std::string& s, int bits);
std::vector<std::string> multilinePatternField2CleanStringSlice(const std::string& text);

}  // namespace config

namespace app {
class VApp;
}

namespace schedule {

// The updateconfig command: change one key of the job, save, rewrite the job's cron entry when
// the schedule changed, and tell the modules.
util::Status RunUpdateConfig(app::VApp& application, const std::string& job_key, const std::string& key,
                             const std::string& value);

}  // namespace schedule
