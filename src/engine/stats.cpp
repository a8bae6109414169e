/*
 * Counts what a backup scans, changes and sends, and turns those numbers into text for the server,
 * the configuration and people. The scanning and sending code bumps counters in one record behind
 * a mutex. Readers get a copy of that record, and the server map is built from such a copy. Totals
 * for a job take a separate path through the configuration file and touch no counter. Byte
 * formatting is pure integer work and shares no state with the rest.
 */
#include "engine/stats.h"

#include <ctime>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/detect_os.h"

namespace engine {

namespace {

void AddSigned(std::uint64_t& field, std::int64_t n) {
  if (n >= 0) {
    field += static_cast<std::uint64_t>(n);
    return;
  }
  // Magnitude of a negative value without overflowing on INT64_MIN.
  std::uint64_t sub = static_cast<std::uint64_t>(-(n + 1)) + 1;
  // Floors at 0 rather than wrapping: with field 3 and n = -5, sub is 4 + 1 = 5, so the result is
  // 0.
  field = field > sub ? field - sub : 0;
}

void SubFloor(std::uint64_t& field, std::uint64_t n) { field = field > n ? field - n : 0; }

std::int64_t TzDec(util::Clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  // tm_gmtoff counts seconds east of UTC, so the sign is flipped: a zone at UTC+1 gives -3600.
  return -static_cast<std::int64_t>(tm.tm_gmtoff);
}

}  // namespace

Stats::Stats(util::Clock& clock) : clock_(clock) {
  v_.VersionClient = std::string(kClientToken) + " " + kClientVersion + " (" + platform::getOsVersion() + ")";
  // Taken once here, so a daylight-saving change during a long run does not alter the reported
  // offset.
  v_.tz_dec = TzDec(clock_.Now());
}

Stats& Stats::IncNbFile() {
  std::lock_guard lk(mu_);
  ++v_.SourceFiles;
  return *this;
}

Stats& Stats::IncChangedFiles() {
  std::lock_guard lk(mu_);
  ++v_.ChangedFiles;
  return *this;
}

Stats& Stats::IncChangedSize(std::int64_t n) {
  std::lock_guard lk(mu_);
  AddSigned(v_.ChangedFileSize, n);
  return *this;
}

Stats& Stats::IncSourceSize(std::int64_t n) {
  std::lock_guard lk(mu_);
  AddSigned(v_.SourceFileSize, n);
  return *this;
}

Stats& Stats::IncDoneSourceSize(std::int64_t n) {
  std::lock_guard lk(mu_);
  AddSigned(v_.DoneSourceFileSize, n);
  return *this;
}

Stats& Stats::IncSendTarSize(std::int64_t n) {
  std::lock_guard lk(mu_);
  AddSigned(v_.SendTarFileSize, n);
  return *this;
}

Stats& Stats::IncScanErrors() {
  std::lock_guard lk(mu_);
  ++v_.ScanErrors;
  return *this;
}

Stats& Stats::IncFailedFiles(std::uint64_t n) {
  std::lock_guard lk(mu_);
  v_.FailedFiles += n;
  return *this;
}

Stats& Stats::SeedBaseline(std::uint64_t files, std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  v_.SourceFiles += files;
  v_.SourceFileSize += bytes;
  // Baseline bytes count as source and as done at once, so they leave the amount still to do
  // unchanged.
  v_.DoneSourceFileSize += bytes;
  return *this;
}

Stats& Stats::RemoveBaselineEntry(std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  SubFloor(v_.SourceFiles, 1);
  SubFloor(v_.SourceFileSize, bytes);
  SubFloor(v_.DoneSourceFileSize, bytes);
  return *this;
}

Stats& Stats::StartChronoBackup() {
  std::lock_guard lk(mu_);
  lastBackupStart_ = clock_.Now();
  return *this;
}

Stats& Stats::StopChronoBackup() {
  std::lock_guard lk(mu_);
  if (!lastBackupStart_) return *this;
  // The cast truncates, so 1.9 s adds 1. A clock set back gives a negative span, which the next
  // test drops.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - *lastBackupStart_).count();
  if (secs > 0) v_.TimeBackup += static_cast<std::uint64_t>(secs);
  // Clearing the start makes a second stop add nothing, while start and stop pairs accumulate.
  lastBackupStart_.reset();
  return *this;
}

StatsValues Stats::Values() const {
  std::lock_guard lk(mu_);
  return v_;
}

std::map<std::string, std::string> Stats::GetMap() const {
  // One locked copy keeps the values consistent with each other, and the strings are built after
  // the lock is released.
  StatsValues v = Values();
  return {
      {"NewFileSize", std::to_string(v.NewFileSize)},
      {"ChangedFileSize", std::to_string(v.ChangedFileSize)},
      {"ChangedFiles", std::to_string(v.ChangedFiles)},
      {"TimeBackup", std::to_string(v.TimeBackup)},
      {"TimeSend", std::to_string(v.TimeSend)},
      {"SourceFiles", std::to_string(v.SourceFiles)},
      {"SourceFileSize", std::to_string(v.SourceFileSize)},
      {"SendTarFileSize", std::to_string(v.SendTarFileSize)},
      {"NewFiles", std::to_string(v.NewFiles)},
      {"VersionClient", v.VersionClient},
      {"tz_dec", std::to_string(v.tz_dec)},
  };
}

std::shared_ptr<Stats> NewStats(util::Clock& clock) { return std::make_shared<Stats>(clock); }

util::Status RecordJobTotals(const std::string& job_key, std::int64_t files, std::int64_t bytes) {
  auto fresh = config::ReadConfig();
  if (!fresh) return util::Fail(fresh.error());
  auto it = fresh->Jobs.find(job_key);
  // A job the file does not know yet gets a default entry; a known one keeps its other settings.
  if (it == fresh->Jobs.end()) it = fresh->Jobs.emplace(job_key, config::JobConfig{}).first;
  it->second.Params.Total = files;
  it->second.Params.TotalSize = bytes;
  if (auto st = fresh->Save(); !st) return util::Fail("Error while saving config : " + st.error().message());
  return {};
}

std::string HumanBytes(std::uint64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // Integer arithmetic: floating logarithms misplace exact powers of 1000.
  int e = 0;
  std::uint64_t div = 1;
  // Stops at EB at the latest: the largest 64-bit value is about 18.4 EB, so div ends at 10^18 and
  // neither div nor the unit index overflows.
  while (n / div >= 1000) {
    div *= 1000;
    ++e;
  }
  // n / div rounded half up to tenths; 128 bits because n * 10 may not fit in 64.
  auto tenths = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 10 + div / 2) / div);
  // 1234567 gives div 1000000 and tenths 12, hence "1.2 MB"; 9950 rounds to tenths 100 and falls
  // through to "10 kB".
  if (tenths < 100) return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[e]);
  // Whole display of the one-decimal value rounds like printf's "%.0f": a tie goes to even.
  std::uint64_t whole = tenths / 10, frac = tenths % 10;
  // 14500 has tenths 145 and stays "14 kB", 15500 has 155 and becomes "16 kB". The unit is not
  // chosen again after rounding, so 999999 reads "1000 kB".
  if (frac > 5 || (frac == 5 && whole % 2 == 1)) ++whole;
  return fmt::format("{} {}", whole, kUnits[e]);
}

}  // namespace engine
