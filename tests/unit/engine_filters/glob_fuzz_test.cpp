// Differential test of the glob matcher against a slow matcher that follows the rules literally:
// mark whole-element "**", expand every brace group into separate patterns, split pattern and path
// into elements and match them recursively. Exponential, but obviously right on small inputs.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/glob.h"

namespace {

using Str = std::u32string;

// ---- UTF-8 for the test's own (always well-formed) texts ----

Str Decode(std::string_view s) {
  Str out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += b;
      ++i;
    } else if (b < 0xE0) {
      // The masks also remove the sign extension of a negative char. For the bytes C3 A9 this
      // gives (3 << 6) | 0x29, which is U+00E9.
      out += char32_t(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else {
      out += char32_t(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 3;
    }
  }
  return out;
}

// Covers code points up to U+FFFF. kGlobstar lies above that, but it occurs only in marked
// patterns, and Mutate, the one caller, passes plain text.
std::string Encode(const Str& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---- the reference matcher ----

constexpr char32_t kGlobstar = 0xF0000;  // a private character standing for a whole-element "**"

// ok starts as false, so each early return from ParseBracket reports a malformed bracket. end is
// meaningful only when ok is true.
struct Bracket {
  bool ok = false;
  size_t end = 0;  // just past the closing "]"
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

Bracket ParseBracket(const Str& p, size_t i) {
  Bracket b;
  ++i;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    b.negated = true;
    ++i;
  }
  auto member = [&](char32_t& c) {
    if (p[i] == '\\' && ++i >= p.size()) return false;
    c = p[i++];
    return true;
  };
  // A "]" in first place is a member, not the end, also after "!" or "^": "[]a]" holds "]" and
  // "a", and "[]" is never closed.
  for (bool first = true;; first = false) {
    if (i >= p.size()) return b;
    if (p[i] == ']' && !first) {
      b.ok = true;
      b.end = i + 1;
      return b;
    }
    char32_t lo = 0, hi = 0;
    if (!member(lo)) return b;
    hi = lo;
    // A "-" just before the closing bracket is an ordinary member, so "[a-]" holds "a" and "-".
    // Otherwise it forms a range: "[a-c]" is stored as (a, c), a single "a" as (a, a), and the
    // reversed "[b-a]" is malformed.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (!member(hi) || hi < lo) return b;
    }
    b.ranges.emplace_back(lo, hi);
  }
}

// Validates escapes and brackets; turns "\/" outside brackets into "/".
std::optional<Str> Normalize(const Str& p) {
  Str out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 == p.size()) return std::nullopt;
      // Dropping this backslash before the later steps lets them treat "/" outside brackets as a
      // separator without looking for an escape. Other escapes keep theirs.
      if (p[i + 1] != '/') out += p[i];
      out += p[i + 1];
      i += 2;
    } else if (p[i] == '[') {
      const Bracket b = ParseBracket(p, i);
      if (!b.ok) return std::nullopt;
      out += p.substr(i, b.end - i);
      i = b.end;
    } else {
      out += p[i++];
    }
  }
  return out;
}

// Index past the construct starting at i: an escape pair, a bracket, or one character.
size_t Skip(const Str& p, size_t i) {
  // Relies on Normalize having accepted the pattern: a backslash then has a character after it,
  // and each bracket has a valid end, so neither needs checking again.
  if (p[i] == '\\') return i + 2;
  if (p[i] == '[') return ParseBracket(p, i).end;
  return i + 1;
}

Str MarkGlobstars(const Str& p) {
  Str out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] != '*') {
      const size_t next = Skip(p, i);
      out += p.substr(i, next - i);
      i = next;
      continue;
    }
    size_t j = i;
    while (j < p.size() && p[j] == '*') ++j;
    const bool before = i == 0 || p[i - 1] == '/';
    const bool after = j == p.size() || p[j] == '/';
    if (j - i == 2 && before && after) {
      out += kGlobstar;
    } else {
      out += p.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

// Replaces the first group by each of its alternatives in turn and recurses on the result, which
// deals with later and nested groups: "{a,{b,c}}d" becomes "ad" and "{b,c}d", then "bd" and "cd".
// False means an unclosed group, and the caller then discards out.
bool Expand(const Str& p, std::vector<Str>& out) {
  size_t i = 0;
  while (i < p.size() && p[i] != '{') i = Skip(p, i);
  if (i >= p.size()) {
    out.push_back(p);
    return true;
  }
  std::vector<Str> alts;
  size_t start = i + 1, j = i + 1;
  int depth = 0;
  // Stepping with Skip keeps braces and commas inside escapes or brackets from counting. Only
  // commas at depth 0 separate alternatives of this group; deeper ones stay in the text for the
  // recursion.
  for (; j < p.size(); j = Skip(p, j)) {
    if (p[j] == '{') {
      ++depth;
    } else if (p[j] == '}') {
      if (depth == 0) break;
      --depth;
    } else if (p[j] == ',' && depth == 0) {
      alts.push_back(p.substr(start, j - start));
      start = j + 1;
    }
  }
  if (j >= p.size()) return false;
  alts.push_back(p.substr(start, j - start));
  for (const Str& a : alts) {
    if (!Expand(p.substr(0, i) + a + p.substr(j + 1), out)) return false;
  }
  return true;
}

// A "/" inside a bracket is no separator, since Skip passes over the bracket whole. Empty elements
// are kept, as in SplitPath, so "/a" gives "" and "a" on both sides and lines up.
std::vector<Str> SplitPattern(const Str& p) {
  std::vector<Str> elems(1);
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '/') {
      elems.emplace_back();
      ++i;
      continue;
    }
    const size_t next = Skip(p, i);
    elems.back() += p.substr(i, next - i);
    i = next;
  }
  return elems;
}

std::vector<Str> SplitPath(const Str& s) {
  std::vector<Str> elems(1);
  for (char32_t c : s) {
    if (c == '/') {
      elems.emplace_back();
    } else {
      elems.back() += c;
    }
  }
  return elems;
}

bool MatchElem(const Str& p, size_t i, const Str& s, size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i] == '*') {
    while (i < p.size() && p[i] == '*') ++i;
    // k starts at j, so the star may take nothing, and reaches s.size(), so it may take the whole
    // rest of the element.
    for (size_t k = j; k <= s.size(); ++k) {
      if (MatchElem(p, i, s, k)) return true;
    }
    return false;
  }
  if (j == s.size()) return false;
  if (p[i] == '?') return MatchElem(p, i + 1, s, j + 1);
  if (p[i] == '[') {
    const Bracket b = ParseBracket(p, i);
    bool in = false;
    for (auto [lo, hi] : b.ranges) in = in || (s[j] >= lo && s[j] <= hi);
    return in != b.negated && MatchElem(p, b.end, s, j + 1);
  }
  if (p[i] == '\\') ++i;
  return p[i] == s[j] && MatchElem(p, i + 1, s, j + 1);
}

bool MatchElems(const std::vector<Str>& p, size_t i, const std::vector<Str>& s, size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i] == Str(1, kGlobstar)) {
    for (size_t k = j; k <= s.size(); ++k) {
      if (MatchElems(p, i + 1, s, k)) return true;
    }
    return false;
  }
  return j < s.size() && MatchElem(p[i], 0, s[j], 0) && MatchElems(p, i + 1, s, j + 1);
}

// nullopt: the pattern is malformed.
std::optional<bool> ReferenceMatch(const std::string& pattern, const std::string& path) {
  auto norm = Normalize(Decode(pattern));
  if (!norm) return std::nullopt;
  std::vector<Str> expanded;
  if (!Expand(MarkGlobstars(*norm), expanded)) return std::nullopt;
  const auto path_elems = SplitPath(Decode(path));
  for (const Str& e : expanded) {
    if (MatchElems(SplitPattern(e), 0, path_elems, 0)) return true;
  }
  return false;
}

// ---- random patterns, each with a path built to match it most of the time ----

class Gen {
 public:
  // A fixed seed makes a failing run repeatable with the same standard library; the distribution
  // used in Pick may give other values in another one.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T>
  const T& OneOf(const std::vector<T>& v) {
    return v[Pick(static_cast<int>(v.size()))];
  }

  // Appends up to four pieces to pat and, in step, text meant to match them to sample. The two
  // strings must grow together for the sample to be useful.
  void Seq(std::string& pat, std::string& sample, int depth) {
    for (int n = Pick(5); n > 0; --n) Piece(pat, sample, depth);
  }

  std::string Path() {
    static const std::vector<std::string> kChars = {"a", "b", "c", "\xc3\xa9", "/", "/",
                                                    "-", "]", "*", "{",        ","};
    std::string s;
    for (int n = Pick(9); n > 0; --n) s += OneOf(kChars);
    return s;
  }

  // Replaces, inserts or deletes one character.
  std::string Mutate(const std::string& s) {
    static const Str kChars = U"ab/\u00e9*";
    Str u = Decode(s);
    // Working on decoded characters keeps the result well-formed UTF-8. An empty text gives index
    // 0, which only the insertion uses; replacing and deleting then leave it unchanged.
    const size_t at = u.empty() ? 0 : size_t(Pick(static_cast<int>(u.size())));
    switch (Pick(3)) {
      case 0:
        if (!u.empty()) u[at] = kChars[Pick(static_cast<int>(kChars.size()))];
        break;
      case 1:
        u.insert(u.begin() + at, kChars[Pick(static_cast<int>(kChars.size()))]);
        break;
      default:
        if (!u.empty()) u.erase(at, 1);
    }
    return Encode(u);
  }

  // A pattern made of raw syntax characters: mostly nonsense, stresses parsing.
  std::string Raw() {
    static const std::vector<std::string> kChars = {"[", "]", "{", "}", ",", "\\", "*",        "*", "/",
                                                    "/", "!", "^", "-", "a", "b",  "\xc3\xa9", "?"};
    std::string s;
    for (int n = Pick(13); n > 0; --n) s += OneOf(kChars);
    return s;
  }

 private:
  std::string Some(const std::vector<std::string>& from, int max) {
    std::string s;
    for (int n = Pick(max + 1); n > 0; --n) s += OneOf(from);
    return s;
  }

  void Piece(std::string& pat, std::string& sample, int depth) {
    static const std::vector<std::string> kLits = {"a", "b", "\xc3\xa9"};
    switch (Pick(14)) {
      case 0:
      case 1:
      case 2: {
        const auto& c = OneOf(kLits);
        pat += c;
        sample += c;
        break;
      }
      case 3:
        pat += "/";
        sample += "/";
        break;
      case 4:
        pat += "*";
        sample += Some({"a", "b"}, 2);
        break;
      case 5:
        pat += "**";
        // Whether "**" crosses "/" depends on the neighbouring pieces, which are not known here,
        // so a sample with a slash may fail to match.
        sample += OneOf<std::string>({"", "a/", "a/b/", "ab", "/a"});
        break;
      case 6:
        pat += "?";
        sample += OneOf<std::string>({"a", "\xc3\xa9"});
        break;
      case 7:
        pat += Class();
        sample += OneOf<std::string>({"a", "b", "c", "\xc3\xa9", "\xc3\xaa", "-", "]"});
        break;
      case 8: {
        if (depth >= 2) break;
        const int alts = 1 + Pick(3);
        const int chosen = Pick(alts);
        pat += "{";
        for (int k = 0; k < alts; ++k) {
          if (k > 0) pat += ",";
          std::string s;
          Seq(pat, s, depth + 1);
          // All alternatives go into the pattern, but only the chosen one adds its text to the
          // sample.
          if (k == chosen) sample += s;
        }
        pat += "}";
        break;
      }
      case 9: {
        const std::string c = OneOf<std::string>({"*", "?", "[", "{", "}", ",", "\\", "a", "/", "]"});
        pat += "\\" + c;
        sample += c;
        break;
      }
      case 10:
        pat += "***";
        sample += Some({"a", "b"}, 2);
        break;
      case 11:
        // Outside a group "," and "}" are ordinary characters, and the sample repeats whichever
        // was just appended. Inside a group they would split or close it, so "b" is used.
        pat += depth == 0 ? OneOf<std::string>({",", "}"}) : "b";
        sample += depth == 0 ? pat.substr(pat.size() - 1) : "b";
        break;
      case 12:
        pat += "/**/";
        sample += OneOf<std::string>({"/", "/x/", "/x/y/"});
        break;
      default:
        if (Pick(10) == 0) pat += OneOf<std::string>({"[", "{", "\\", "[b-a]"});  // malformed, rarely
    }
  }

  // Members drawn separately can combine: "a", "-", "c" form a range, and "c", "-", "a" make the
  // class malformed.
  std::string Class() {
    static const std::vector<std::string> kMembers = {
        "a", "b", "c", "\xc3\xa9", "-", "]", "*", "{", "\\]", "\\-", "/", "a-c", "\xc3\xa9-\xc3\xaa", "b-b"};
    std::string s = "[" + OneOf<std::string>({"", "", "!", "^"});
    for (int n = 1 + Pick(3); n > 0; --n) s += OneOf(kMembers);
    return s + "]";
  }

  std::mt19937 rng_;
};

// First both sides must agree on whether the pattern is valid, which also makes glob safe to
// dereference once want is known to be set. Then both matching routes must give the reference's
// answer. The assertion leaves only this helper, so the calling loops test HasFailure to stop.
void CheckAgainstReference(const std::string& pattern, const std::string& path, int& matches,
                           int& malformed) {
  const auto want = ReferenceMatch(pattern, path);
  const auto glob = engine::Glob::Compile(pattern);
  ASSERT_EQ(glob.has_value(), want.has_value())
      << "pattern \"" << pattern << "\": " << (glob ? "compiled" : glob.error().message());
  if (!want) {
    ++malformed;
    return;
  }
  EXPECT_EQ(glob->Match(path), *want) << "pattern \"" << pattern << "\" path \"" << path << "\"";
  EXPECT_EQ(glob->MatchWithoutFastPath(path), *want)
      << "pattern \"" << pattern << "\" path \"" << path << "\"";
  matches += *want;
}

TEST(GlobFuzz, StructuredPatternsAgreeWithReference) {
  Gen gen(20240611);
  int matches = 0, malformed = 0, checked = 0;
  for (int i = 0; i < 4000 && !::testing::Test::HasFailure(); ++i) {
    std::string pattern, sample;
    gen.Seq(pattern, sample, 0);
    // The paths move from a likely match through one and two edits to an unrelated text. Braced
    // lists are evaluated left to right, so the random draws keep a fixed order. A malformed
    // pattern is counted once per path.
    for (const std::string& path : {sample, gen.Mutate(sample), gen.Mutate(gen.Mutate(sample)), gen.Path()}) {
      CheckAgainstReference(pattern, path, matches, malformed);
      ++checked;
    }
  }
  // The generator must produce both outcomes often enough for the comparison to mean something.
  EXPECT_GT(matches, checked / 10);
  EXPECT_LT(matches, checked * 9 / 10);
  EXPECT_GT(malformed, 0);
}

TEST(GlobFuzz, RawSyntaxAgreesWithReference) {
  Gen gen(77);
  int matches = 0, malformed = 0, checked = 0;
  for (int i = 0; i < 4000 && !::testing::Test::HasFailure(); ++i) {
    const std::string pattern = gen.Raw();
    for (int k = 0; k < 3; ++k) {
      CheckAgainstReference(pattern, gen.Path(), matches, malformed);
      ++checked;
    }
  }
  // Of 12000 checks in a full run, more than 1200 and fewer than 10800 must be malformed, so both
  // valid and rejected syntax get real coverage.
  EXPECT_GT(malformed, checked / 10);
  EXPECT_LT(malformed, checked * 9 / 10);
}

}  // namespace
