/*
 * Runs the file expression language over tables of source text and expected outcome: results,
 * compile errors and run errors. The tables are evaluated against the one fixed entry from
 * Report(), so the numbers in them are chosen around its fields. Compile errors must stop
 * FileExpr::Compile, while run errors must get past it and fail in Evaluate. The last two tests
 * compare the pointers that CompileFileExpressionCached returns, first in one thread and then
 * across four.
 */
#include "engine/file_expr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The expected values depend on these fields. Size 1500 divided by 7 gives 214 with remainder 2,
// sits one away from the bounds 1499 and 1501, and makes the divisor Size - 1500 zero, so changing
// it breaks several tables.
engine::FileExprEnv Report() {
  engine::FileExprEnv env;
  env.Path = "/home/u/docs/report.txt";
  env.Name = "report.txt";
  env.Type = "File";
  env.Size = 1500;
  env.ModTime = 1700000000;
  env.CreateTime = 0;
  return env;
}

struct EvalCase {
  std::string expr;
  bool want;
};

// The assertion must precede *r, which is valid only if the expression compiled and ran. A failed
// ASSERT_TRUE leaves this helper and skips the rest of the table, whereas a wrong value is
// recorded and the next case still runs.
void ExpectResults(const std::vector<EvalCase>& cases) {
  const auto env = Report();
  for (const auto& c : cases) {
    auto r = engine::evaluateFileExpression(c.expr, env);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.expr;
  }
}

TEST(FileExpr, VariablesAndComparisons) {
  ExpectResults({
      {"Size > 1000", true},
      {"Size > 2000", false},
      {"Size >= 1500", true},
      {"Size <= 1499", false},
      {"Size == 1500", true},
      {"Size != 1500", false},
      {"Size < 1501", true},
      {"ModTime > 1600000000", true},
      {"CreateTime == 0", true},
      {R"(Name == "report.txt")", true},
      {R"(Name != "report.txt")", false},
      {R"(Type == "File")", true},
      {R"(Name < "s")", true},
      {R"(Name > "s")", false},
      {R"("b" >= "a")", true},
      {R"("ab" < "b")", true},
      {"\"\xc3\xa9\" > \"z\"", true},  // bytes compare unsigned
      {"  Size\t>\n1 ", true},
  });
}

// Regular expressions pass through two readers here. The case ending in \\.txt$ holds two
// backslashes; the string literal turns them into one, and the regular expression then sees an
// escaped dot. An empty list is accepted after both int and string.
TEST(FileExpr, TextOperators) {
  ExpectResults({
      {R"(Path startsWith "/home/")", true},
      {R"(Path startsWith "home")", false},
      {R"(Name endsWith ".txt")", true},
      {R"(Name endsWith ".doc")", false},
      {R"(Path contains "docs")", true},
      {R"(Path contains "Docs")", false},
      {R"(Name matches "^rep.*\\.txt$")", true},
      {R"(Name matches "port")", true},  // a search, not anchored
      {R"(Name matches "^port")", false},
      {R"(Name matches ("^" + "rep"))", true},
      {R"(Name matches Type)", false},
      {R"(Path matches ("/" + Name + "$"))", true},
      {R"(Type in ["File", "Link"])", true},
      {R"(Type in ["Device"])", false},
      {R"(Name in [Name + "x", "report" + ".txt"])", true},
      {"Size in [1, 1500]", true},
      {"Size in [1, 2]", false},
      {"Size in []", false},
      {R"(Name in [])", false},
  });
}

TEST(FileExpr, LiteralsAndEscapes) {
  ExpectResults({
      {R"("a\"b" == "a" + "\"" + "b")", true},
      {R"("tab\there" contains "\t")", true},
      {R"("x\\y" endsWith "\\y")", true},
      {R"("x\\y" endsWith "y")", true},
      {"\"l\\n\" endsWith \"\n\"", true},  // \n in a literal is a line feed
      {"true", true},
      {"false", false},
  });
}

// Operands are picked so that wrong grouping shows. true or false and false would be false if or
// went first, and not Size > 1000 would not compile if not took Size alone, as it is undefined on
// int. The cases with a constant zero divisor must compile, so that error may not be raised early.
TEST(FileExpr, BooleanOperatorsAndPrecedence) {
  ExpectResults({
      {"not Size > 1000", false},
      {"!(Size > 1000)", false},
      {"! Size > 1000", false},
      {"not not true", true},
      {"!false", true},
      {R"(Size > 1000 and Name endsWith ".txt")", true},
      {"Size > 1000 && Size < 1200", false},
      {R"(Size < 10 or Type == "File")", true},
      {"false || false", false},
      {"true or false and false", true},  // and binds tighter than or
      {"(true or false) and false", false},
      {"not true or true", true},  // not binds tighter than or
      {"not (true or true)", false},
      {R"(not Name == "x" and Size == 1500)", true},
      {"false and 1 / 0 == 0", false},  // the right side is never run
      {"true or 1 % 0 == 0", true},
  });
}

// Arithmetic keeps the low 64 bits: 4611686018427387904 is 2^62, four times that is 2^64, and what
// remains is zero. The lowest value divided by -1 does not fit and is undefined in plain C++, so
// the evaluator needs an answer of its own. That value needs its minus sign, since the digits
// alone are out of range.
TEST(FileExpr, IntegerArithmetic) {
  ExpectResults({
      {"Size + 500 == 2000", true},
      {"Size - 2000 == -500", true},
      {"Size * 2 == 3000", true},
      {"Size / 7 == 214", true},
      {"Size % 7 == 2", true},
      {"-7 / 2 == -3", true},  // truncates toward zero
      {"-7 % 2 == -1", true},
      {"2 + 3 * 4 == 14", true},
      {"(2 + 3) * 4 == 20", true},
      {"10 - 2 - 3 == 5", true},  // left to right
      {"100 / 10 / 5 == 2", true},
      {"- Size == -1500", true},
      {"--5 == 5", true},
      {"-(Size) + 1 == -1499", true},
      {"9223372036854775807 + 1 == -9223372036854775808", true},  // wraps around
      {"-9223372036854775808 / -1 == -9223372036854775808", true},
      {"-9223372036854775808 % -1 == 0", true},
      {"-(-9223372036854775808) == -9223372036854775808", true},
      {"4611686018427387904 * 4 == 0", true},
      {R"(Name + "!" == "report.txt!")", true},
      {R"((Path + "/" + Name) endsWith "/report.txt")", true},
  });
}

TEST(FileExpr, LongOrChainsStayShallow) {
  std::string expr;
  // The values run from 10000 to 11999, so none equals 1500 and the term appended later decides
  // the result. The 2000 or operators far exceed the nesting that 300 parentheses are refused for,
  // so a chain must not cost one level per operator.
  for (int i = 0; i < 2000; ++i) expr += "Size == " + std::to_string(i + 10000) + " or ";
  auto r = engine::evaluateFileExpression(expr + "Size == 1500", Report());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  r = engine::evaluateFileExpression(expr + "Size == 1", Report());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(*r);
}

struct ErrorCase {
  std::string expr;
  std::string error;
};

// Positions start at 1. A missing token is reported one past the text, so the six characters of
// "Size >" give 7. Type errors point at the operator, and an unknown escape points at its
// backslash rather than the opening quote. A constant regular expression is checked at compile
// time and reported at its literal, while one built from a variable fails at run time and is
// reported at the operator.
TEST(FileExpr, CompileErrorsNameThePosition) {
  const std::vector<ErrorCase> cases = {
      {"Size > 1000)", R"x(unexpected token ")" at position 12)x"},
      {"", "unexpected end of expression at position 1"},
      {"Size >", "unexpected end of expression at position 7"},
      {"(Size > 1", "unexpected end of expression at position 10"},
      {"Size > 1 and", "unexpected end of expression at position 13"},
      {"Size > 1 Size", R"(unexpected token "Size" at position 10)"},
      {"and", R"(unexpected token "and" at position 1)"},
      {"Size in [1, 2", "unexpected end of expression at position 14"},
      {"Size in [1 2]", R"(unexpected token "2" at position 12)"},
      {"Size in [1,]", R"(unexpected token "]" at position 12)"},
      {"Size = 1", R"(unexpected character "=" at position 6)"},
      {"Size > 1.5", R"(unexpected character "." at position 9)"},
      {"Name == 'a'", R"(unexpected character "'" at position 9)"},
      {"Name == \xc3\xa9", R"(unexpected character "é" at position 9)"},
      {R"(Name == "abc)", "unterminated string literal at position 9"},
      {R"(Name == "a\qb")", R"(unknown escape sequence "\\q" at position 11)"},
      {"Size > 99999999999999999999", "integer literal 99999999999999999999 out of range at position 8"},
      {"Size > 9223372036854775808", "integer literal 9223372036854775808 out of range at position 8"},
      {"Foo == 1", R"(unknown variable "Foo" at position 1)"},
      {R"(path == "x")", R"(unknown variable "path" at position 1)"},
      {R"(Size + "a" == 3)", R"(operator "+" not defined on int and string at position 6)"},
      {"Name > 3", R"(operator ">" not defined on string and int at position 6)"},
      {R"(Name - "a" == "")", R"(operator "-" not defined on string and string at position 6)"},
      {"true == true", R"(operator "==" not defined on bool and bool at position 6)"},
      {"[1] == [1]", R"(operator "==" not defined on list of int and list of int at position 5)"},
      {"Size > 1 and Name", R"(operator "and" not defined on bool and string at position 10)"},
      {"Size || true", R"(operator "||" not defined on int and bool at position 6)"},
      {"not Size", R"(operator "not" not defined on int at position 1)"},
      {"!Name", R"(operator "!" not defined on string at position 1)"},
      {"-Name == 1", R"(operator "-" not defined on string at position 1)"},
      {"Name contains 1", R"(operator "contains" not defined on string and int at position 6)"},
      {"Size startsWith 1", R"(operator "startsWith" not defined on int and int at position 6)"},
      {R"(Size in ["a"])", R"(operator "in" not defined on int and list of string at position 6)"},
      {"true in []", R"(operator "in" not defined on bool and empty list at position 6)"},
      {R"(Name in "abc")", R"(operator "in" needs a list on the right, got string at position 6)"},
      {R"(Size in [1, "a"])", "list items must share one type, got int and string at position 13"},
      {"Size in [true]", "list items must be int or string, got bool at position 10"},
      {R"(Name matches "(")", R"(invalid regular expression "(": missing ): ( at position 14)"},
      {"Size + 1", "expression must be a bool, got int at position 1"},
      {"Name", "expression must be a bool, got string at position 1"},
      {"  [1]", "expression must be a bool, got list of int at position 3"},
      {std::string(300, '(') + "true" + std::string(300, ')'),
       "expression nested too deeply at position 257"},
  };
  for (const auto& c : cases) {
    auto compiled = engine::FileExpr::Compile(c.expr);
    ASSERT_FALSE(compiled.has_value()) << c.expr;
    EXPECT_EQ(compiled.error().message(), c.error) << c.expr;
    // Through the cache the same error comes back every time: errors are not kept.
    for (int i = 0; i < 2; ++i) {
      auto r = engine::evaluateFileExpression(c.expr, Report());
      ASSERT_FALSE(r.has_value()) << c.expr;
      EXPECT_EQ(r.error().message(), c.error) << c.expr;
    }
  }
}

// Long input must end in an error instead of exhausting the call stack. The additions nest to the
// left and the minus signs nest as prefixes, so both forms are bounded. The position is left out
// of the comparison.
TEST(FileExpr, DeepArithmeticIsRejectedNotOverflowingTheStack) {
  std::string expr;
  for (int i = 0; i < 5000; ++i) expr += "1 + ";
  auto r = engine::FileExpr::Compile(expr + "1 > 0");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("expression nested too deeply at position"), std::string::npos);
  r = engine::FileExpr::Compile(std::string(100000, '-') + "1 < 0");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("expression nested too deeply at position"), std::string::npos);
}

// The case ending in "or true" still fails, because the left side runs first and its error is not
// rescued by the right. Compile is asserted separately, so an error that moved to compile time
// would fail here even with the same text.
TEST(FileExpr, RunErrorsNameThePosition) {
  const std::vector<ErrorCase> cases = {
      {"Size / (Size - 1500) == 0", "division by zero at position 6"},
      {"Size % 0 == 0", "modulo by zero at position 6"},
      {"1 / 0 == 0 or true", "division by zero at position 3"},
      {R"(Name matches ("(" + Type))",
       R"(invalid regular expression "(File": missing ): (File at position 6)"},
  };
  for (const auto& c : cases) {
    auto compiled = engine::FileExpr::Compile(c.expr);
    ASSERT_TRUE(compiled.has_value()) << c.expr << ": " << compiled.error().message();
    auto r = compiled->Evaluate(Report());
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().message(), c.error) << c.expr;
  }
}

// Comparing the pointers shows identity, not just equal content. b is requested between a and c,
// so the first entry has to survive another insertion for c to return the same object.
TEST(FileExpr, SameTextCompilesOnceAndEntriesStay) {
  auto a = engine::CompileFileExpressionCached("Size >= 0 and CreateTime == 0");
  auto b = engine::CompileFileExpressionCached("Size < 0");
  auto c = engine::CompileFileExpressionCached("Size >= 0 and CreateTime == 0");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *c);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)->text(), "Size >= 0 and CreateTime == 0");
}

TEST(FileExpr, CacheSharedByConcurrentWalks) {
  // Each thread walks entries of its own sizes and names through a few expressions; every result is
  // checked against what the expression means.
  const std::vector<std::string> exprs = {
      "Size > 1000",
      R"(Name endsWith ".log" or Size % 3 == 0)",
      R"(Name matches ("^" + Type) and Size < 500)",
      R"(Type in ["File", "Link"] && not (Path contains "tmp"))",
  };
  // Restates the expressions in the order of exprs, so the two lists must change together. A
  // prefix test can replace the regular expression because the types hold no special characters;
  // the empty type matches every name in both.
  auto expected = [](size_t e, const std::string& path, const std::string& name, const std::string& type,
                     int64_t size) {
    switch (e) {
      case 0:
        return size > 1000;
      case 1:
        return name.ends_with(".log") || size % 3 == 0;
      case 2:
        return name.starts_with(type) && size < 500;
      default:
        return (type == "File" || type == "Link") && path.find("tmp") == std::string::npos;
    }
  };
  // Both vectors have their full size before the threads start, and each thread writes only at its
  // own index t, so no lock is needed. The block below ends the life of the jthreads, which joins
  // them before the results are read.
  std::vector<int> wrong(4, 0);
  std::vector<std::map<std::string, const engine::FileExpr*>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        static const char* kTypes[] = {"File", "Link", "Device", ""};
        for (int i = 0; i < 1000; ++i) {
          // The offset t starts the threads on different expressions. The type changes every four
          // steps, so within sixteen steps a thread has paired each expression with each type.
          const size_t e = static_cast<size_t>(i + t) % exprs.size();
          const std::string type = kTypes[(i / 4 + t) % 4];
          const std::string name =
              (i % 5 == 0 ? type : "f") + std::to_string(i) + (i % 7 == 0 ? ".log" : ".dat");
          // For the last expression the parity of i is fixed within a thread: odd for t = 0, so
          // the path contains "tmp", and even for t = 1, so it does not. Its two outcomes need
          // more than one thread.
          const std::string path = (i % 2 ? "/tmp/" : "/srv/") + name;
          engine::FileExprEnv env;
          env.Path = path;
          env.Name = name;
          env.Type = type;
          env.Size = (i * 37 + t * 101) % 2000;
          auto r = engine::evaluateFileExpression(exprs[e], env);
          if (!r || *r != expected(e, path, name, type, env.Size)) ++wrong[t];
          auto compiled = engine::CompileFileExpressionCached(exprs[e]);
          if (compiled) seen[t][exprs[e]] = *compiled;
        }
      });
    }
  }
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // Map equality compares the pointers as well, so all threads must have ended with the same
    // compiled object for each text.
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " saw another compiled form";
  }
}

}  // namespace
