// Byte stream interfaces shared by the pipelines (file content, module streams, archives).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Writes every byte, retrying interrupted and short writes. The error names the errno only;
// callers add the path.
Status WriteAll(int fd, std::string_view bytes);

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 means end of stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// Block size of reads that bypass the page cache: their memory, length and file offset are
// multiples of it.
inline constexpr std::size_t kDirectAlign = 4096;

// A file opened for reading, closed at destruction at the latest.
class FileReader final : public ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  // uncached: reads go from the disk straight into the caller's memory, not through the page
  // cache, when the file system allows it (see direct()).
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path, bool uncached = false);
  // A read that the uncached mode cannot serve (memory, length or offset off the block size, or a
  // file system that refuses it) turns it off for the rest of the file and is served from the cache.
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Status Close() override;
  int fd() const { return fd_; }
  // Whether reads still bypass the page cache.
  bool direct() const { return direct_; }

 private:
  void dropDirect();

  int fd_;
  bool direct_ = false;
};

}  // namespace util
