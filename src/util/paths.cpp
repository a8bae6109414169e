/*
 * Splits a scheme prefix off a text and works on slash-separated paths purely as text, so symbolic
 * links are not resolved. RelPath cleans both inputs and then compares them element by element,
 * which relies on cleaned paths having ".." only at the front.
 */
#include "util/paths.h"

#include <cctype>
#include <vector>

#include "util/strings.h"

namespace util {

Result<SchemeSplit> getScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "9p:x" is returned whole as rest.
      if (i == 0) return SchemeSplit{"", std::string(text)};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      // Only the first colon splits: "vm:a:b" gives "vm" and "a:b".
      return SchemeSplit{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
    }
    return SchemeSplit{"", std::string(text)};
  }
  return SchemeSplit{"", std::string(text)};
}

namespace {
std::vector<std::string> Elements(std::string_view cleaned) {
  std::vector<std::string> out;
  // Splitting these would yield a bogus "." or empty element.
  if (cleaned == "." || cleaned == "/") return out;
  std::string_view s = cleaned;
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  for (auto& e : Split(s, "/")) out.push_back(e);
  return out;
}
}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (auto& e : Split(p, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..": "a/../../b"
      // becomes "../b", while "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(e);
  }
  // Appending (rather than "/" + Join(...)) keeps GCC 12's -Wrestrict false alarm away.
  std::string r = rooted ? "/" : "";
  r += Join(out, "/");
  return r.empty() ? "." : r;
}

Result<std::string> RelPath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == t) return std::string(".");
  if (b == ".") b = "";
  bool babs = !b.empty() && b[0] == '/';
  bool tabs = !t.empty() && t[0] == '/';
  if (babs != tabs)
    return Fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
  auto be = Elements(b.empty() ? "." : b), te = Elements(t);
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  std::vector<std::string> parts;
  for (size_t j = i; j < be.size(); ++j) {
    // The way back down from an unknown parent has no name, so base "../a" with target "b" fails.
    if (be[j] == "..") {
      return Fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
    }
    parts.push_back("..");
  }
  // From "/a/b/c" to "/a/d" only "a" is shared, giving "../../d".
  for (size_t j = i; j < te.size(); ++j) parts.push_back(te[j]);
  return parts.empty() ? std::string(".") : Join(parts, "/");
}

}  // namespace util
