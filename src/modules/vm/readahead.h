// Keeps the page cache of a disk's host file ahead of a sequential reader of its export. qemu-nbd
// answers one request at a time and reads each from the disk only when it is asked, so the disk
// idles while an answer crosses the socket; advising the kernel of the bytes to come keeps the disk
// busy in that time, and qemu-nbd finds them in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace modules::vm {

// Chosen on a cold 2 GiB raw disk read in 4 MiB requests (bench/vm.sh).
inline constexpr std::uint64_t kReadAheadBytes = 64ULL << 20;
inline constexpr std::uint64_t kReadAheadStep = 4ULL << 20;
// The kernel reads at most the device's read-ahead size per advice (128 KiB by default), the
// rest of a larger one is dropped; so a step is advised in pieces of that size.
inline constexpr std::uint64_t kAdvisePiece = 128ULL << 10;

// The ranges to advise for a reader that only moves forward: the window [offset, offset + ahead),
// cut at the end of the file, advised in whole steps (the last one may end short at the end of
// the file), each byte once, never what the reader has already passed.
class ReadAheadWindow {
 public:
  ReadAheadWindow(std::uint64_t size, std::uint64_t ahead, std::uint64_t step);
  // The next range [first, second) for a reader at `offset`; none while the window is covered or
  // a whole step does not fit in it yet.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> Next(std::uint64_t offset);
  // Everything up to the end of the file has been handed out.
  bool Done() const { return advised_ >= size_; }

 private:
  std::uint64_t size_, ahead_, step_;
  std::uint64_t advised_ = 0;  // end of what was handed out
};

// False for images whose first bytes are the header of a format other than raw (qcow2, VMDK, ...):
// their export offsets are not file offsets, and advising by them would read the wrong bytes.
bool LinearImage(std::string_view head);

// A task of its own that advises the window ahead of the offset given by Advance, until Stop.
class ReadAhead {
 public:
  struct Sizes {
    std::uint64_t ahead = kReadAheadBytes;
    std::uint64_t step = kReadAheadStep;
    std::uint64_t piece = kAdvisePiece;
  };
  // Advises `len` bytes (at most one piece) at `offset`; false ends the task.
  using Advise = std::function<bool(std::uint64_t offset, std::uint64_t len)>;

  // Opens the host path read-only and starts advising it, up to the smaller of `size` and the
  // host file's own size. Returns none (logged at debug level) when the path cannot be opened or
  // is not a raw image: the stream is then read without read-ahead.
  static std::unique_ptr<ReadAhead> Start(const std::string& host_path, std::uint64_t size, Sizes sizes);
  static std::unique_ptr<ReadAhead> Start(const std::string& host_path, std::uint64_t size) {
    return Start(host_path, size, Sizes{});
  }
  // Starts advising through `advise` (which must stay valid until Stop).
  ReadAhead(std::uint64_t size, Sizes sizes, Advise advise, int fd = -1);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The reader's offset: the next byte it will ask for.
  void Advance(std::uint64_t offset);
  // Ends the task (waits at most for the piece being advised) and closes the host file; later
  // Advances do nothing. Idempotent.
  void Stop();

 private:
  void run(std::uint64_t piece);

  ReadAheadWindow window_;
  Advise advise_;
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t offset_ = 0;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread task_;
};

}  // namespace modules::vm
