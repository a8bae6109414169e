/*
 * Builds the lookup tables of a polynomial by repeated shift and reduction, and shares one
 * instance per polynomial value. Each instance has its own allocation, so pointers already handed
 * out stay valid as the cache grows.
 */
#include "chunker/rabin/tables.h"

#include <map>
#include <memory>
#include <mutex>

namespace chunker::rabin {

namespace {

// Builds the tables of pol (fillTables).
std::unique_ptr<Tables> BuildTables(Pol pol) {
  auto t = std::make_unique<Tables>();
  const int k = pol.Deg();
  t->shift = k - 8;
  for (std::uint64_t v = 0; v < 256; ++v) {
    Pol h = Pol(v).Mod(pol);
    // Fifteen byte shifts give v·x^(8·15) = v·x^120. Reducing after each one keeps the degree at
    // 55 or less, so the next shift by 8 fits in 64 bits.
    for (int i = 0; i < kWindowSize - 1; ++i) h = (h << 8).Mod(pol);
    t->out[v] = h;  // v·x^120 mod pol
  }
  // XORing such an entry clears the top byte and adds its remainder in one step.
  for (std::uint64_t v = 0; v < 256; ++v) t->mod[v] = (Pol(v) << k).Mod(pol) | (Pol(v) << k);
  for (int v = 0; v < 256; ++v) t->out128[v] = (t->out[v] << 8).Mod(pol).value();
  Pol term(1);  // x^0
  for (int j = 0; j < kWindowSize; ++j) {
    for (int b = 0; b < 8; ++b) {
      t->bit_terms[j][b] = term.value();
      term = (term << 1).Mod(pol);
    }
  }
  return t;
}

}  // namespace

const Tables* TablesFor(Pol pol) {
  const int k = pol.Deg();
  if (k < 8 || k > 56) return nullptr;
  static std::mutex mu;
  static std::map<std::uint64_t, std::unique_ptr<Tables>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[pol.value()];
  if (!slot) slot = BuildTables(pol);
  return slot.get();
}

}  // namespace chunker::rabin
