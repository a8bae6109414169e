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

// A file opened for reading, closed at destruction at the latest.
class FileReader final : public ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Status Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace util
