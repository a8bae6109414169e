// Finds where chunks may end: the bytes at which the fingerprint of the 16-byte window ending there,
// ANDed with the cut mask, is zero.
//
// The fingerprint of a window depends on its 16 bytes only, and it is linear over GF(2) in them, so
// it need not be rolled byte after byte: the portable scanner rolls eight stretches of the input at
// once (independent chains hide the table lookups' latency); on CPUs with GFNI the masked bits of
// the fingerprints of 32 or 64 consecutive windows are computed at once, each bit plane a sum of
// 8x8 bit-matrix products of the window's bytes (vgf2p8affineqb). All scanners give the same answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunker/rabin/tables.h"

namespace chunker::rabin {

class Scanner {
 public:
  enum class Impl { kPortable, kAvx2Gfni, kAvx512Gfni };
  // The fastest scanner this CPU runs.
  static Impl Best();
  static bool Supported(Impl impl);

  Scanner() = default;
  // impl must be supported.
  Scanner(const Tables& t, std::uint64_t mask, Impl impl = Best());

  // Index of the first byte of p[0..n) at which the window fingerprint has no bit of the mask set;
  // n when there is none. p[-16..-1] must be readable: they are the window before p[0].
  std::size_t FindCut(const std::uint8_t* p, std::size_t n) const;

  Impl impl() const { return impl_; }

  // Byte planes of the fingerprint that hold mask bits, and the 8x8 bit matrices that map each
  // window byte (by age) onto them. Rows of bits outside the mask are zero.
  struct Plan {
    int planes = 0;
    int taps = 0;
    std::uint8_t age[kWindowSize] = {};
    std::uint64_t matrix[kWindowSize][7] = {};
  };

 private:
  const Tables* t_ = nullptr;
  std::uint64_t mask_ = 0;
  Impl impl_ = Impl::kPortable;
  Plan plan_;
};

}  // namespace chunker::rabin
