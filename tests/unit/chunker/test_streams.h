// Deterministic test input and an in-memory reader with chosen read sizes and failures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"

namespace chunktest {

// SplitMix64: a seeded generator with a fixed output forever, so fixed vectors stay valid.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t s_;
};

// n bytes from SplitMix64(seed).
std::string RandomBytes(std::size_t n, std::uint64_t seed);

// Words from a small vocabulary: compressible the way logs and documents are.
std::string TextLike(std::size_t n, std::uint64_t seed);

// Reads a string in pieces of at most `piece` bytes; fails with `error` once `fail_at` bytes were
// delivered (never, by default).
class MemReader final : public util::Reader {
 public:
  explicit MemReader(std::string_view data, std::size_t piece = SIZE_MAX, std::size_t fail_at = SIZE_MAX,
                     std::string error = "")
      : data_(data), piece_(piece), fail_at_(fail_at), error_(std::move(error)) {}

  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= fail_at_) return util::Fail(error_);
    std::size_t k = std::min({n, piece_, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t piece_, fail_at_;
  std::string error_;
  std::size_t pos_ = 0;
};

}  // namespace chunktest
