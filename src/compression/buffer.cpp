/*
 * Hands out heap blocks rounded up to whole pages, so a buffer may be larger than asked for.
 * Growing builds a bigger buffer, copies the kept prefix and move-assigns it over the old one,
 * whose block is freed then: pointers taken earlier die with it. The writer appends through that
 * growth and tracks its own fill level.
 */
#include "compression/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace compression {

namespace {
constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kPage = 4096;
}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) {
  if (size == 0) return;
  if (size < kHugePage) {
    // Page-aligned: uncached file reads go straight into it.
    size = (size + kPage - 1) / kPage * kPage;
    p_ = static_cast<char*>(std::aligned_alloc(kPage, size));
  } else {
    // aligned_alloc wants a multiple of the alignment: 3 MiB becomes 4 MiB.
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    p_ = static_cast<char*>(std::aligned_alloc(kHugePage, rounded));
#ifdef MADV_HUGEPAGE
    if (p_ != nullptr) madvise(p_, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
    size = rounded;
  }
  if (p_ == nullptr) throw std::bad_alloc();
  size_ = size;
}

LargeBuffer::~LargeBuffer() { std::free(p_); }

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void LargeBuffer::Grow(std::size_t size, std::size_t keep) {
  if (size <= size_) return;
  // At least doubling keeps repeated appends cheap: 4096 bytes asked to hold 4097 become 8192.
  LargeBuffer bigger(std::max(size, size_ * 2));
  if (keep > 0) std::memcpy(bigger.p_, p_, std::min(keep, size_));
  *this = std::move(bigger);
}

util::Status BufferWriter::Write(const char* p, std::size_t n) {
  buf_.Grow(size_ + n, size_);
  std::memcpy(buf_.data() + size_, p, n);
  size_ += n;
  return {};
}

}  // namespace compression
