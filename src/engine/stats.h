// Counters of one backup or calculation, their map form sent to the server, and the decimal
// byte text used in logs, summaries and the progress file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/error.h"
#include "util/version.h"

namespace engine {

// First word of the client identification sent with every backup's statistics.
inline constexpr const char* kClientToken = "vexo-agent";
// The program's version string (the same text as the command line's version).
inline constexpr const char* kClientVersion = util::kVersion;

// A copy of the counters taken under the lock.
struct StatsValues {
  std::uint64_t NewFileSize = 0;
  std::uint64_t ChangedFileSize = 0;
  std::uint64_t ChangedFiles = 0;
  std::uint64_t TimeBackup = 0;
  std::uint64_t TimeSend = 0;
  std::uint64_t SourceFiles = 0;
  std::uint64_t SourceFileSize = 0;
  std::uint64_t DoneSourceFileSize = 0;
  std::uint64_t SendTarFileSize = 0;
  std::uint64_t NewFiles = 0;
  // Not sent to the server: what went wrong, shown in the progress record.
  std::uint64_t ScanErrors = 0;   // entries or folders the scan could not read
  std::uint64_t FailedFiles = 0;  // entries selected for sending that were not stored
  std::string VersionClient;
  std::int64_t tz_dec = 0;
};

// Thread-safe counters; every operation takes the lock and returns *this so calls chain.
// Adding a negative n subtracts, floored at 0, instead of wrapping around.
class Stats {
 public:
  explicit Stats(util::Clock& clock = util::Clock::Real());
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  Stats& IncNbFile();
  Stats& IncChangedFiles();
  Stats& IncChangedSize(std::int64_t n);
  Stats& IncSourceSize(std::int64_t n);
  Stats& IncDoneSourceSize(std::int64_t n);
  Stats& IncSendTarSize(std::int64_t n);
  Stats& IncScanErrors();
  Stats& IncFailedFiles(std::uint64_t n = 1);
  // Entries known from an earlier run: files to SourceFiles, bytes to SourceFileSize and
  // DoneSourceFileSize.
  Stats& SeedBaseline(std::uint64_t files, std::uint64_t bytes);
  // One entry of the baseline went away; every counter is floored at 0.
  Stats& RemoveBaselineEntry(std::uint64_t bytes);
  Stats& StartChronoBackup();
  // Adds the whole seconds since StartChronoBackup to TimeBackup; nothing when not started.
  Stats& StopChronoBackup();

  StatsValues Values() const;
  // The eleven statistics sent to the server ("DoneSourceFileSize" is not one of them).
  std::map<std::string, std::string> GetMap() const;

 private:
  mutable std::mutex mu_;
  util::Clock& clock_;
  StatsValues v_;
  std::optional<util::Clock::time_point> lastBackupStart_;
};

std::shared_ptr<Stats> NewStats(util::Clock& clock = util::Clock::Real());

// Reads the configuration file afresh and saves it with only the job's Params.Total and
// Params.TotalSize changed, so edits made by other processes meanwhile are kept. An unreadable
// file records nothing (its error is returned); a save failure is returned as
// "Error while saving config : <error>".
util::Status RecordJobTotals(const std::string& job_key, std::int64_t files, std::int64_t bytes);

// "7 B", "999 B", "1.0 kB", "15 kB", "1.2 MB": decimal units, one decimal below 10.
std::string HumanBytes(std::uint64_t n);

}  // namespace engine
