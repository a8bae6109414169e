// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "util/io.h"

namespace fuzz {

// Hands the input out in pieces of a size picked by the input itself, so that readers meet
// short reads at every offset.
class PieceReader final : public util::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece)
      : data_(data), piece_(std::max<std::size_t>(piece, 1)) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Keeps the local log quiet: the parsers log what they refuse.
inline void QuietLogs() { logging::SetLevel(logging::Level::Panic); }

// Fails the run (libFuzzer reports it as a crash) when a property does not hold.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace fuzz
