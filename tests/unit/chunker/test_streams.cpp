/*
 * Builds test input from a seeded generator, so the same length and seed give the same bytes on
 * every run.
 */
#include "test_streams.h"

#include <iterator>

namespace chunktest {

std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  SplitMix64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = g.Next();
    // The last value is cut to fit: 13 bytes take 8, then 5.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string TextLike(std::size_t n, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "backup", "chunk", "server", "volume", "the", "of", "and", "snapshot", "restore", "index",
      "file",   "data",  "error",  "job",    "at",  "a",  "to",  "from",     "value",   "digest"};
  SplitMix64 g(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    const std::uint64_t r = g.Next();
    s += kWords[r % std::size(kWords)];
    s += (r >> 32) % 13 == 0 ? '\n' : ' ';
  }
  // The last word or its separator can run past n.
  s.resize(n);
  return s;
}

}  // namespace chunktest
