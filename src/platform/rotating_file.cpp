/*
 * Appends lines to one log file and, before a line would pass the size limit, renames the file and
 * starts a new one. Write drives it all: OpenIfNeeded opens on demand, Rotate closes and renames,
 * Prune deletes old renamed files. They share fd_ and size_: a negative fd_ means the file must be
 * opened again, and size_ tracks its length so that a normal write needs no fstat.
 */
#include "platform/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "util/io.h"

namespace logging {

namespace fs = std::filesystem;

namespace {
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RotatingFile::RotatingFile(std::string path, std::int64_t limit, int max_age_days)
    : path_(std::move(path)), limit_(limit), max_age_days_(max_age_days) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The stamp is in UTC: "a.log" at 1500 ms becomes "a-1970-01-01T00-00-01.500.log".
std::string RotatingFile::RotatedName(const std::string& path, std::int64_t unix_ms) {
  fs::path p(path);
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string name =
      fmt::format("{}-{}.{:03d}{}", p.stem().string(), buf, unix_ms % 1000, p.extension().string());
  return (p.parent_path() / name).string();
}

bool RotatingFile::OpenIfNeeded() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::path p(path_);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // The log names files, hosts and errors of the whole machine: for its owner only, also when an
  // older version left it readable by others.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  (void)::fchmod(fd_, 0600);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  Prune();
  return true;
}

void RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string target = RotatedName(path_, NowMs());
  // Two rotations within one millisecond would collide; bump until free.
  for (int i = 0; i < 1000 && fs::exists(target); ++i) target = RotatedName(path_, NowMs() + i + 1);
  std::error_code ec;
  // If the rename fails, the next open appends to the same file and takes its real size again.
  fs::rename(path_, target, ec);
  size_ = 0;
}

void RotatingFile::Prune() {
  fs::path p(path_);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.stem().string() + "-";
  std::string ext = p.extension().string();
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * max_age_days_);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Something must stand between prefix and extension: for "a.log", the name "a-.log" has 6
    // characters, 2 + 4, and is skipped. The live file lacks the dash and never matches.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext))
      continue;
    std::error_code ec2;
    // Age is the modification time, not the stamp in the name.
    auto mt = fs::last_write_time(it->path(), ec2);
    if (!ec2 && mt < cutoff) fs::remove(it->path(), ec2);
  }
}

void RotatingFile::Write(const std::string& line) {
  if (!OpenIfNeeded()) return;
  // An empty file takes even a line longer than the limit, since rotating would gain nothing. With
  // limit 100 and size 90, a line of 10 bytes stays and one of 11 rotates.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > limit_) {
    Rotate();
    Prune();
    if (!OpenIfNeeded()) return;
  }
  if (util::WriteAll(fd_, line)) {
    size_ += static_cast<std::int64_t>(line.size());
    return;
  }
  // Part of the line may have gone out: take the size from the file itself.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
}

}  // namespace logging
