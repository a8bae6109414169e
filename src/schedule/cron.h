// System cron entries: one file per job in the cron folder (/etc/cron.d, or VEXO_CRON_DIR) that
// runs "backup --job <key>" as root at the job's planned time and weekdays.
#pragma once

#include <string>
#include <utility>

#include "app/vapp.h"
#include "config/config.h"

namespace schedule {

// A configuration that cannot be read, rescheduled or saved is returned with its whole message
// ("RunScheduleBackups(): Save error - ..."); the command ends on it.
util::Status RunScheduleBackups(app::VApp& application, const std::string& job_key,
                                const std::string& hour_interval, bool remove, bool all, bool in_a_minute);

// Writes the job's cron file, atomically: VEXO_CONFIG_FILE and the alternative data folder, when
// set, as variable lines, then the job line. A job with no weekday gets no file (an existing one
// is removed); an hour or minute out of range leaves the file as it was. Failures are logged.
void ScheduleBackupsLinux(const config::JobConfig& job, bool in_a_minute);

util::Status GenerateRandomTimeForBackup(config::Config& cfg, const std::string& hour_interval,
                                         const std::string& job_key, bool all);
util::Status generateRandTimeForJob(config::JobConfig& job, const std::string& hour_interval);
// Hour and minute as two-digit texts, the hour drawn in [a, b) across midnight when b <= a.
util::Result<std::pair<std::string, std::string>> generateRandTimeFromInterval(const std::string& interval);

// "1,2,3,4,5", or "*" when all seven or none are enabled.
std::string getCronWeekdaysFormat(const config::JobConfig& job);
// The one line of a job's cron file (without the line feed).
std::string CronLine(const config::JobConfig& job, const std::string& minute, const std::string& hour,
                     const std::string& exe);
std::string CronDir();
// The hour (max 23) or minute (max 59) of a cron line: one or two digits in range.
util::Result<int> ParseCronTime(const std::string& text, int max, const char* what);
// "VEXO_CONFIG_FILE=...\n" and "VEXO_ALT_DATADIR=...\n" for the settings in force (absolute paths).
util::Result<std::string> CronVariables();

}  // namespace schedule
