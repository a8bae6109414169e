/*
 * Turns values into the texts used for server exchanges and log lines, and parses answers and
 * settings back. The functions keep no state between calls, and the parsers report bad input as a
 * failed Result rather than an exception. Quote also serves ParseBool and ParseInt, whose error
 * messages show the rejected text in escaped form.
 */
#include "api/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

#include "api/vlog.h"

namespace api {

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

util::Result<nlohmann::json> DecodeJSON(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  // A body that is empty or only whitespace gets this fixed error instead of the parser's own
  // message.
  if (first == std::string_view::npos) return util::Fail("EOF");
  std::istringstream in{std::string(body.substr(first))};
  nlohmann::json j;
  try {
    in >> j;  // stops after the first value, like a streaming decoder
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
  return j;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The first byte decides the length: C2 to DF gives 2, E0 to EF gives 3, F0 to F4 gives 4. Bytes
  // from F5 up also land on 3 here and are rejected by the next test, as is a sequence cut off by
  // the end of s.
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// unit must be 10 to the power of digits, and v not negative. The padding keeps leading zeros:
// 1050 with unit 1000 and 3 digits gives "1", then "050" trimmed to "05", so "1.05".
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
    // Unsigned, so that bytes from 0x80 up compare correctly and print as two hex digits below.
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
      // The loop adds the last step itself; a 2-byte character advances i by 1 here and 1 there.
      i += n - 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Below one second a single unit is used, so 1500 ns gives "1.5µs". From one second up the value
// is split: 90 s leaves m = 1 and 30 s, giving "1m30s".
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
  std::int64_t h = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  std::int64_t m = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear even when zero once there are hours, so exactly one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fraction(ns, 1000000000, 9) + "s";
}

std::string FormatRate(std::int64_t length, double secs) {
  if (length < 0 || secs <= 0) return "-";
  char buf[64];
  // For example, 3145728 bytes in 2 seconds is 3 MB over 2, printed as "1.50 MB/s".
  std::snprintf(buf, sizeof buf, "%.2f MB/s", static_cast<double>(length) / 1048576.0 / secs);
  return buf;
}

std::string HeaderText(const Header& h) {
  // The map sorts the names and gathers repeated fields, so A with x and y, then B with z, prints
  // as "map[A:[x y] B:[z]]".
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : h.Items()) {
    bool secret = k == CanonicalHeaderKey("vserver-vkey") || k == CanonicalHeaderKey("vserver-key");
    m[k].push_back(secret ? kSecretMask : v);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (std::size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += "]";
  }
  return out + "]";
}

// The match is exact and case-sensitive: "tRUE" or a text with a space around it is an error.
util::Result<bool> ParseBool(std::string_view s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return util::Fail("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

util::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return util::Fail("strconv.Atoi: parsing " + Quote(s) + ": invalid syntax"); };
  // The empty test is needed because all_of accepts an empty range, which is what a lone sign
  // leaves. A second sign, as in "+-5", fails the digit check.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return syntax();
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The negative range reaches one further than the positive one, so the magnitude is checked
  // against a limit chosen by sign.
  std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (ec == std::errc::result_out_of_range || v > limit)
    return util::Fail("strconv.Atoi: parsing " + Quote(s) + ": value out of range");
  // The smallest value is returned directly, because its magnitude does not fit in int64_t and
  // could not be negated there.
  if (neg) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace api
