/*
 * Checks each scanner the CPU supports against fingerprints computed one byte at a time. Those
 * fingerprints are first sampled against a direct computation, then turned, for each mask, into a
 * table of the next qualifying position. FindCut must agree with that table over ranges of varied
 * starts and lengths.
 */
#include "chunker/rabin/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference_chunker.h"
#include "test_streams.h"

namespace {

using chunker::rabin::Pol;
using chunker::rabin::Scanner;

constexpr std::uint64_t kPol = 0x3DF305DFB2A805;

// Every scanner finds the first window whose fingerprint, masked, is zero, as a direct computation
// of each window's fingerprint says. Zero runs give windows that qualify under any mask.
TEST(Scanner, EveryImplementationFindsTheFirstQualifyingWindow) {
  std::string data = chunktest::RandomBytes(200000, 77);
  chunktest::SplitMix64 g(78);
  for (int i = 0; i < 12; ++i) {
    const std::size_t at = 16 + g.Next() % (data.size() - 64);
    // 24 zeros hold nine whole 16-byte windows with fingerprint 0; the replacement can also
    // lengthen the data, which the resize below trims.
    data.replace(at, 16 + g.Next() % 8, std::string(24, '\0'));
  }
  data.resize(200000);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto* tables = chunker::rabin::TablesFor(Pol(kPol));
  ASSERT_NE(tables, nullptr);

  const auto fps = reference::Chunker(kPol, 1, 1, 1).Fingerprints(data);
  for (std::size_t i = 15; i < data.size(); i += 997) {
    ASSERT_EQ(fps[i], reference::WindowFingerprint(kPol, bytes + i - 15)) << i;
  }

  const std::uint64_t masks[] = {0, 1, 0xFF, 0x1FF, 0xFFF, (1 << 23) - 1, 0x5A5A00, (1ull << 53) - 1, ~0ull};
  for (std::uint64_t mask : masks) {
    // next[i]: the first byte at or after i (i >= 15) whose window qualifies.
    std::vector<std::size_t> next(data.size() + 1, SIZE_MAX);
    // Filled from the end so that next[i + 1] is ready; SIZE_MAX means no window qualifies from i
    // on.
    for (std::size_t i = data.size(); i-- > 15;) next[i] = (fps[i] & mask) == 0 ? i : next[i + 1];
    struct Range {
      std::size_t start, len;
    };
    std::vector<Range> ranges;
    // A window reaches back 15 bytes, so a start needs at least that many before it.
    for (std::size_t start : {16, 17, 47, 1000, 4093}) {
      for (std::size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 129, 2047, 2048, 5000, 70001}) {
        ranges.push_back({start, len});
      }
      ranges.push_back({start, data.size() - start});
    }
    for (auto impl : {Scanner::Impl::kPortable, Scanner::Impl::kAvx2Gfni, Scanner::Impl::kAvx512Gfni,
                      Scanner::Impl::kAvx512Bw}) {
      if (!Scanner::Supported(impl)) continue;
      Scanner s(*tables, mask, impl);
      for (const auto& r : ranges) {
        // An offset from start, or len when there is no cut: with next[16] at 50, len 33 gives 33
        // and len 63 gives 34.
        const std::size_t want = std::min(r.len, next[r.start] - r.start);
        ASSERT_EQ(s.FindCut(bytes + r.start, r.len), want)
            << "mask " << std::hex << mask << std::dec << " impl " << static_cast<int>(impl) << " start "
            << r.start << " len " << r.len;
      }
    }
  }
}

}  // namespace
