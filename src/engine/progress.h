// The live state of a job's running operation, kept as "<job key>-progress.json" in the data
// folder where the web interface and other processes read it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/stats.h"
#include "util/error.h"

namespace engine {

// Fields are public for single-threaded use (a record just read back); the operations below take
// the record's lock, and copying locks the source, so a copy is one consistent state.
struct ProgressInfo {
  bool End = false;
  std::string Error;
  std::string Operation;  // "backup", "calc", "restore" or "synchro"
  std::int64_t Total = 0;
  std::int64_t TotalSize = 0;
  std::int64_t MaxSize = 0;   // not serialised
  std::int64_t MaxTotal = 0;  // not serialised
  std::string Label;
  std::string BytesHuman;
  std::int64_t PercentageNb = 0;
  std::int64_t Percentage = 0;
  std::int64_t PercentageSize = 0;
  int Pid = 0;
  std::string JobId;
  // Memory figures from /proc/self: MemAlloc is the stack size (VmStk of /proc/self/status),
  // MemTotal the heap bytes in use (mallinfo2), MemGc 0 because the allocator has no collector.
  std::uint64_t MemAlloc = 0;
  std::uint64_t MemTotal = 0;
  std::uint32_t MemGc = 0;
  // What went wrong so far (backups): entries selected for sending that were not stored, and
  // entries or folders the scan could not read.
  std::int64_t FailedFiles = 0;
  std::int64_t ScanErrors = 0;

  ProgressInfo() = default;
  ProgressInfo(const ProgressInfo& other);
  ProgressInfo& operator=(const ProgressInfo& other);

  // Percentages from the statistics against MaxSize and MaxTotal; a running operation never
  // shows more than 99, an ended one may show more than 100.
  void UpdateProgress(const Stats& stats, const std::string& label, bool ended);
  // Restores have no expected total: the percentage advances one point per ten files and starts
  // again every thousand.
  void UpdateRestoreProgress(std::int64_t count, std::int64_t bytes, const std::string& label, bool ended);
  // Replaces the job's progress file (a temporary file renamed over it); failures are ignored.
  void WriteProgress() const;
  void SetError(const util::Error& err);

  // Compact JSON with the members in their fixed order.
  std::string ToJson() const;

 private:
  mutable std::mutex mu_;
  std::string toJsonLocked() const;
};

ProgressInfo newProgressInfo(const std::string& job_key, const std::string& operation, std::int64_t max_size,
                             std::int64_t max_total);
// Stands for nothing running: End true, the process id and the job key.
ProgressInfo NewProgressInfoInitialized(const std::string& job_key);
void WriteErrorProgress(const std::string& job_key, const std::string& operation, const util::Error& err);
// What the job's progress file holds; members that cannot be read stay zero (logged at info).
ProgressInfo ReadProgress(const std::string& job_key);

// "<data folder>/<job key>-progress.json".
std::string ProgressPath(const std::string& job_key);

}  // namespace engine
