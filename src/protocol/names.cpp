#include "protocol/names.h"

namespace protocol {

namespace {

constexpr unsigned kMappedBase = 0x10FF00;

void AppendMapped(std::string& out, unsigned char byte) {
  const unsigned cp = kMappedBase + byte;
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The code point of the valid 4-byte sequence at s[i].
unsigned CodePoint4(std::string_view s, std::size_t i) {
  return ((static_cast<unsigned char>(s[i]) & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

bool InMappedRange(unsigned cp) { return cp >= kMappedBase + 0x80 && cp <= kMappedBase + 0xFF; }

}  // namespace

std::size_t ValidUtf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte (no overlongs, no surrogates)
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string EncodeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = ValidUtf8Length(s, i);
    if (n == 4 && InMappedRange(CodePoint4(s, i))) n = 0;  // would read back as mapped bytes
    if (n == 0) {
      // Only the first byte is taken: what follows may start a valid sequence.
      AppendMapped(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string DecodeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = ValidUtf8Length(s, i);
    if (n == 4 && InMappedRange(CodePoint4(s, i))) {
      out += static_cast<char>(CodePoint4(s, i) - kMappedBase);
      i += 4;
      continue;
    }
    if (n == 0) n = 1;  // not UTF-8 (not from EncodeName): kept as it is
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace protocol
