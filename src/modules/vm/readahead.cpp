/*
 * Advises the kernel of file ranges ahead of a sequential reader, from a thread of its own. Start
 * opens and checks the host file, and the constructor launches the thread. Advance stores the
 * reader's offset under mu_ and wakes the thread, which asks window_ for a range and advises it in
 * pieces with the lock released. Only that thread uses window_ after construction. Stop joins it
 * before closing the descriptor that the advice goes through.
 */
#include "modules/vm/readahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace modules::vm {

// A step larger than the window would never fit in it, and a step of 0 would hand out empty ranges
// forever.
ReadAheadWindow::ReadAheadWindow(std::uint64_t size, std::uint64_t ahead, std::uint64_t step)
    : size_(size), ahead_(ahead), step_(std::max<std::uint64_t>(1, std::min(step, ahead))) {}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ReadAheadWindow::Next(std::uint64_t offset) {
  // What the reader has passed is in memory already or no longer wanted.
  advised_ = std::max(advised_, std::min(offset, size_));
  const std::uint64_t from = std::min(offset, size_);
  // Compared by subtraction, because offset plus window could overflow.
  const std::uint64_t limit = size_ - from > ahead_ ? from + ahead_ : size_;
  if (advised_ >= limit) return std::nullopt;
  const std::uint64_t end = limit - advised_ > step_ ? advised_ + step_ : limit;
  // With size 100, window 64 and step 4, offset 0 yields 0-4 up to 60-64. Offset 2 moves the limit
  // to 66, only 2 more, so nothing is due; offset 4 moves it to 68 and yields 64-68.
  if (end - advised_ < step_ && end != size_) return std::nullopt;
  const std::pair<std::uint64_t, std::uint64_t> range{advised_, end};
  advised_ = end;
  return range;
}

bool LinearImage(std::string_view head) {
  // "QED\0" needs its explicit length, as a plain literal would end before the zero byte.
  static constexpr std::array<std::string_view, 8> kMagics = {
      std::string_view("QFI\xfb", 4),  // qcow, qcow2
      std::string_view("QED\0", 4),    // qed
      "KDMV",                          // VMDK sparse extent
      "COWD",                          // VMDK ESX sparse extent
      "# Disk DescriptorFile",         // VMDK descriptor
      "vhdxfile",                      // VHDX
      "conectix",                      // VHD (dynamic)
      "<<< ",                          // VDI
  };
  return std::none_of(kMagics.begin(), kMagics.end(),
                      [&](std::string_view m) { return head.starts_with(m); });
}

std::unique_ptr<ReadAhead> ReadAhead::Start(const std::string& host_path, std::uint64_t size, Sizes sizes) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logging::Debugf("read-ahead: open {}: {}", host_path, std::strerror(errno));
    return nullptr;
  }
  char head[512];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0 || !LinearImage(std::string_view(head, static_cast<std::size_t>(n)))) {
    logging::Debugf("read-ahead: {} is not read as a raw image, left out", host_path);
    ::close(fd);
    return nullptr;
  }
  // Files and block devices alike tell their size by seeking to the end.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end >= 0) size = std::min(size, static_cast<std::uint64_t>(end));
  auto advise = [fd, host_path](std::uint64_t off, std::uint64_t len) {
    const int err =
        ::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
    // posix_fadvise returns its error number and does not set errno.
    if (err != 0) logging::Debugf("read-ahead: advise {}: {}", host_path, std::strerror(err));
    return err == 0;
  };
  return std::make_unique<ReadAhead>(size, sizes, std::move(advise), fd);
}

ReadAhead::ReadAhead(std::uint64_t size, Sizes sizes, Advise advise, int fd)
    : window_(size, sizes.ahead, sizes.step), advise_(std::move(advise)), fd_(fd) {
  // A piece of 0 would keep the loop in run at the same offset.
  const std::uint64_t piece = std::max<std::uint64_t>(1, sizes.piece);
  task_ = std::thread([this, piece] { run(piece); });
}

ReadAhead::~ReadAhead() { Stop(); }

void ReadAhead::Advance(std::uint64_t offset) {
  {
    std::lock_guard lk(mu_);
    offset_ = offset;
  }
  cv_.notify_one();
}

void ReadAhead::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so the thread cannot miss it between testing its wait condition and
    // falling asleep.
    stop_ = true;
  }
  cv_.notify_one();
  if (task_.joinable()) task_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void ReadAhead::run(std::uint64_t piece) {
  std::unique_lock lk(mu_);
  while (!stop_) {
    const std::uint64_t at = offset_;
    const auto range = window_.Next(at);
    if (!range) {
      if (window_.Done()) return;
      // The lock has been held since `at` was read, so an Advance cannot slip in unseen before the
      // wait.
      cv_.wait(lk, [&] { return stop_ || offset_ != at; });
      continue;
    }
    lk.unlock();
    // stop_ is read without mu_ here, hence atomic. Testing it before each piece lets Stop
    // interrupt a step: 4 MiB in pieces of 128 KiB makes 32 chances.
    for (std::uint64_t off = range->first; off < range->second && !stop_; off += piece) {
      if (!advise_(off, std::min(piece, range->second - off))) return;
    }
    lk.lock();
  }
}

}  // namespace modules::vm
