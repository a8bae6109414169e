/*
 * Turns a file descriptor into a byte stream that a second thread reads ahead. Read and readAhead
 * pass a fixed set of buffers round in a circle: free_ takes empty ones to the thread, full_
 * brings filled ones back, and Read hands a buffer back once it is used up. A failure travels
 * through full_ as a piece of its own, so it arrives behind the data read before it. Volume owns
 * the descriptor that OpenVolume opened. Read and Stop share plain flags and must not run at the
 * same time.
 */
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
    : alignedReader([fd](void* buf, std::size_t n, std::int64_t off) { return ::pread(fd, buf, n, off); },
                    size, std::move(path)) {}

alignedReader::alignedReader(PositionalRead pread, std::int64_t size, std::string path)
    : pread_(std::move(pread)), size_(size), path_(std::move(path)) {}

void alignedReader::readAhead() {
  std::int64_t off = 0;
  while (off < size_) {
    auto buf = free_.recv();
    if (!buf) return;  // stopped
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kAlignedReadSize, size_ - off));
    ssize_t got;
    do {
      got = pread_(buf->get(), want, off);
    } while (got < 0 && errno == EINTR);
    Piece p;
    if (got < 0) {
      p.err = util::Error(fmt::format("read {} at {}: {}", path_, off, std::strerror(errno)));
    } else if (got == 0) {
      p.err = util::Error(fmt::format(
          "read {}: the volume ended at byte {} of {} (it shrank while it was read)", path_, off, size_));
    } else {
      p.buf = std::move(*buf);
      p.len = static_cast<std::size_t>(got);
      off += got;
    }
    // The next line moves p away, so whether it carries an error has to be noted first.
    const bool failed = p.err.has_value();
    if (!full_.send(std::move(p)) || failed) break;
  }
  full_.close();  // what was sent is still received
}

util::Result<std::size_t> alignedReader::Read(char* buf, std::size_t n) {
  if (stopped_) return util::Fail(fmt::format("read {}: the volume is closed", path_));
  if (n == 0) return std::size_t{0};
  if (start_ == cur_.len) {
    if (err_) return util::Fail(*err_);
    if (done_) return std::size_t{0};
    if (!started_) {
      started_ = true;
      if (size_ <= 0) {
        done_ = true;
        return std::size_t{0};
      }
      // No more buffers than the volume has pieces.
      const auto pieces =
          static_cast<std::size_t>((size_ - 1) / static_cast<std::int64_t>(kAlignedReadSize) + 1);
      // pieces is rounded up: 1048576 bytes give 1048575 / 1048576 + 1 = 1 and 1048577 bytes give
      // 2, while a large volume is held to 16 buffers.
      for (std::size_t i = 0; i < std::min(pieces, kReadAheadPieces); ++i) {
        free_.send(std::make_unique_for_overwrite<char[]>(kAlignedReadSize));
      }
      task_ = std::jthread([this] { readAhead(); });
    }
    // The channel has room for every buffer, so this never waits.
    if (cur_.buf) free_.send(std::move(cur_.buf));
    auto next = full_.recv();
    if (!next) {
      done_ = true;
      return std::size_t{0};
    }
    if (next->err) {
      // Kept so that later Reads return the same error without waiting on the channel again.
      err_ = std::move(next->err);
      return util::Fail(*err_);
    }
    cur_ = std::move(*next);
    start_ = 0;
  }
  // A Read stays within one piece: with 100 bytes left, a request for 4096 returns 100.
  const std::size_t k = std::min(n, cur_.len - start_);
  std::memcpy(buf, cur_.buf.get() + start_, k);
  start_ += k;
  return k;
}

void alignedReader::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The thread may be waiting for an empty buffer or for room in full_; closing both channels ends
  // either wait, without which the join could hang.
  free_.close();
  full_.close();
  if (task_.joinable()) task_.join();
}

Volume::Volume(int fd, std::int64_t size, std::string path)
    : fd_(fd), size_(size), r_(fd, size, std::move(path)) {}

Volume::~Volume() { (void)Close(); }

util::Status Volume::Close() {
  r_.Stop();  // the read-ahead must be done with the file before it is closed
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Cleared before the result is checked, so a second Close, or the destructor's, cannot close a
  // number that has since been given to another file.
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
  // Stops at the last letter of kUnits. 1048576 enters as 1024 with K and leaves as 1 with M,
  // printed "1.00 MiB".
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.2f} {}iB", v, kUnits[u]);
}

}  // namespace baremetal
