#include "chunker/rabin/scanner.h"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace chunker::rabin {

namespace {

// Keeps the compiler from folding x into a longer chain of dependent operations.
#define VEXO_OPAQUE(x) __asm__("" : "+r"(x))

// The digest of the window before p[0], rolled forward one byte at a time. A byte leaving the
// window is accounted after the shift (out128) so that it stays off the dependency chain.
std::size_t FindSerial(const Tables& t, std::uint64_t mask, const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* old = p - kWindowSize;
  std::uint64_t d = WindowFingerprint(t, old);
  for (std::size_t i = 0; i < n; ++i) {
    d = (d << 8) ^ t.mod[d >> t.shift].value() ^ t.out128[old[i]] ^ p[i];
    if ((d & mask) == 0) return i;
  }
  return n;
}

// Eight stretches rolled side by side: one chain is bound by the latency of its table lookup,
// eight fill the machine.
constexpr int kLanes = 8;
constexpr std::size_t kMinLane = 256;

std::size_t FindPortable(const Tables& t, std::uint64_t mask, const std::uint8_t* p, std::size_t n) {
  if (n < kLanes * kMinLane) return FindSerial(t, mask, p, n);
  const std::size_t len = n / kLanes;
  const std::uint8_t* q[kLanes];
  std::uint64_t d[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    q[k] = p + k * len;
    d[k] = WindowFingerprint(t, q[k] - kWindowSize);
  }
  const int shift = t.shift;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint64_t e[kLanes];
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; ++k) {
      e[k] = t.out128[(q[k] - kWindowSize)[i]] ^ q[k][i];
      VEXO_OPAQUE(e[k]);
    }
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; ++k) {
      std::uint64_t x = (d[k] << 8) ^ e[k];
      VEXO_OPAQUE(x);
      d[k] = x ^ t.mod[d[k] >> shift].value();
    }
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; ++k) {
      if ((d[k] & mask) != 0) [[likely]]
        continue;
      // First cut of lane k is at i; an earlier lane may still cut after its own i.
      for (int j = 0; j < k; ++j) {
        const std::size_t rest = len - i - 1;
        const std::size_t r = FindPortable(t, mask, q[j] + i + 1, rest);
        if (r < rest) return j * len + i + 1 + r;
      }
      return k * len + i;
    }
  }
  const std::size_t done = kLanes * len;
  return done + FindSerial(t, mask, p + done, n - done);
}

#if defined(__x86_64__)

// Keeps a broadcast matrix in a register. Folded into vgf2p8affineqb as a broadcast memory
// operand ({1to8}), clang 16 encodes its displacement unscaled while the CPU scales it by 8: the
// instruction reads another matrix and the scan reports false cuts.
#define VEXO_IN_REGISTER(v) __asm__("" : "+v"(v))

// Whole blocks only; returns the index of the first cut or the number of bytes covered.
template <int NP>
__attribute__((target("avx512f,avx512bw,gfni"))) std::size_t FindAvx512(const Scanner::Plan& pl,
                                                                        const std::uint8_t* p,
                                                                        std::size_t n) {
  const std::size_t whole = n & ~std::size_t{63};
  for (std::size_t i = 0; i < whole; i += 64) {
    __m512i acc[NP];
#pragma GCC unroll 7
    for (int q = 0; q < NP; ++q) acc[q] = _mm512_setzero_si512();
    for (int t = 0; t < pl.taps; ++t) {
      const __m512i x = _mm512_loadu_si512(p + i - pl.age[t]);
#pragma GCC unroll 7
      for (int q = 0; q < NP; ++q) {
        __m512i m = _mm512_set1_epi64(static_cast<long long>(pl.matrix[t][q]));
        VEXO_IN_REGISTER(m);
        acc[q] = _mm512_xor_si512(acc[q], _mm512_gf2p8affine_epi64_epi8(x, m, 0));
      }
    }
    __m512i any = acc[0];
#pragma GCC unroll 7
    for (int q = 1; q < NP; ++q) any = _mm512_or_si512(any, acc[q]);
    const __mmask64 zero = _mm512_testn_epi8_mask(any, any);
    if (zero != 0) [[unlikely]]
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<std::uint64_t>(zero)));
  }
  return whole;
}

template <int NP>
__attribute__((target("avx2,gfni"))) std::size_t FindAvx2(const Scanner::Plan& pl, const std::uint8_t* p,
                                                          std::size_t n) {
  const std::size_t whole = n & ~std::size_t{31};
  for (std::size_t i = 0; i < whole; i += 32) {
    __m256i acc[NP];
#pragma GCC unroll 7
    for (int q = 0; q < NP; ++q) acc[q] = _mm256_setzero_si256();
    for (int t = 0; t < pl.taps; ++t) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - pl.age[t]));
#pragma GCC unroll 7
      for (int q = 0; q < NP; ++q) {
        __m256i m = _mm256_set1_epi64x(static_cast<long long>(pl.matrix[t][q]));
        VEXO_IN_REGISTER(m);
        acc[q] = _mm256_xor_si256(acc[q], _mm256_gf2p8affine_epi64_epi8(x, m, 0));
      }
    }
    __m256i any = acc[0];
#pragma GCC unroll 7
    for (int q = 1; q < NP; ++q) any = _mm256_or_si256(any, acc[q]);
    const auto zero =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, _mm256_setzero_si256())));
    if (zero != 0) [[unlikely]]
      return i + static_cast<std::size_t>(std::countr_zero(zero));
  }
  return whole;
}

// Plane q (masked) of the fingerprints of the 64 windows ending at p[0..63].
__attribute__((target("avx512f,avx512bw"))) inline __m512i NibblePlane(const Scanner::NibblePlan& np, int q,
                                                                       const std::uint8_t* p) {
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  __m512i acc = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int k = 0; k < np.taps[q]; ++k) {
    const __m512i x = _mm512_loadu_si512(p - np.age[q][k]);
    const __m512i lo = _mm512_and_si512(x, low4);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), low4);
    const __m512i tl = _mm512_load_si512(np.lo[q][k]);
    const __m512i th = _mm512_load_si512(np.hi[q][k]);
    acc = _mm512_ternarylogic_epi64(acc, _mm512_shuffle_epi8(tl, lo), _mm512_shuffle_epi8(th, hi), 0x96);
  }
  return acc;
}

// Whole blocks only; returns the index of the first cut or the number of bytes covered.
__attribute__((target("avx512f,avx512bw"))) std::size_t FindAvx512Bw(const Scanner::NibblePlan& np,
                                                                     const Tables& t, std::uint64_t mask,
                                                                     const std::uint8_t* p, std::size_t n) {
  const std::size_t whole = n & ~std::size_t{63};
  for (std::size_t i = 0; i < whole; i += 64) {
    const __m512i a = NibblePlane(np, 0, p + i);
    std::uint64_t cand = _mm512_testn_epi8_mask(a, a);
    if (cand == 0) [[likely]]
      continue;
    const __m512i b = NibblePlane(np, 1, p + i);
    for (cand &= _mm512_testn_epi8_mask(b, b); cand != 0; cand &= cand - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(cand));
      if ((WindowFingerprint(t, p + at - (kWindowSize - 1)) & mask) == 0) return at;
    }
  }
  return whole;
}

using BlockFn = std::size_t (*)(const Scanner::Plan&, const std::uint8_t*, std::size_t);

template <template <int> class Pick>
BlockFn ForPlanes(int planes) {
  switch (planes) {
    case 1:
      return Pick<1>::fn;
    case 2:
      return Pick<2>::fn;
    case 3:
      return Pick<3>::fn;
    case 4:
      return Pick<4>::fn;
    case 5:
      return Pick<5>::fn;
    case 6:
      return Pick<6>::fn;
    default:
      return Pick<7>::fn;
  }
}
template <int NP>
struct PickAvx512 {
  static constexpr BlockFn fn = FindAvx512<NP>;
};
template <int NP>
struct PickAvx2 {
  static constexpr BlockFn fn = FindAvx2<NP>;
};

#endif

}  // namespace

Scanner::Impl Scanner::Best() {
  static const Impl best = [] {
    if (Supported(Impl::kAvx512Gfni)) return Impl::kAvx512Gfni;
    if (Supported(Impl::kAvx2Gfni)) return Impl::kAvx2Gfni;
    if (Supported(Impl::kAvx512Bw)) return Impl::kAvx512Bw;
    return Impl::kPortable;
  }();
  return best;
}

bool Scanner::Supported(Impl impl) {
  switch (impl) {
    case Impl::kPortable:
      return true;
#if defined(__x86_64__)
    case Impl::kAvx2Gfni:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
    case Impl::kAvx512Gfni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("gfni");
    case Impl::kAvx512Bw:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    default:
      return false;
#endif
  }
  return false;
}

Scanner::Scanner(const Tables& t, std::uint64_t mask, Impl impl) : t_(&t), impl_(impl) {
  const int k = t.shift + 8;
  // The fingerprint has k bits; mask bits above them never see a one.
  mask_ = mask & ((std::uint64_t{1} << k) - 1);
  plan_.planes = (std::bit_width(mask_) + 7) / 8;
  for (int j = 0; j < kWindowSize; ++j) {
    std::uint64_t m[7] = {};
    bool used = false;
    for (int q = 0; q < plan_.planes; ++q) {
      for (int i = 0; i < 8; ++i) {
        const int bit = 8 * q + i;
        if (((mask_ >> bit) & 1) == 0) continue;
        std::uint64_t row = 0;
        for (int b = 0; b < 8; ++b) row |= ((t.bit_terms[j][b] >> bit) & 1) << b;
        m[q] |= row << (8 * (7 - i));  // output bit i takes its row from byte 7 - i
      }
      used = used || m[q] != 0;
    }
    if (!used) continue;
    plan_.age[plan_.taps] = static_cast<std::uint8_t>(j);
    for (int q = 0; q < 7; ++q) plan_.matrix[plan_.taps][q] = m[q];
    ++plan_.taps;
  }

  // The two planes with the most mask bits (a plane without any filters nothing but costs nothing
  // wrong: its windows all go on to the next check).
  int planes[2] = {0, 1};
  auto bits = [&](int q) { return std::popcount((mask_ >> (8 * q)) & 0xFF); };
  for (int q = 0; q < 7; ++q) {
    if (bits(q) > bits(planes[0])) {
      planes[1] = planes[0];
      planes[0] = q;
    } else if (q != planes[0] && bits(q) > bits(planes[1])) {
      planes[1] = q;
    }
  }
  for (int pi = 0; pi < 2; ++pi) {
    NibblePlan& np = nibbles_;
    const int q = planes[pi];
    auto share = [&](int j, unsigned v) {
      std::uint64_t fp = 0;
      for (int b = 0; b < 8; ++b) {
        if ((v >> b) & 1) fp ^= t.bit_terms[j][b];
      }
      return static_cast<std::uint8_t>(((fp & mask_) >> (8 * q)) & 0xFF);
    };
    for (int j = 0; j < kWindowSize; ++j) {
      const int k = np.taps[pi];
      bool used = false;
      for (unsigned v = 0; v < 64; ++v) {
        np.lo[pi][k][v] = share(j, v % 16);
        np.hi[pi][k][v] = share(j, (v % 16) << 4);
        used = used || np.lo[pi][k][v] != 0 || np.hi[pi][k][v] != 0;
      }
      if (!used) continue;
      np.age[pi][k] = static_cast<std::uint8_t>(j);
      ++np.taps[pi];
    }
  }
}

std::size_t Scanner::FindCut(const std::uint8_t* p, std::size_t n) const {
  if (n == 0 || mask_ == 0) return 0;  // with no mask bit every window qualifies
#if defined(__x86_64__)
  if (impl_ == Impl::kAvx512Bw) {
    const std::size_t r = FindAvx512Bw(nibbles_, *t_, mask_, p, n);
    const std::size_t whole = n & ~std::size_t{63};
    if (r < whole) return r;
    return whole + FindSerial(*t_, mask_, p + whole, n - whole);
  }
  if (impl_ != Impl::kPortable) {
    BlockFn fn =
        impl_ == Impl::kAvx512Gfni ? ForPlanes<PickAvx512>(plan_.planes) : ForPlanes<PickAvx2>(plan_.planes);
    const std::size_t r = fn(plan_, p, n);
    const std::size_t whole = impl_ == Impl::kAvx512Gfni ? (n & ~std::size_t{63}) : (n & ~std::size_t{31});
    if (r < whole) return r;
    return whole + FindSerial(*t_, mask_, p + whole, n - whole);
  }
#endif
  return FindPortable(*t_, mask_, p, n);
}

}  // namespace chunker::rabin
