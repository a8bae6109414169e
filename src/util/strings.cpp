/*
 * Builds new strings from views for trimming, case mapping, splitting, joining, replacing, masking
 * and hex output, and compares text without changing it. The functions keep no state, and results
 * that are strings own their bytes, so they may outlive the input.
 */
#include "util/strings.h"

#include <algorithm>
#include <cctype>

namespace util {

std::string Trim(std::string_view s, std::string_view cutset) {
  auto b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(cutset);
  return std::string(s.substr(b, e - b + 1));
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  // Taking unsigned char matters: tolower is undefined for negative values other than EOF, which
  // bytes above 127 can be as plain char.
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::toupper(c); });
  return r;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool EndsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator matches at every position without moving pos, so the loop below would not
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    auto i = s.find(sep, pos);
    // The tail is added even when empty: "a,,b" gives "a", "", "b", "a," gives "a", "", and an
    // empty text gives one empty element.
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string r;
  size_t pos = 0;
  while (true) {
    auto i = s.find(from, pos);
    if (i == std::string_view::npos) break;
    r.append(s.substr(pos, i - pos));
    r.append(to);
    // Searching resumes after the match in the input, so inserted text is not scanned again: "a"
    // to "aa" turns "aba" into "aabaa".
    pos = i + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

std::string BracketList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string MaskSecret(std::string_view secret) {
  std::string r(secret);
  if (r.size() <= 4) return r;
  std::fill(r.begin(), r.end() - 4, '*');
  return r;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // High half first: byte 0x3f gives '3' then 'f'.
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

}  // namespace util
