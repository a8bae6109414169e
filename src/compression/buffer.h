// A large byte buffer (megabytes) that is written soon after it is allocated.
//
// It asks for transparent huge pages: every fresh 4 KiB page costs a fault, and on some virtual
// machines a fault costs more than compressing or hashing the page. Contents are uninitialised.
#pragma once

#include <cstddef>
#include <string_view>

#include "compression/io.h"

namespace compression {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() { return p_; }
  const char* data() const { return p_; }
  std::size_t size() const { return size_; }

  // Makes the buffer at least size bytes long, keeping its first `keep` bytes.
  void Grow(std::size_t size, std::size_t keep);

 private:
  char* p_ = nullptr;
  std::size_t size_ = 0;
};

// A Writer appending to a LargeBuffer it owns; Reset empties it and keeps the memory.
class BufferWriter final : public Writer {
 public:
  util::Status Write(const char* p, std::size_t n) override;
  void Reset() { size_ = 0; }
  std::string_view view() const { return {buf_.data(), size_}; }

 private:
  LargeBuffer buf_;
  std::size_t size_ = 0;
};

}  // namespace compression
