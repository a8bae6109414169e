// Glob patterns over whole slash-separated paths, for the selection filters of a job.
//
// Rules: "/" separates elements; "*" matches any run of characters within one element and "?" one
// character (a UTF-8 code point) within one element; "[abc]", "[a-z]" match one character of a class,
// "[!...]" or "[^...]" one character outside it (a "]" right after the opening bracket or negation is
// a member); no class ever matches "/"; "{a,b{c,d}}" matches any of its comma-separated alternatives
// (they may hold "/" and nest); "**" written as a whole element (between slashes or the pattern's
// ends) matches zero or more whole elements, elsewhere it is a plain "*"; a backslash makes the next
// character literal ("\/" is still a separator); the match covers the whole path. A "}" or "," outside
// any brace group is literal.
//
// Matching simulates the pattern's automaton over the path, so the cost is at most
// O(pattern length x path length) whatever the pattern: there is no backtracking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace engine {

// A compiled pattern: immutable, cheap to move, safe to match from several threads at once.
class Glob {
 public:
  // Fails on an unclosed bracket or brace, a trailing backslash or a reversed range ("[z-a]");
  // the error names the pattern and the 1-based position of the fault.
  static util::Result<Glob> Compile(std::string_view pattern);

  bool Match(std::string_view path) const;
  // Same answer as Match, always by the general simulation that long patterns use; for tests.
  bool MatchWithoutFastPath(std::string_view path) const;
  const std::string& pattern() const;

  Glob(Glob&&) noexcept;
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

  struct Program;

 private:
  explicit Glob(std::unique_ptr<const Program> prog);
  std::unique_ptr<const Program> prog_;
};

// The selection form of a pattern: one that does not start with "**" gets "**/" in front, then the
// result gets "**/" once more, so "*.log" or "cache/*" match at any depth of an absolute path.
util::Result<Glob> CompilePathPattern(std::string_view pattern);

// Matches path against the selection form of pattern. Compiled patterns are kept in a process-wide
// cache (entries never removed; errors not cached), so calling this per entry is cheap. An error
// means the pattern is malformed; the caller decides how fatal that is.
util::Result<bool> doesPathMatchPattern(std::string_view pattern, std::string_view path);

}  // namespace engine
