// Polynomials over GF(2) held in 64 bits: bit i is the coefficient of x^i.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

namespace chunker::rabin {

class Pol {
 public:
  constexpr Pol() = default;
  constexpr explicit Pol(std::uint64_t v) : v_(v) {}

  constexpr std::uint64_t value() const { return v_; }
  // Index of the highest set bit; -1 for the zero polynomial.
  constexpr int Deg() const { return v_ == 0 ? -1 : 63 - std::countl_zero(v_); }

  // Quotient and remainder of this polynomial divided by d. A zero dividend gives (0, 0); a zero
  // divisor is fatal ("division by zero").
  std::pair<Pol, Pol> DivMod(Pol d) const;
  Pol Mod(Pol d) const { return DivMod(d).second; }

  constexpr Pol operator^(Pol o) const { return Pol(v_ ^ o.v_); }
  constexpr Pol operator|(Pol o) const { return Pol(v_ | o.v_); }
  constexpr Pol operator<<(int s) const { return Pol(v_ << s); }
  friend constexpr bool operator==(Pol, Pol) = default;

 private:
  std::uint64_t v_ = 0;
};

}  // namespace chunker::rabin
