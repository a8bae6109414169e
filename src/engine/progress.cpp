/*
 * Holds the figures of one operation and moves them between memory and the job's progress file. A
 * producer starts from newProgressInfo, refreshes the record with UpdateProgress or
 * UpdateRestoreProgress and publishes it with WriteProgress, because the updates alone stay in
 * memory; ReadProgress turns the file back into a record. Updates, copies and output share the
 * record's mutex, which is not recursive, so code already holding it must use toJsonLocked rather
 * than ToJson. SetError ends an operation with an error, and WriteErrorProgress does so when there
 * is no record yet.
 */
#include "engine/progress.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "util/io.h"

namespace engine {

namespace {

using ordered_json = nlohmann::ordered_json;

// Truncated toward zero; no expectation reads as complete, and values too big for the field are
// capped instead of overflowing the conversion.
std::int64_t Percent(std::uint64_t done, std::int64_t expected) {
  if (expected <= 0) return 100;
  // 1 of 3 gives 33, and 3 of 2 gives 150: going past the expectation is not capped here.
  double v = static_cast<double>(done) / static_cast<double>(expected) * 100;
  // The limit lies just below 2^63, about 9.223e18, beyond which the conversion to a signed 64-bit
  // integer would be undefined.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// Stack size of the process, in bytes (the "VmStk" line of /proc/self/status).
std::uint64_t StackBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmStk:", 0) != 0) continue;
    // Skips the six characters of "VmStk:"; a rest of "132 kB" reads as 132 and returns 135168.
    std::istringstream fields(line.substr(6));
    std::uint64_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

util::Result<std::string> ReadWhole(const std::string& path) {
  auto f = util::FileReader::Open(path);
  if (!f) return util::Fail(f.error());
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Decoding member by member, as a lenient decoder does: a member of the wrong type stays zero and
// marks the whole decode as failed, the others are still taken.
class Decoder {
 public:
  // Keeps a reference, so the JSON value must outlive the decoder; it must also be an object,
  // which ReadProgress checks first.
  explicit Decoder(const nlohmann::json& j) : j_(j) {}
  bool failed() const { return failed_; }

  void Bool(const char* key, bool& out) {
    if (auto* v = Find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        failed_ = true;
    }
  }
  void Text(const char* key, std::string& out) {
    if (auto* v = Find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        failed_ = true;
    }
  }
  template <typename T>
  void Int(const char* key, T& out) {
    auto* v = Find(key);
    if (!v) return;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // kind needs its own range check. A "pid" of 3000000000 exceeds the int maximum of 2147483647
    // and is refused.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return;
      }
    } else if (v->is_number_integer()) {
      auto s = v->get<std::int64_t>();
      // For an unsigned field the minimum is 0, so -1 in "mem_alloc" is refused instead of
      // wrapping to a huge number.
      if (s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          (s < 0 ||
           static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        out = static_cast<T>(s);
        return;
      }
    }
    // Reached by fractions, non-numbers and values out of range; the field keeps what it had.
    failed_ = true;
  }

 private:
  // Absent and null members leave the field as it is.
  const nlohmann::json* Find(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const nlohmann::json& j_;
  bool failed_ = false;
};

}  // namespace

// The mutex cannot be copied, so the new record gets its own and takes only the fields, through
// the assignment below.
ProgressInfo::ProgressInfo(const ProgressInfo& other) { *this = other; }

ProgressInfo& ProgressInfo::operator=(const ProgressInfo& other) {
  // Without this check, self-assignment would lock the same mutex twice.
  if (this == &other) return *this;
  // Takes both locks without risk of deadlock when two threads assign the same two records in
  // opposite directions. The fields are listed by hand, so a new one must be added here or copies
  // lose it.
  std::scoped_lock lk(mu_, other.mu_);
  End = other.End;
  Error = other.Error;
  Operation = other.Operation;
  Total = other.Total;
  TotalSize = other.TotalSize;
  MaxSize = other.MaxSize;
  MaxTotal = other.MaxTotal;
  Label = other.Label;
  BytesHuman = other.BytesHuman;
  PercentageNb = other.PercentageNb;
  Percentage = other.Percentage;
  PercentageSize = other.PercentageSize;
  Pid = other.Pid;
  JobId = other.JobId;
  MemAlloc = other.MemAlloc;
  MemTotal = other.MemTotal;
  MemGc = other.MemGc;
  FailedFiles = other.FailedFiles;
  ScanErrors = other.ScanErrors;
  return *this;
}

void ProgressInfo::UpdateProgress(const Stats& stats, const std::string& label, bool ended) {
  // Read the counters before taking this record's lock: never two locks at once.
  StatsValues s = stats.Values();
  // Reading /proc and the heap figures before locking keeps that work from holding up other users
  // of the record.
  std::uint64_t stack = StackBytes();
  std::uint64_t heap = mallinfo2().uordblks;
  std::lock_guard lk(mu_);
  Label = label;
  if (MaxSize <= 0) {
    PercentageNb = 100;
    PercentageSize = 100;
  } else {
    // No expected entry count while bytes are expected: shown as complete.
    PercentageNb = Percent(s.SourceFiles, MaxTotal);
    // With 500 of 2000 bytes done this gives 25; the overall Percentage follows bytes, not entry
    // counts.
    PercentageSize = Percent(s.DoneSourceFileSize, MaxSize);
  }
  Percentage = PercentageSize;
  Total = static_cast<std::int64_t>(s.SourceFiles);
  TotalSize = static_cast<std::int64_t>(s.DoneSourceFileSize);
  BytesHuman = HumanBytes(s.SourceFileSize);
  End = ended;
  // Only the overall figure is held back: with all bytes done but the operation still running,
  // PercentageSize is 100 and Percentage 99.
  if (!ended && Percentage >= 100) Percentage = 99;
  MemAlloc = stack;
  MemTotal = heap;
  MemGc = 0;
  FailedFiles = static_cast<std::int64_t>(s.FailedFiles);
  ScanErrors = static_cast<std::int64_t>(s.ScanErrors);
}

void ProgressInfo::UpdateRestoreProgress(std::int64_t count, std::int64_t bytes, const std::string& label,
                                         bool ended) {
  std::lock_guard lk(mu_);
  Label = label;
  TotalSize = bytes;
  // A count of 1234 gives 234 / 10 = 23. While no bytes have been restored the percentage stays as
  // it was.
  if (bytes > 0) Percentage = (count % 1000) / 10;
  BytesHuman = HumanBytes(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0);
  Total = count;
  End = ended;
}

// The caller must hold mu_. Members come out in the order they are inserted here, and MaxSize and
// MaxTotal are left out, so a record read back has both at zero.
std::string ProgressInfo::toJsonLocked() const {
  ordered_json j;
  j["end"] = End;
  j["error"] = Error;
  j["operation"] = Operation;
  j["total"] = Total;
  j["totalSize"] = TotalSize;
  j["label"] = Label;
  j["bytes_human"] = BytesHuman;
  j["percentage_nb"] = PercentageNb;
  j["percentage"] = Percentage;
  j["percentage_size"] = PercentageSize;
  j["pid"] = Pid;
  j["jobId"] = JobId;
  j["mem_alloc"] = MemAlloc;
  j["mem_total"] = MemTotal;
  j["mem_gc"] = MemGc;
  // Only when something went wrong, so a clean record keeps its usual members.
  if (FailedFiles != 0) j["failed_files"] = FailedFiles;
  if (ScanErrors != 0) j["scan_errors"] = ScanErrors;
  // Invalid UTF-8 in an error text becomes U+FFFD instead of failing the write.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ProgressInfo::ToJson() const {
  std::lock_guard lk(mu_);
  return toJsonLocked();
}

void ProgressInfo::WriteProgress() const {
  std::string dir = config::GetDataPath();
  // Held until the file is replaced, so two threads writing the same record cannot overlap and the
  // older state cannot land last.
  std::lock_guard lk(mu_);
  // Must build the same name as ProgressPath, where ReadProgress looks.
  std::string path = (std::filesystem::path(dir) / (JobId + "-progress.json")).string();
  std::string content = toJsonLocked();
  logging::Debugf("Writing progress info to {}", path);
  // Rewritten every few seconds and worthless after a crash: no fsync. The rename still spares
  // readers a half-written file.
  (void)platform::WriteFileAtomic(path, content, 0600, platform::Durability::NoSync);
}

void ProgressInfo::SetError(const util::Error& err) {
  {
    // The lock is confined to this block because WriteProgress takes it again.
    std::lock_guard lk(mu_);
    End = true;
    Error = err.message();
    Label = Error;
  }
  WriteProgress();
}

// Prepares a record in memory only; nothing reaches the file until WriteProgress. A max_size of 0
// makes UpdateProgress treat the operation as complete, shown as 99 until it ends.
ProgressInfo newProgressInfo(const std::string& job_key, const std::string& operation, std::int64_t max_size,
                             std::int64_t max_total) {
  ProgressInfo p;
  p.Operation = operation;
  p.MaxSize = max_size;
  p.MaxTotal = max_total;
  p.JobId = job_key;
  p.Pid = static_cast<int>(::getpid());
  return p;
}

ProgressInfo NewProgressInfoInitialized(const std::string& job_key) {
  ProgressInfo p;
  p.End = true;
  p.Pid = static_cast<int>(::getpid());
  p.JobId = job_key;
  return p;
}

// The local record is not shared with another thread, so its fields are set without locking. The
// job's previous progress file is replaced.
void WriteErrorProgress(const std::string& job_key, const std::string& operation, const util::Error& err) {
  ProgressInfo p = newProgressInfo(job_key, operation, 0, 0);
  p.End = true;
  p.Error = err.message();
  p.Label = p.Error;
  p.WriteProgress();
}

std::string ProgressPath(const std::string& job_key) {
  return (std::filesystem::path(config::GetDataPath()) / (job_key + "-progress.json")).string();
}

// If the file is missing or is not a JSON object, the result is a default record with End false
// and Pid 0, unlike NewProgressInfoInitialized, which sets End. Callers cannot tell this from the
// return type.
ProgressInfo ReadProgress(const std::string& job_key) {
  ProgressInfo p;
  auto text = ReadWhole(ProgressPath(job_key));
  if (!text) {
    logging::Info("Unable to open progress file");
    return p;
  }
  // With exceptions turned off, malformed text yields a discarded value, tested next.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    logging::Info("Unable to deserialize progress file");
    return p;
  }
  Decoder d(j);
  d.Bool("end", p.End);
  d.Text("error", p.Error);
  d.Text("operation", p.Operation);
  d.Int("total", p.Total);
  d.Int("totalSize", p.TotalSize);
  d.Text("label", p.Label);
  d.Text("bytes_human", p.BytesHuman);
  d.Int("percentage_nb", p.PercentageNb);
  d.Int("percentage", p.Percentage);
  d.Int("percentage_size", p.PercentageSize);
  d.Int("pid", p.Pid);
  d.Text("jobId", p.JobId);
  d.Int("mem_alloc", p.MemAlloc);
  d.Int("mem_total", p.MemTotal);
  d.Int("mem_gc", p.MemGc);
  d.Int("failed_files", p.FailedFiles);
  d.Int("scan_errors", p.ScanErrors);
  // One message covers any number of bad members, and the members that did decode are still
  // returned.
  if (d.failed()) logging::Info("Unable to deserialize progress file");
  return p;
}

}  // namespace engine
