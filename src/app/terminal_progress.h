// The live progress line of backup and restore on a terminal: entries, bytes, rate and time left
// where known, redrawn on standard error from the job's progress file, then a one-line summary.
// When standard error is not a terminal nothing at all is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace app {

// "3s", "2m05s", "1h02m03s".
std::string ShortDuration(std::chrono::seconds d);

// One redraw: "backup: 1234 entries, 56 MB, 3.4 MB/s, 1m12s left" (rate and time left only
// when known). Bytes in the decimal units of the logs.
std::string FormatProgressLine(const std::string& operation, std::int64_t entries, std::int64_t bytes,
                               std::optional<double> bytes_per_second,
                               std::optional<std::chrono::seconds> left);

// Time left from the share done so far (percent 1..99) and the time it took; none outside that.
std::optional<std::chrono::seconds> TimeLeft(std::int64_t percent, std::chrono::seconds elapsed);

struct BackupOutcome {
  bool ok = true;
  std::string error;
  std::string bid;
  std::int64_t entries = 0;
  std::int64_t bytes_sent = 0;
  std::chrono::seconds duration{0};
};
// "backup 65a1...: 1234 entries, 12 MB sent in 1m05s" or "backup failed after 3s: <error>".
std::string FormatBackupSummary(const BackupOutcome& o);
// "restore: 12 entries, 3.4 MB in 2s" or "restore failed after 2s: <error>".
std::string FormatRestoreSummary(bool ok, const std::string& error, std::int64_t entries, std::int64_t bytes,
                                 std::chrono::seconds duration);

// The outcome of the run that just ended: the catalog's newest statistics when they belong to it
// (ended within the run), else the progress file's counters.
BackupOutcome CollectBackupOutcome(const std::string& job_key, const std::string& bid, bool ok,
                                   const std::string& error, std::chrono::seconds duration);
// The restore's summary from its progress file.
std::string RestoreSummary(const std::string& job_key, bool ok, const std::string& error,
                           std::chrono::seconds duration);

class TerminalProgress {
 public:
  // Draws every period while fd is a terminal; otherwise stays inactive.
  TerminalProgress(int fd, std::string job_key, std::string operation,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  bool active() const { return active_; }
  std::chrono::seconds Elapsed() const;
  // Stops drawing, clears the line and writes the summary (built only when active).
  void Finish(const std::function<std::string()>& summary);

 private:
  void Draw();

  int fd_;
  std::string job_key_, operation_;
  bool active_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::jthread thread_;
};

}  // namespace app
