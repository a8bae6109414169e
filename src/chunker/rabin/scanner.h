// Finds where chunks may end: the bytes at which the fingerprint of the 16-byte window ending there,
// ANDed with the cut mask, is zero.
//
// The fingerprint of a window depends on its 16 bytes only, and it is linear over GF(2) in them, so
// it need not be rolled byte after byte: the portable scanner rolls eight stretches of the input at
// once (independent chains hide the table lookups' latency); on CPUs with GFNI the masked bits of
// the fingerprints of 32 or 64 consecutive windows are computed at once, each bit plane a sum of
// 8x8 bit-matrix products of the window's bytes (vgf2p8affineqb); on CPUs with AVX-512BW but no GFNI,
// a byte plane of 64 consecutive fingerprints is computed with byte shuffles (each window byte's
// share looked up by nibble, as the map is linear); a second plane only for the rare blocks where
// the first, masked, is zero somewhere, and a whole fingerprint only where both are. All scanners give the
// same answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunker/rabin/tables.h"

namespace chunker::rabin {

class Scanner {
 public:
  enum class Impl { kPortable, kAvx2Gfni, kAvx512Gfni, kAvx512Bw };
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
  // The two byte planes with the most mask bits: for each window byte that reaches a plane, its
  // share of the plane (mask applied) for the byte's low nibble and for its high nibble.
  struct NibblePlan {
    int taps[2] = {};
    std::uint8_t age[2][kWindowSize] = {};
    // The 16 entries repeated four times: one load fills a 64-byte register.
    alignas(64) std::uint8_t lo[2][kWindowSize][64] = {};
    alignas(64) std::uint8_t hi[2][kWindowSize][64] = {};
  };

 private:
  const Tables* t_ = nullptr;
  std::uint64_t mask_ = 0;
  Impl impl_ = Impl::kPortable;
  Plan plan_;
  NibblePlan nibbles_;
};

}  // namespace chunker::rabin
