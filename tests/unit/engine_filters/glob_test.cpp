/*
 * Feeds tables of pattern, path and expected answer to the glob matcher and to the path-level
 * function doesPathMatchPattern. The matcher tables go through ExpectMatches, which compiles each
 * pattern and asks both matching entry points, so the shortcut and the general route must agree.
 * Malformed patterns are checked by error text and position instead. The last three tests give
 * doesPathMatchPattern a pattern and a path in one call, at the end from four threads at once.
 */
#include "engine/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct MatchCase {
  std::string pattern;
  std::string path;
  bool want;
};

// A failed ASSERT_TRUE returns from this function only: the remaining rows of the table are
// skipped, but the calling test goes on. A wrong match is only recorded, and the next row still
// runs.
void ExpectMatches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto g = engine::Glob::Compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error().message();
    EXPECT_EQ(g->Match(c.path), c.want) << "pattern " << c.pattern << " path " << c.path;
    // The same question with the shortcut left out. A shortcut that decides from a fixed literal
    // tail, such as ".log", could otherwise be wrong where the general matcher is right.
    EXPECT_EQ(g->MatchWithoutFastPath(c.path), c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

// Separators are not collapsed: "a//b" has an empty element in the middle, so "a/b" does not match
// it. The empty pattern accepts the empty path and nothing longer.
TEST(Glob, LiteralsMatchTheWholePath) {
  ExpectMatches({
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      {"abc", "ab", false},
      {"a/b", "a/b", true},
      {"a/b", "a//b", false},
      {"", "", true},
      {"", "a", false},
      {"Abc", "abc", false},
  });
}

TEST(Glob, StarAndQuestionStayWithinOneElement) {
  ExpectMatches({
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*.log", "x.log", true},
      {"*.log", "dir/x.log", false},
      {"*.log", "x.log.1", false},
      {"a*b*c", "aXbYbc", true},
      {"a*b", "a/b", false},
      {"*/b", "a/b", true},
      {"*/b", "/b", true},
      {"a/*/c", "a/b/x/c", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "a/c", false},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"??", "\xc3\xa9", false},
      {"?", "\xff", true},    // a stray byte counts as one character
      {"a?", "a\xc3", true},  // so does a cut-off sequence
      {"\xff*", "\xff\xfe", true},
  });
}

// A "]" directly after "[" or "[!" is a member and does not close the class. A hyphen at either
// end stands for itself, and so does an escaped one: "[\-a]" holds "-" and "a", not a range.
// Ranges compare whole characters, so c3 aa lies between c3 a9 and c3 ab.
TEST(Glob, BracketClasses) {
  ExpectMatches({
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[^a]", "b", true},
      {"[^a]", "a", false},
      {"[]a]", "]", true},  // a leading "]" is a member
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]]", "]", true},
      {"[\\-a]", "b", false},
      {"[*?{]", "{", true},
      {"[*]", "x", false},
      {"[!a]", "/", false},  // never the separator, even negated
      {"a[/]b", "a/b", false},
      {"[\xc3\xa9-\xc3\xab]", "\xc3\xaa", true},
      {"[\xc3\xa9-\xc3\xab]", "e", false},
      {"[!\xc3\xa9]", "\xc3\xa9", false},
  });
}

// Groups nest and may hold empty alternatives: "{a,b{c,d}}" stands for a, bc and bd, so "b" alone
// fails, and "{,x}y" stands for y and xy. An alternative may contain a separator, and the text
// after the group follows each alternative.
TEST(Glob, BraceAlternatives) {
  ExpectMatches({
      {"{a,b}", "a", true},
      {"{a,b}", "c", false},
      {"{a,b}", "ab", false},
      {"*.{jpg,png}", "x.png", true},
      {"*.{jpg,png}", "x.gif", false},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{,x}y", "y", true},
      {"{,x}y", "xy", true},
      {"{}a", "a", true},
      {"{a/b,c}/d", "a/b/d", true},
      {"{a/b,c}/d", "c/d", true},
      {"{a/b,c}/d", "a/d", false},
      {"x{a,[bc]}", "xc", true},
      {"{[,],a}", ",", true},  // a comma inside a class is a member
      {"a}", "a}", true},      // outside a group "}" and "," are literal
      {"a,b", "a,b", true},
  });
}

// The C++ literals double each backslash, so "\\*" is the two-character pattern \*. Escaping the
// opening character is enough to disarm a class or group, as its closing character is then literal
// too.
TEST(Glob, BackslashMakesTheNextCharacterLiteral) {
  ExpectMatches({
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\[a]", "[a]", true},
      {"\\{a,b}", "{a,b}", true},
      {"\\\\", "\\", true},
      {"\\a", "a", true},
      {"a\\/b", "a/b", true},  // still a separator
  });
}

TEST(Glob, DoubleStarAsWholeElementSpansElements) {
  ExpectMatches({
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/c", "c", true},
      {"**/c", "a/b/c", true},
      {"**/c", "/c", true},
      {"**/c", "a/bc", false},
      {"a/**", "a", true},
      {"a/**", "a/", true},
      {"a/**", "a/b/c", true},
      {"a/**", "ab", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"**/", "x/", true},
      {"**/", "x", false},
      {"/**", "", true},
      {"/**", "a", false},
      {"**/**", "x", true},
      {"a/**/**", "a", true},
      {"a/**/**/b", "a/b", true},
      {"{a,b}/**/c", "b/x/c", true},
      {"a/{x/**/y,z}", "a/x/1/2/y", true},
      {"a\\/**", "a", true},
      // Elsewhere "**" is a plain "*".
      {"a**", "abc", true},
      {"a**", "a/b", false},
      {"**a", "x/a", false},
      {"/***/", "/a/b/", false},
      {"{**,x}/a", "b/a", true},
      {"{**,x}/a", "b/c/a", false},
      {"\\**/a", "*/a", true},
      {"\\**/a", "*x/y/a", false},
  });
}

// Positions count from 1 and name the character at fault: in "x[z-a]" the range starts at the
// third. With nested groups the one left open is reported, so "{a,{b}" blames position 1. The "}"
// in "{[}]" belongs to the class and closes nothing. The message quotes the pattern with its
// backslashes doubled.
TEST(Glob, MalformedPatternsAreRejectedWithPosition) {
  struct Case {
    std::string pattern;
    // Left empty for the row of 70 braces, which is checked by part of its message instead.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[abc", R"(invalid glob pattern "[abc": unclosed "[" at position 1)"},
      {"a/[", R"(invalid glob pattern "a/[": unclosed "[" at position 3)"},
      {"[]", R"(invalid glob pattern "[]": unclosed "[" at position 1)"},
      {"[!]", R"(invalid glob pattern "[!]": unclosed "[" at position 1)"},
      {"[a\\", R"(invalid glob pattern "[a\\": unclosed "[" at position 1)"},
      {"a{b,c", R"(invalid glob pattern "a{b,c": unclosed "{" at position 2)"},
      {"{a,{b}", R"(invalid glob pattern "{a,{b}": unclosed "{" at position 1)"},
      {"{[}]", R"(invalid glob pattern "{[}]": unclosed "{" at position 1)"},
      {"ab\\", R"(invalid glob pattern "ab\\": trailing backslash at position 3)"},
      {"x[z-a]", R"(invalid glob pattern "x[z-a]": reversed range at position 3)"},
      {std::string(70, '{'), ""},
  };
  for (const auto& c : cases) {
    auto g = engine::Glob::Compile(c.pattern);
    ASSERT_FALSE(g.has_value()) << c.pattern;
    if (!c.error.empty()) {
      EXPECT_EQ(g.error().message(), c.error);
    } else {
      // The 65th brace is the first one refused for its depth. Seventy lone braces are unclosed as
      // well, so the depth must be noticed before the end of the pattern is reached.
      EXPECT_NE(g.error().message().find("braces nested too deeply at position 65"), std::string::npos)
          << g.error().message();
    }
  }
}

TEST(Glob, NoBacktrackingBlowUp) {
  // A backtracking matcher takes exponential time on each of these; the answers must still be right.
  // None has a fixed literal tail, so the automaton does all the work.
  const std::string as(4000, 'a');
  // 300 elements named "a" and a trailing separator. Adding "c" leaves no element "b" to find, so
  // every way of placing the double stars fails; adding "b/x" satisfies the end of the pattern.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "a/";
  // Written out, 24 groups of two alternatives would give 16,777,216 patterns. The 30 letters in
  // the last row outnumber the groups, so at least one group has to use its star.
  std::string braces;
  for (int i = 0; i < 24; ++i) braces += "{a,*}";
  const std::vector<MatchCase> cases = {
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b*", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b*", as + "b", true},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/b/*", deep + "c", false},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/b/*", deep + "b/x", true},
      {braces + "b", as + "/b", false},
      {braces + "b", std::string(30, 'a') + "b", true},
  };
  ExpectMatches(cases);
}

TEST(DoesPathMatchPattern, MatchesAtAnyDepthOfAnAbsolutePath) {
  const std::vector<MatchCase> cases = {
      {"*.log", "/var/log/x.log", true},
      {"*.log", "/x.log", true},
      {"*.log", "/var/log/x.log.1", false},
      {"cache/*", "/home/u/cache/a", true},
      {"cache/*", "/home/u/cache/a/b", false},
      {"cache/*", "/home/u/mycache/a", false},
      {"x", "/a/x", true},
      {"x", "/a/xx", false},
      {"/home/*", "/home/u", true},
      {"/home/*", "/srv/home/u", false},
      {"**/node_modules/**", "/p/node_modules/a/b.js", true},
      {"**/node_modules/**", "/p/node_modules", true},
      {"**/node_modules/**", "/p/node_modulesx/a", false},
      {"**.doc", "/a/b.doc", true},
      {"*.{doc,odt}", "/a/b.odt", true},
  };
  for (const auto& c : cases) {
    // The result has two layers: whether the pattern compiled, and inside it whether the path
    // matched.
    auto r = engine::doesPathMatchPattern(c.pattern, c.path);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

// The quoted pattern and the position must be those of the caller's text, where "[" is the sixth
// character. Nothing added for matching at any depth may show up or shift the count.
TEST(DoesPathMatchPattern, ErrorNamesTheUsersPatternEveryTime) {
  for (int i = 0; i < 2; ++i) {  // errors are not cached
    auto r = engine::doesPathMatchPattern("logs/[0-9", "/logs/1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), R"(invalid glob pattern "logs/[0-9": unclosed "[" at position 6)");
  }
}

TEST(DoesPathMatchPattern, SharedCacheFromSeveralThreads) {
  const std::vector<MatchCase> cases = {
      {"*.tmp", "/a/b/c.tmp", true},         {"*.tmp", "/a/b/c.tmpx", false},
      {"**/build/**", "/src/build/o", true}, {"**/build/**", "/src/builds/o", false},
      {"[!.]*", "/home/.bashrc", false},     {"[!.]*", "/home/notes", true},
  };
  // One slot per thread, so the increments need no lock. Elements of a vector<int> are separate
  // objects, which would not hold for vector<bool>.
  std::vector<int> wrong(4, 0);
  {
    // The jthreads join when this inner block ends, so the counts are final before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          // The offset starts each thread on a different row, so different patterns are looked up
          // side by side.
          const auto& c = cases[(i + t) % cases.size()];
          auto r = engine::doesPathMatchPattern(c.pattern, c.path);
          if (!r || *r != c.want) ++wrong[t];
        }
      });
    }
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
