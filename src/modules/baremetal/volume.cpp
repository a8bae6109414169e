#include "modules/baremetal/volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "transport/text.h"

namespace baremetal {

alignedReader::alignedReader(int fd, std::int64_t size, std::string path)
    : ra_(fd),
      size_(size),
      path_(std::move(path)),
      buf_(std::make_unique_for_overwrite<char[]>(kAlignedReadSize)) {}

util::Result<std::size_t> alignedReader::Read(char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (start_ == end_) {
    if (off_ >= size_) return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kAlignedReadSize, size_ - off_));
    ssize_t got;
    do {
      got = ::pread(ra_, buf_.get(), want, off_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return util::Fail(fmt::format("read {} at {}: {}", path_, off_, std::strerror(errno)));
    if (got == 0) {
      return util::Fail(fmt::format(
          "read {}: the volume ended at byte {} of {} (it shrank while it was read)", path_, off_, size_));
    }
    off_ += got;
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
  const std::size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.get() + start_, k);
  start_ += k;
  return k;
}

Volume::Volume(int fd, std::int64_t size, std::string path)
    : fd_(fd), size_(size), r_(fd, size, std::move(path)) {}

Volume::~Volume() { (void)Close(); }

util::Status Volume::Close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  fd_ = -1;
  if (r != 0) return util::Fail(std::string("close: ") + std::strerror(errno));
  return {};
}

util::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& path, bool use_shadow_copy) {
  if (use_shadow_copy) return util::Fail("VSS shadow copies are only available on Windows");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail("open " + path + ": " + std::strerror(errno));
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    int err = errno;
    ::close(fd);
    return util::Fail(fmt::format("determine size of {}: {}", transport::Quote(path), std::strerror(err)));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return util::Fail("seek " + path + ": " + std::strerror(err));
  }
  // The whole volume is read once from start to end.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<Volume>(fd, static_cast<std::int64_t>(end), path);
}

std::string humanBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.2f} {}iB", v, kUnits[u]);
}

}  // namespace baremetal
