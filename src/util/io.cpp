#include "util/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace util {

Status WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    if (n == 0) return Fail("write: no progress");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path, bool uncached) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  auto f = std::make_unique<FileReader>(fd);
  // Set after the open: a file system without direct I/O refuses it here, and the file is read
  // through the cache instead.
  if (uncached) {
    const int fl = ::fcntl(fd, F_GETFL);
    f->direct_ = fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_DIRECT) == 0;
  }
  return f;
}

void FileReader::dropDirect() {
  if (int fl = ::fcntl(fd_, F_GETFL); fl >= 0) (void)::fcntl(fd_, F_SETFL, fl & ~O_DIRECT);
  direct_ = false;
}

Result<std::size_t> FileReader::Read(char* buf, std::size_t n) {
  if (direct_ && (reinterpret_cast<std::uintptr_t>(buf) % kDirectAlign != 0 || n % kDirectAlign != 0)) {
    dropDirect();
  }
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    // An offset off the block size (after a short read) or a refusal of the file system.
    if (errno == EINVAL && direct_) {
      dropDirect();
      continue;
    }
    if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
  }
}

Status FileReader::Close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return Fail(std::string("close: ") + std::strerror(errno));
  return {};
}

}  // namespace util
