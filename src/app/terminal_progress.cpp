/*
 * Shows how a running backup or restore advances and sums it up at the end. A background thread
 * wakes at a fixed period, reads the counters that the operation leaves in the job's progress
 * file, and rewrites one terminal line; the operation itself is never called. Finish stops that
 * thread before it prints the summary, which the caller supplies as a function. The formatting
 * functions are separate from the drawing and take plain values, so they work without a terminal.
 */
#include "app/terminal_progress.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "catalog/localdb.h"
#include "engine/progress.h"
#include "engine/stats.h"
#include "util/io.h"

namespace app {

namespace {

// Negative counts become 0; cast directly to unsigned, -1 would show as an enormous size.
std::string Bytes(std::int64_t n) { return engine::HumanBytes(n > 0 ? static_cast<std::uint64_t>(n) : 0); }

// Clears the current line of the terminal.
constexpr const char* kClearLine = "\r\x1b[K";

}  // namespace

// Negative durations show as 0s. Minutes and seconds are padded after a larger unit: 3725 seconds
// give 3725 / 3600 = 1, 125 / 60 = 2 and 3725 % 60 = 5, hence "1h02m05s".
std::string ShortDuration(std::chrono::seconds d) {
  long long s = d.count() < 0 ? 0 : d.count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m{:02}s", s / 3600, s % 3600 / 60, s % 60);
}

std::string FormatProgressLine(const std::string& operation, std::int64_t entries, std::int64_t bytes,
                               std::optional<double> bytes_per_second,
                               std::optional<std::chrono::seconds> left) {
  std::string line = fmt::format("{}: {} entries, {}", operation, entries, Bytes(bytes));
  if (bytes_per_second) line += ", " + Bytes(static_cast<std::int64_t>(*bytes_per_second)) + "/s";
  if (left) line += ", " + ShortDuration(*left) + " left";
  return line;
}

// Assumes the rest goes at the average pace so far: 25 percent after 30 seconds gives 30 * 75 / 25
// = 90 seconds. Multiplying first matters with integers, as 30 / 25 would already be cut to 1. The
// range check also keeps a zero percent from dividing.
std::optional<std::chrono::seconds> TimeLeft(std::int64_t percent, std::chrono::seconds elapsed) {
  if (percent <= 0 || percent >= 100 || elapsed.count() <= 0) return std::nullopt;
  return std::chrono::seconds(elapsed.count() * (100 - percent) / percent);
}

std::string FormatBackupSummary(const BackupOutcome& o) {
  if (!o.ok) return fmt::format("backup failed after {}: {}", ShortDuration(o.duration), o.error);
  return fmt::format("backup {}: {} entries, {} sent in {}", o.bid.empty() ? "(no id)" : o.bid, o.entries,
                     Bytes(o.bytes_sent), ShortDuration(o.duration));
}

std::string FormatRestoreSummary(bool ok, const std::string& error, std::int64_t entries, std::int64_t bytes,
                                 std::chrono::seconds duration) {
  if (!ok) return fmt::format("restore failed after {}: {}", ShortDuration(duration), error);
  return fmt::format("restore: {} entries, {} in {}", entries, Bytes(bytes), ShortDuration(duration));
}

// Fills in the progress counters first, then overwrites them if the catalog has a matching record.
// A catalog that cannot be opened, or that has no statistics, therefore still leaves usable
// figures.
BackupOutcome CollectBackupOutcome(const std::string& job_key, const std::string& bid, bool ok,
                                   const std::string& error, std::chrono::seconds duration) {
  BackupOutcome o;
  o.ok = ok;
  o.error = error;
  o.bid = bid;
  o.duration = duration;
  const engine::ProgressInfo p = engine::ReadProgress(job_key);
  o.entries = p.Total;
  o.bytes_sent = p.TotalSize;
  if (auto db = catalog::NewRODB(job_key)) {
    auto stats = (*db)->GetStats();
    (*db)->Close();
    // Rebuilds the start of the run from its length, with two seconds of margin because durations
    // are whole seconds. A 65 second run collected at 12:10:00 accepts an EndDate from 12:08:53
    // on; an older record belongs to an earlier run.
    const auto started = std::chrono::system_clock::now() - duration - std::chrono::seconds(2);
    if (stats && !stats->empty() && stats->front().EndDate >= started) {
      o.entries = static_cast<std::int64_t>(stats->front().SourceFiles);
      o.bytes_sent = static_cast<std::int64_t>(stats->front().SendTarFileSize);
    }
  }
  return o;
}

std::string RestoreSummary(const std::string& job_key, bool ok, const std::string& error,
                           std::chrono::seconds duration) {
  const engine::ProgressInfo p = engine::ReadProgress(job_key);
  return FormatRestoreSummary(ok, error, p.Total, p.TotalSize, duration);
}

// The thread starts in the body, once the members that Draw reads are set. Without a terminal no
// thread exists, and Finish then writes nothing.
TerminalProgress::TerminalProgress(int fd, std::string job_key, std::string operation,
                                   std::chrono::milliseconds period)
    : fd_(fd),
      job_key_(std::move(job_key)),
      operation_(std::move(operation)),
      active_(::isatty(fd) == 1),
      start_(std::chrono::steady_clock::now()) {
  if (!active_) return;
  // The mutex and condition variable serve only as an interruptible sleep: nothing notifies them,
  // but a stop request wakes the wait at once instead of after a full period. The first line
  // appears one period after construction.
  thread_ = std::jthread([this, period](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Bounded by the run: the owner requests stop when the operation ends.
    while (!cv.wait_for(lk, st, period, [] { return false; })) {
      // With a predicate that is always false, wait_for returns false for a timeout and for a stop
      // alike, so this test is what ends the loop.
      if (st.stop_requested()) break;
      Draw();
    }
  });
}

// Covers an owner that leaves early, by an exception for instance: the thread is stopped and the
// line cleared, without a summary.
TerminalProgress::~TerminalProgress() {
  if (!finished_) Finish(nullptr);
}

std::chrono::seconds TerminalProgress::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
}

void TerminalProgress::Draw() {
  // Only this process's record: a file left by an earlier run says nothing about this one.
  std::error_code ec;
  if (!std::filesystem::exists(engine::ProgressPath(job_key_), ec)) return;
  engine::ProgressInfo p = engine::ReadProgress(job_key_);
  if (p.Pid != ::getpid()) return;
  const auto elapsed = Elapsed();
  std::optional<double> rate;
  // An average since the start, not the current speed: 10,000,000 bytes after 4 seconds give
  // 2,500,000 per second. During the first second there is no rate, which avoids dividing by zero.
  if (elapsed.count() > 0) rate = static_cast<double>(p.TotalSize) / static_cast<double>(elapsed.count());
  // Restores have no expected total: their percentage goes round and tells nothing.
  std::optional<std::chrono::seconds> left;
  if (operation_ == "backup") left = TimeLeft(p.Percentage, elapsed);
  (void)util::WriteAll(fd_, kClearLine + FormatProgressLine(operation_, p.Total, p.TotalSize, rate, left));
}

// Only the first call has an effect. The join has to come before the write, or a last Draw could
// land on top of the summary.
void TerminalProgress::Finish(const std::function<std::string()>& summary) {
  if (finished_) return;
  finished_ = true;
  if (!active_) return;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::string out = kClearLine;
  if (summary) out += summary() + "\n";
  (void)util::WriteAll(fd_, out);
}

}  // namespace app
