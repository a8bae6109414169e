// A whole volume (block device or image file) opened for reading from its first byte to its last,
// in large aligned pieces, whatever sizes the reader asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/io.h"

namespace baremetal {

inline constexpr std::size_t kAlignedReadSize = 1048576;

// Reads a file by position in 1 MiB pieces at multiples of 1 MiB, up to a size fixed when it was
// opened. A volume that ends before that size (it shrank while it was read) is an error, never a
// short stream: an image cut short must not be recorded as the volume.
class alignedReader final : public util::Reader {
 public:
  alignedReader(int fd, std::int64_t size, std::string path);
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int ra_;
  std::int64_t size_;
  std::string path_;
  std::int64_t off_ = 0;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0, end_ = 0;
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
