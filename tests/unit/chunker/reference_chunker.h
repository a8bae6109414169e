// A deliberately plain chunker for checking the real one: its own polynomial arithmetic, the window
// as an array, one byte at a time, exactly the steps of the algorithm, and a one-shot SHA-1 of each
// chunk. Slow, and simple enough to check by reading (reference_chunker.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

int Deg(std::uint64_t p);
std::uint64_t Mod(std::uint64_t a, std::uint64_t b);
// Low 64 bits of the carry-less product.
std::uint64_t Mul(std::uint64_t a, std::uint64_t b);
std::string Sha1Hex(std::string_view data);
// Fingerprint of the 16 bytes w[0..15] as a polynomial (w[0] highest) reduced modulo pol.
std::uint64_t WindowFingerprint(std::uint64_t pol, const std::uint8_t* w);

struct Chunk {
  std::uint64_t start, length, cut;
  std::string sha1;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

class Chunker {
 public:
  Chunker(std::uint64_t pol, std::uint64_t avg, std::uint64_t min, std::uint64_t max);

  std::uint64_t out(int v) const { return out_[v]; }
  std::uint64_t mod(int v) const { return mod_[v]; }

  std::vector<Chunk> Run(std::string_view data);

  // The digest after each byte of data slid through a window that starts empty (no reset byte):
  // from index 15 on, the fingerprint of the 16 bytes ending there.
  std::vector<std::uint64_t> Fingerprints(std::string_view data);

 private:
  void Reset(std::uint64_t pos);
  void Slide(std::uint8_t b);

  int k_;
  std::uint64_t min_, max_, mask_;
  std::array<std::uint64_t, 256> out_{}, mod_{};
  std::array<std::uint8_t, 16> window_{};
  int wpos_ = 0;
  std::uint64_t digest_ = 0, start_ = 0, count_ = 0, pre_ = 0;
};

}  // namespace reference
