// A log file that is moved aside under a time-stamped name when a write would pass the size
// limit; moved-aside files older than max_age_days are deleted. Not thread-safe: callers lock.
#pragma once

#include <cstdint>
#include <string>

namespace logging {

class RotatingFile {
 public:
  RotatingFile(std::string path, std::int64_t limit, int max_age_days);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Failures are swallowed: a log file that cannot be written never stops the program.
  void Write(const std::string& line);
  void SetLimit(std::int64_t limit) { limit_ = limit; }

  // "<dir>/<stem>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>" for the given time (milliseconds since epoch).
  static std::string RotatedName(const std::string& path, std::int64_t unix_ms);

 private:
  bool OpenIfNeeded();
  void Rotate();
  void Prune();

  std::string path_;
  std::int64_t limit_;
  int max_age_days_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace logging
