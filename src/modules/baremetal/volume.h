// A whole volume (block device or image file) opened for reading from its first byte to its last,
// in large aligned pieces, whatever sizes the reader asks for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/chan.h"
#include "util/error.h"
#include "util/io.h"

namespace baremetal {

inline constexpr std::size_t kAlignedReadSize = 1048576;
// Pieces read ahead of the reader: the device is read while the chunker works on what came before.
inline constexpr std::size_t kReadAheadPieces = 16;

// Reads a file by position in 1 MiB pieces at multiples of 1 MiB, up to a size fixed when it was
// opened. A volume that ends before that size (it shrank while it was read) is an error, never a
// short stream: an image cut short must not be recorded as the volume.
//
// From the first Read on, a task of its own reads up to kReadAheadPieces pieces ahead, so that disk
// waits and the caller's work overlap; the caller gets the same bytes, in the same pieces, and a
// read error only once it has taken every byte before it.
class alignedReader final : public util::Reader {
 public:
  // Reads n bytes at off into buf, as pread does (tests put failures in here).
  using PositionalRead = std::function<ssize_t(void* buf, std::size_t n, std::int64_t off)>;

  alignedReader(int fd, std::int64_t size, std::string path);
  alignedReader(PositionalRead pread, std::int64_t size, std::string path);
  ~alignedReader() override { Stop(); }
  alignedReader(const alignedReader&) = delete;
  alignedReader& operator=(const alignedReader&) = delete;

  util::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Ends the read-ahead (waits for a read in progress); later Reads fail. The file may be closed
  // afterwards.
  void Stop();

 private:
  struct Piece {
    std::unique_ptr<char[]> buf;
    std::size_t len = 0;
    std::optional<util::Error> err;  // the read that ended the stream early
  };
  void readAhead();

  PositionalRead pread_;
  std::int64_t size_;
  std::string path_;
  // Filled pieces in volume order, and the empty buffers the read-ahead may fill next.
  util::Chan<Piece> full_{kReadAheadPieces};
  util::Chan<std::unique_ptr<char[]>> free_{kReadAheadPieces};
  std::jthread task_;
  bool started_ = false, stopped_ = false, done_ = false;
  std::optional<util::Error> err_;
  Piece cur_;  // the piece being handed out
  std::size_t start_ = 0;
};

class Volume final : public util::ReadCloser {
 public:
  Volume(int fd, std::int64_t size, std::string path);
  ~Volume() override;
  util::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }
  std::int64_t Size() const { return size_; }
  util::Status Close() override;

 private:
  int fd_;
  std::int64_t size_;
  alignedReader r_;
};

// Opens a volume read-only and finds its size. Shadow copies exist on Windows only.
util::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& path, bool use_shadow_copy);

// "%d B" below 1024, else "%.2f %ciB" with K, M, G, T, P, E.
std::string humanBytes(std::int64_t n);

}  // namespace baremetal
