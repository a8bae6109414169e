/*
 * Cuts a byte stream into chunks by a rolling fingerprint over a 16-byte window, with polynomials
 * over GF(2) held as the bits of an integer. The constructor uses the slow Mod to fill two tables,
 * and Slide needs only those per byte. Run resets the window after each cut, so earlier chunks
 * don't influence later fingerprints.
 */
#include "reference_chunker.h"

#include <openssl/sha.h>

namespace reference {

int Deg(std::uint64_t p) {
  int d = -1;
  for (int i = 0; i < 64; ++i) {
    if ((p >> i) & 1) d = i;
  }
  return d;
}

// b must not be zero, or the loop never ends. 0b101 modulo 0b11 becomes 0b011, then 0.
std::uint64_t Mod(std::uint64_t a, std::uint64_t b) {
  while (Deg(a) >= Deg(b)) a ^= b << (Deg(a) - Deg(b));
  return a;
}

std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) {
    if ((b >> i) & 1) r ^= a << i;
  }
  return r;
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : md) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::uint64_t WindowFingerprint(std::uint64_t pol, const std::uint8_t* w) {
  std::uint64_t d = 0;
  for (int i = 0; i < 16; ++i) d = Mod((d << 8) | w[i], pol);
  return d;
}

Chunker::Chunker(std::uint64_t pol, std::uint64_t avg, std::uint64_t min, std::uint64_t max)
    : k_(Deg(pol)), min_(min), max_(max) {
  // out[v]: v shifted through the other 15 window places; mod[v]: the reduction of the top byte.
  for (std::uint64_t v = 0; v < 256; ++v) {
    std::uint64_t h = Mod(v, pol);
    for (int i = 0; i < 15; ++i) h = Mod(h << 8, pol);
    out_[v] = h;
    mod_[v] = Mod(v << k_, pol) | (v << k_);
  }
  std::uint64_t pow2 = 0;  // the largest power of two not above avg
  // An avg of 3 gives mask 1; m != 0 ends the loop once the shift overflows.
  for (std::uint64_t m = 1; m != 0 && m <= avg; m <<= 1) pow2 = m;
  mask_ = pow2 == 0 ? 0 : pow2 - 1;
}

std::vector<Chunk> Chunker::Run(std::string_view data) {
  std::vector<Chunk> chunks;
  Reset(0);
  for (std::uint64_t pos = 0; pos < data.size(); ++pos) {
    ++count_;
    if (pre_ > 0) {  // not fingerprinted
      --pre_;
      continue;
    }
    Slide(static_cast<std::uint8_t>(data[pos]));
    // The minimum is tested first, so min 4096 with max 100 cuts at exactly 4096 bytes.
    if (count_ >= min_ && ((digest_ & mask_) == 0 || count_ >= max_)) {
      chunks.push_back({start_, count_, digest_, Sha1Hex(data.substr(start_, count_))});
      Reset(pos + 1);
    }
  }
  if (count_ > 0) chunks.push_back({start_, count_, digest_, Sha1Hex(data.substr(start_, count_))});
  return chunks;
}

std::vector<std::uint64_t> Chunker::Fingerprints(std::string_view data) {
  window_.fill(0);
  wpos_ = 0;
  digest_ = 0;
  std::vector<std::uint64_t> fps(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    Slide(static_cast<std::uint8_t>(data[i]));
    fps[i] = digest_;
  }
  return fps;
}

void Chunker::Reset(std::uint64_t pos) {
  window_.fill(0);
  wpos_ = 0;
  digest_ = 0;
  // Sixteen data bytes push this 1 out again, so with minimums of 16 or more it never affects a
  // cut.
  Slide(1);
  start_ = pos;
  count_ = 0;
  // Minimums under 16 bytes fingerprint every byte.
  pre_ = min_ >= 16 ? min_ - 16 : 0;
}

void Chunker::Slide(std::uint8_t b) {
  std::uint8_t o = window_[wpos_];
  window_[wpos_] = b;
  digest_ ^= out_[o];
  wpos_ = (wpos_ + 1) % 16;
  // The digest stays below degree k_, so the shift moves its top byte to bit k_ and up; mod_[i]
  // clears those bits and adds their remainder.
  std::uint64_t i = digest_ >> (k_ - 8);
  digest_ = ((digest_ << 8) | b) ^ mod_[i];
}

}  // namespace reference
