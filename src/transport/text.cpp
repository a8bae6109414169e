/*
 * Builds the small texts that logs, errors and queries need, each function working on its
 * arguments alone with no shared state. Quoting and escaping walk the input byte by byte, and
 * quoting measures multi-byte sequences first so that it can copy them whole. Durations are cut
 * into units with integer arithmetic, which keeps every nanosecond exact.
 */
#include "transport/text.h"

#include <cctype>
#include <cstdio>

namespace transport {

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low: '/' is 0x2F and gives %2F.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // 0xC0 and 0xC1 could only start overlong forms and get 0. Bytes from 0xF5 up come out as 3 here
  // and are refused on the next line, as is a sequence cut off by the end of the text.
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// unit must be 10 to the power digits. The zero padding keeps the place value: 1050 over 1000
// leaves 50, padded to 050 and trimmed to 05, giving 1.05.
std::string Fraction(std::int64_t v, std::int64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  std::int64_t frac = v % unit;
  if (frac == 0) return out;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(frac));
  std::string f = buf;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (std::size_t n = c >= 0x80 ? Utf8Len(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      // The loop's own ++i covers the last byte of the sequence.
      i += n - 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Fraction(ns, 1000, 3) + "µs";
  if (ns < 1000000000) return sign + Fraction(ns, 1000000, 6) + "ms";
  // Minutes are written whenever hours are, even at zero: 3600 s gives 1h0m0s, while 90 s gives
  // 1m30s.
  std::int64_t h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  std::int64_t m = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fraction(ns, 1000000000, 9) + "s";
}

std::string FormatRate(std::int64_t length, double secs) {
  if (length < 0 || secs <= 0) return "-";
  char buf[64];
  // 10485760 bytes in 4 s are 10 MB over 4, written 2.50 MB/s.
  std::snprintf(buf, sizeof buf, "%.2f MB/s", static_cast<double>(length) / 1048576.0 / secs);
  return buf;
}

}  // namespace transport
