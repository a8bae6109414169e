/*
 * Divides polynomials over GF(2) by long division, where subtraction is XOR.
 */
#include "chunker/rabin/polynomials.h"

#include "platform/log.h"

namespace chunker::rabin {

std::pair<Pol, Pol> Pol::DivMod(Pol d) const {
  if (d.v_ == 0) logging::Fatal("division by zero");
  std::uint64_t a = v_, q = 0;
  const int k = d.Deg();
  // Ends at remainder zero too, whose degree is -1.
  for (int da = Pol(a).Deg(); da >= k; da = Pol(a).Deg()) {
    const int s = da - k;
    // Clears a's top bit: 0b111 by 0b11 gives quotient 0b10, remainder 1.
    a ^= d.v_ << s;
    q |= std::uint64_t{1} << s;
  }
  return {Pol(q), Pol(a)};
}

}  // namespace chunker::rabin
