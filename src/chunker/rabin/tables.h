// Lookup tables of a polynomial for the rolling fingerprint over a 16-byte window.
#pragma once

#include <array>
#include <cstdint>

#include "chunker/rabin/polynomials.h"

namespace chunker::rabin {

inline constexpr int kWindowSize = 16;

struct Tables {
  // out[v] = v·x^120 mod pol: the contribution of a byte that leaves the window.
  std::array<Pol, 256> out;
  // mod[v] = (v·x^k mod pol) | v·x^k, k = deg(pol): reduction by the byte shifted out at the top.
  std::array<Pol, 256> mod;
  int shift = 0;  // deg(pol) - 8

  // Derived forms for the scanners.
  // out128[v] = v·x^128 mod pol: a leaving byte accounted after the shift instead of before it.
  std::array<std::uint64_t, 256> out128;
  // bit_terms[j][b] = x^(8j+b) mod pol: bit b of the byte j places back from the newest one.
  std::array<std::array<std::uint64_t, 8>, kWindowSize> bit_terms;
};

// The tables of pol, built on first use under a process-wide lock, kept for the life of the process
// and never changed afterwards. nullptr when deg(pol) is outside 8..56, where a 64-bit rolling
// window cannot work (the zero polynomial among them).
const Tables* TablesFor(Pol pol);

// Fingerprint of the window w[0..15] (w[15] newest): the value the rolling digest holds once these
// 16 bytes have slid through the window, whatever it held before.
inline std::uint64_t WindowFingerprint(const Tables& t, const std::uint8_t* w) {
  std::uint64_t d = 0;
  for (int i = 0; i < kWindowSize; ++i) d = ((d << 8) | w[i]) ^ t.mod[d >> t.shift].value();
  return d;
}

}  // namespace chunker::rabin
