// The filter expression of a job: a boolean expression over one scanned entry.
//
// Variables: Path, Name, Type (string); Size, ModTime, CreateTime (64-bit int). Literals: decimal
// integers, double-quoted strings (escapes \" \\ \n \t), true, false, lists ["a", "b"] / [1, 2].
// Operators, loosest first (binary ones associate to the left):
//   or ||
//   and &&
//   not !                                   (prefix)
//   == != < <= > >=  contains startsWith endsWith matches in
//   + -                                     (+ also joins strings)
//   * / %
//   -                                       (prefix)
// Comparisons take two ints or two strings (strings compare bytewise); "matches" is an unanchored RE2
// search; "x in [...]" tests membership in a list of x's type. Integer arithmetic wraps around;
// division or modulo by zero is a run error. "and"/"or" evaluate their right side only when needed.
//
// Types are checked when compiling and the whole expression must be a bool. Errors name the 1-based
// byte column of the fault: `unexpected token ")" at position 12`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace engine {

// The variables of one entry. The texts are borrowed: they must outlive the evaluation.
struct FileExprEnv {
  std::string_view Path;  // the entry's full path
  std::string_view Name;  // the last element of Path
  std::string_view Type;  // "File", "Link", "Device" or empty
  int64_t Size = 0;
  int64_t ModTime = 0;     // Unix seconds
  int64_t CreateTime = 0;  // always 0 on this platform
};

// A compiled expression: immutable, safe to evaluate from several threads at once. Evaluation does not
// allocate unless the expression joins strings or matches against a pattern built at run time.
class FileExpr {
 public:
  static util::Result<FileExpr> Compile(std::string_view text);

  util::Result<bool> Evaluate(const FileExprEnv& env) const;
  const std::string& text() const;

  FileExpr(FileExpr&&) noexcept;
  FileExpr& operator=(FileExpr&&) noexcept;
  ~FileExpr();

  struct Program;

 private:
  explicit FileExpr(std::unique_ptr<Program> prog);
  std::unique_ptr<Program> prog_;
};

// The compiled form of text from the process-wide cache, compiling and adding it when absent.
// Entries live as long as the process; compile errors are returned and not cached.
util::Result<const FileExpr*> CompileFileExpressionCached(std::string_view text);

// Compiles (once per text, through the cache) and evaluates expression for one entry.
util::Result<bool> evaluateFileExpression(std::string_view expression, const FileExprEnv& env);

}  // namespace engine
