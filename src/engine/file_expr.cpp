/*
 * Compiles a small expression language over a file's path, name, type, size and times into an
 * array of typed nodes, and evaluates it to a bool for one entry. Lex makes tokens, Parser checks
 * types while it appends nodes, and Eval walks them by index from the root. After parsing, a
 * Program changes only in its table of runtime patterns, which has its own mutex, so threads can
 * share it. evaluateFileExpression takes compiled expressions from a process-wide cache whose
 * entries are never removed, which keeps the pointers it hands out valid.
 */
#include "engine/file_expr.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <forward_list>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine {

namespace {

constexpr int kMaxDepth = 256;                    // nesting; bounds the recursion of parse and run
constexpr size_t kMaxTextSize = size_t{1} << 20;  // positions fit in 32 bits with room to spare
constexpr size_t kMaxRuntimeRegexes = 256;        // per expression; beyond it patterns are not kept
// 2^63, one more than INT64_MAX: the largest magnitude a literal can have, and only behind a minus
// sign.
constexpr uint64_t kMinIntMagnitude = uint64_t{1} << 63;

enum class Ty : uint8_t { Bool, Int, Text, List };

// The operand type is part of the operator (EqInt, EqText), chosen once by the parser, so Eval can
// pick the right accessor without looking at types again.
enum class Op : uint8_t {
  // int
  IntConst,
  Size,
  ModTime,
  CreateTime,
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  // string
  TextConst,
  Path,
  Name,
  Type,
  Concat,
  // bool
  BoolConst,
  Not,
  And,
  Or,
  EqInt,
  NeInt,
  LtInt,
  LeInt,
  GtInt,
  GeInt,
  EqText,
  NeText,
  LtText,
  LeText,
  GtText,
  GeText,
  Contains,
  StartsWith,
  EndsWith,
  MatchConst,
  MatchRuntime,
  InInt,
  InText,
  // list literal, only as the right side of "in"
  List,
};

// One node of the expression tree. Children are indices into Program::nodes rather than pointers,
// because the vector moves its elements when it grows.
struct Node {
  Op op;
  Ty ty;
  Ty elem = Ty::Int;   // List: type of the items, when there are any
  // In "Size + 1 == 2" the "==" node has pos 10 and start 1. Errors about an operator point at
  // pos, errors about a whole operand at start.
  uint32_t pos = 0;    // 1-based column of the operator or operand
  uint32_t start = 0;  // 1-based column where the sub-expression starts
  // Height of the subtree, 1 for a leaf. Parser::Add keeps it up to date, since Eval recurses this
  // deep.
  int depth = 1;
  // Operands, -1 when absent; And, Or and List keep their children in items instead.
  int32_t a = -1, b = -1;
  int64_t num = 0;             // IntConst, BoolConst; MatchConst: index into Program::regexes
  std::string str;             // TextConst
  std::vector<int32_t> items;  // List, And, Or
};

// Being transparent, it lets the maps be searched with a string_view without building a
// std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// RE2 logs bad patterns by default; here the caller reads ok() and error() and returns the message
// itself.
RE2::Options RegexOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

struct FileExpr::Program {
  std::string text;
  std::vector<Node> nodes;
  // Not necessarily the last node: "true or false or true" stores true at 0, false at 1, the Or at
  // 2 and the last true at 3, so the root is 2.
  int32_t root = -1;
  std::vector<std::unique_ptr<const RE2>> regexes;  // "matches" with a literal pattern

  // "matches" with a pattern computed per entry: each distinct pattern compiled once.
  std::mutex runtime_mu;
  // The regexes sit behind unique_ptr and are not erased, so a pointer taken under the lock stays
  // valid after it, even when the map rehashes.
  std::unordered_map<std::string, std::unique_ptr<const RE2>, TextHash, std::equal_to<>> runtime;
};

namespace {

using Program = FileExpr::Program;

// ---- tokens ----

enum class Tok : uint8_t {
  End,
  Ident,
  Int,
  Str,
  LParen,
  RParen,
  LBrack,
  RBrack,
  Comma,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Plus,
  Minus,
  Mul,
  Div,
  Mod,
  AndAnd,
  OrOr,
  Bang,
};

// src points into the text given to Lex, or into its operator table, so that text must outlive the
// tokens. str holds its own copy, because resolving escapes changes the content.
struct Token {
  Tok kind;
  uint32_t pos;          // 1-based column
  std::string_view src;  // the token as written
  uint64_t num = 0;      // Int
  std::string str;       // Str, escapes resolved
};

std::unexpected<util::Error> ErrAt(uint32_t pos, std::string_view what) {
  return util::Fail(fmt::format("{} at position {}", what, pos));
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits the text into tokens and stops at the first error. A successful result ends with an End
// token, which the parser relies on: it reads the current token without a bounds check and does
// not advance past End.
util::Result<std::vector<Token>> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  // Columns count bytes, not characters: a two-byte UTF-8 character inside a string moves the
  // following columns by two.
  auto col = [](size_t at) { return static_cast<uint32_t>(at + 1); };
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i == s.size()) {
      out.push_back({Tok::End, col(i), {}});
      return out;
    }
    const size_t b = i;
    const char c = s[i];
    if (IsDigit(c)) {
      uint64_t v = 0;
      bool over = false;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests v * 10 + d > 2^63 without overflowing. With v = 922337203685477580, the digit 8
        // gives a limit of 922337203685477580 and passes; the digit 9 lowers the limit to
        // 922337203685477579 and sets over. The loop still runs on, so the error shows the whole
        // literal.
        if (v > (kMinIntMagnitude - d) / 10) over = true;
        if (!over) v = v * 10 + d;
      }
      // 2^63 itself is let through for "-9223372036854775808"; the parser rejects it elsewhere.
      if (over) return ErrAt(col(b), fmt::format("integer literal {} out of range", s.substr(b, i - b)));
      out.push_back({Tok::Int, col(b), s.substr(b, i - b), v});
      continue;
    }
    if (IsIdentStart(c)) {
      while (i < s.size() && (IsIdentStart(s[i]) || IsDigit(s[i]))) ++i;
      // Keywords such as "and" or "in" are Ident tokens too; the parser tells them apart by their
      // text.
      out.push_back({Tok::Ident, col(b), s.substr(b, i - b)});
      continue;
    }
    if (c == '"') {
      std::string str;
      for (++i;; ++i) {
        // Reported at the opening quote, as the end of the text would say little about which
        // string was left open.
        if (i >= s.size()) return ErrAt(col(b), "unterminated string literal");
        if (s[i] == '"') break;
        if (s[i] != '\\') {
          str += s[i];
          continue;
        }
        if (i + 1 >= s.size()) return ErrAt(col(b), "unterminated string literal");
        switch (s[i + 1]) {
          case '"':
            str += '"';
            break;
          case '\\':
            str += '\\';
            break;
          case 'n':
            str += '\n';
            break;
          case 't':
            str += '\t';
            break;
          default:
            return ErrAt(col(i), fmt::format("unknown escape sequence {}", Quote(s.substr(i, 2))));
        }
        // Skips the backslash; the loop's own increment then skips the escaped character.
        ++i;
      }
      // Steps over the closing quote, so src covers the literal with both quotes.
      ++i;
      Token t{Tok::Str, col(b), s.substr(b, i - b)};
      t.str = std::move(str);
      out.push_back(std::move(t));
      continue;
    }
    // The first match wins, so the two-character operators have to come first: otherwise "<="
    // would be read as "<" and then fail at "=". A single "=" or "&" has no entry and is an
    // unexpected character.
    static constexpr struct {
      std::string_view text;
      Tok kind;
    } kOps[] = {
        {"==", Tok::Eq},    {"!=", Tok::Ne},    {"<=", Tok::Le},    {">=", Tok::Ge},   {"&&", Tok::AndAnd},
        {"||", Tok::OrOr},  {"<", Tok::Lt},     {">", Tok::Gt},     {"+", Tok::Plus},  {"-", Tok::Minus},
        {"*", Tok::Mul},    {"/", Tok::Div},    {"%", Tok::Mod},    {"!", Tok::Bang},  {"(", Tok::LParen},
        {")", Tok::RParen}, {"[", Tok::LBrack}, {"]", Tok::RBrack}, {",", Tok::Comma},
    };
    bool found = false;
    for (const auto& op : kOps) {
      if (s.substr(i).starts_with(op.text)) {
        out.push_back({op.kind, col(b), op.text});
        i += op.text.size();
        found = true;
        break;
      }
    }
    if (found) continue;
    // Show a whole UTF-8 character rather than its first byte.
    const auto lead = static_cast<unsigned char>(c);
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return ErrAt(col(b),
                 fmt::format("unexpected character {}", Quote(s.substr(b, std::min(len, s.size() - b)))));
  }
}

// ---- parser and type checker ----

const char* TypeName(Ty t) {
  switch (t) {
    case Ty::Bool:
      return "bool";
    case Ty::Int:
      return "int";
    case Ty::Text:
      return "string";
    case Ty::List:
      return "list";
  }
  return "?";
}

// Recursive descent with one method per precedence level, from Or (loosest) to Primary (tightest).
// Each method returns the index of the node it built, or the first error. "not Size > 1 + 2 * 3"
// becomes not (Size > (1 + (2 * 3))). Types are checked as soon as both operands are known, so
// each stored operator node has operands that Eval can handle.
class Parser {
 public:
  Parser(std::vector<Token> toks, Program& prog) : toks_(std::move(toks)), prog_(prog) {}

  util::Result<int32_t> Parse() {
    auto root = Or();
    if (!root) return root;
    // Or stops at the first token it cannot use; in "true false" that is the second word, which
    // would otherwise be ignored.
    if (Cur().kind != Tok::End) return Unexpected();
    const Node& n = prog_.nodes[*root];
    if (n.ty != Ty::Bool) {
      return ErrAt(n.start, fmt::format("expression must be a bool, got {}", TypeOf(*root)));
    }
    return root;
  }

 private:
  // Counts a level for as long as it is in scope, so the early error returns restore depth_ as
  // well.
  struct Nest {
    explicit Nest(int& d) : d_(d) { ++d_; }
    ~Nest() { --d_; }
    int& d_;
  };

  const Token& Cur() const { return toks_[k_]; }
  bool IsKeyword(std::string_view kw) const { return Cur().kind == Tok::Ident && Cur().src == kw; }
  // The reference stays valid while later tokens are parsed, because toks_ does not change after
  // construction. Callers depend on this when they keep op across a recursive call.
  const Token& Next() { return toks_[k_++]; }

  std::unexpected<util::Error> Unexpected() const {
    if (Cur().kind == Tok::End) return ErrAt(Cur().pos, "unexpected end of expression");
    return ErrAt(Cur().pos, fmt::format("unexpected token {}", Quote(Cur().src)));
  }
  // Limits the parser's own recursion, which node depth cannot do: a run of "(" recurses without
  // creating a node. To be called after Nest has counted the new level.
  util::Status CheckNesting() const {
    if (depth_ > kMaxDepth) return ErrAt(Cur().pos, "expression nested too deeply");
    return {};
  }

  std::string TypeOf(int32_t i) const {
    const Node& n = prog_.nodes[i];
    if (n.ty != Ty::List) return TypeName(n.ty);
    if (n.items.empty()) return "empty list";
    return fmt::format("list of {}", TypeName(n.elem));
  }

  // Stores a node whose children are already stored, and sets its depth from theirs. This catches
  // trees that grow without parser recursion: "1 + 1 + 1" is parsed in a loop, yet its nodes have
  // depths 1, 2 and 3.
  util::Result<int32_t> Add(Node n) {
    for (int32_t c : {n.a, n.b}) {
      if (c >= 0) n.depth = std::max(n.depth, prog_.nodes[c].depth + 1);
    }
    for (int32_t c : n.items) n.depth = std::max(n.depth, prog_.nodes[c].depth + 1);
    if (n.depth > kMaxDepth) return ErrAt(n.pos, "expression nested too deeply");
    prog_.nodes.push_back(std::move(n));
    // The cast cannot overflow: each node uses up at least one byte of text, and Compile limits
    // the text to 2^20 bytes.
    return static_cast<int32_t>(prog_.nodes.size() - 1);
  }

  util::Result<int32_t> Leaf(Op op, Ty ty, const Token& t) {
    Node n{op, ty};
    n.pos = n.start = t.pos;
    return Add(std::move(n));
  }

  std::unexpected<util::Error> NotDefined(std::string_view op, uint32_t pos, int32_t l, int32_t r) const {
    return ErrAt(pos, fmt::format("operator {} not defined on {} and {}", Quote(op), TypeOf(l), TypeOf(r)));
  }

  // "a or b or c" becomes one node with three items: flat, so long chains do not nest deeply.
  util::Result<int32_t> Logical(Op op, std::string_view text, uint32_t pos, int32_t l, int32_t r) {
    if (prog_.nodes[l].ty != Ty::Bool || prog_.nodes[r].ty != Ty::Bool) return NotDefined(text, pos, l, r);
    // Only the left side is merged, so "a or (b or c)" keeps its inner node. No parent refers to l
    // yet, so raising its depth here leaves no ancestor with an outdated one.
    if (prog_.nodes[l].op == op) {
      prog_.nodes[l].items.push_back(r);
      prog_.nodes[l].depth = std::max(prog_.nodes[l].depth, prog_.nodes[r].depth + 1);
      return l;
    }
    Node n{op, Ty::Bool};
    n.pos = pos;
    n.start = prog_.nodes[l].start;
    n.items = {l, r};
    return Add(std::move(n));
  }

  util::Result<int32_t> Or() {
    Nest nest(depth_);
    if (auto st = CheckNesting(); !st) return util::Fail(st.error());
    auto l = And();
    if (!l) return l;
    while (Cur().kind == Tok::OrOr || IsKeyword("or")) {
      const Token& op = Next();
      auto r = And();
      if (!r) return r;
      l = Logical(Op::Or, op.src, op.pos, *l, *r);
      if (!l) return l;
    }
    return l;
  }

  util::Result<int32_t> And() {
    auto l = Not();
    if (!l) return l;
    while (Cur().kind == Tok::AndAnd || IsKeyword("and")) {
      const Token& op = Next();
      auto r = Not();
      if (!r) return r;
      l = Logical(Op::And, op.src, op.pos, *l, *r);
      if (!l) return l;
    }
    return l;
  }

  // Binds looser than comparisons, also when written "!": "!Size == 0" means !(Size == 0), unlike
  // in C. It calls itself for the operand, so "not not x" works and each "not" counts as a level.
  util::Result<int32_t> Not() {
    if (Cur().kind != Tok::Bang && !IsKeyword("not")) return Comparison();
    Nest nest(depth_);
    if (auto st = CheckNesting(); !st) return util::Fail(st.error());
    const Token& op = Next();
    auto x = Not();
    if (!x) return x;
    if (prog_.nodes[*x].ty != Ty::Bool) {
      return ErrAt(op.pos, fmt::format("operator {} not defined on {}", Quote(op.src), TypeOf(*x)));
    }
    Node n{Op::Not, Ty::Bool};
    n.pos = n.start = op.pos;
    n.a = *x;
    return Add(std::move(n));
  }

  bool AtComparison() const {
    switch (Cur().kind) {
      case Tok::Eq:
      case Tok::Ne:
      case Tok::Lt:
      case Tok::Le:
      case Tok::Gt:
      case Tok::Ge:
        return true;
      default:
        return IsKeyword("contains") || IsKeyword("startsWith") || IsKeyword("endsWith") ||
               IsKeyword("matches") || IsKeyword("in");
    }
  }

  // Groups from the left, but a chain always ends in a type error: "1 < 2 < 3" compares the bool
  // of "1 < 2" with 3, and Compare accepts no bool operand.
  util::Result<int32_t> Comparison() {
    auto l = Additive();
    if (!l) return l;
    while (AtComparison()) {
      const Token& op = Next();
      auto r = Additive();
      if (!r) return r;
      l = Compare(op, *l, *r);
      if (!l) return l;
    }
    return l;
  }

  util::Result<int32_t> Compare(const Token& op, int32_t l, int32_t r) {
    const Ty lt = prog_.nodes[l].ty, rt = prog_.nodes[r].ty;
    // BoolConst is only a placeholder; each path below sets the real operator before the node is
    // added.
    Node n{Op::BoolConst, Ty::Bool};
    n.pos = op.pos;
    n.start = prog_.nodes[l].start;
    n.a = l;
    n.b = r;
    if (op.kind != Tok::Ident) {
      static constexpr std::pair<Tok, std::pair<Op, Op>> kCmp[] = {
          {Tok::Eq, {Op::EqInt, Op::EqText}}, {Tok::Ne, {Op::NeInt, Op::NeText}},
          {Tok::Lt, {Op::LtInt, Op::LtText}}, {Tok::Le, {Op::LeInt, Op::LeText}},
          {Tok::Gt, {Op::GtInt, Op::GtText}}, {Tok::Ge, {Op::GeInt, Op::GeText}},
      };
      // Equality too is limited to int with int and text with text; two bools or two lists are
      // refused.
      if (lt != rt || (lt != Ty::Int && lt != Ty::Text)) return NotDefined(op.src, op.pos, l, r);
      for (const auto& [tok, ops] : kCmp) {
        if (tok == op.kind) n.op = lt == Ty::Int ? ops.first : ops.second;
      }
      return Add(std::move(n));
    }
    if (op.src == "in") {
      if (rt != Ty::List) {
        return ErrAt(op.pos, fmt::format("operator \"in\" needs a list on the right, got {}", TypeOf(r)));
      }
      const Node& list = prog_.nodes[r];
      // An empty list has no item type, so elem is ignored and int or text may stand on the left;
      // the test is then false at run time.
      if ((lt != Ty::Int && lt != Ty::Text) || (!list.items.empty() && list.elem != lt)) {
        return NotDefined(op.src, op.pos, l, r);
      }
      n.op = lt == Ty::Int ? Op::InInt : Op::InText;
      return Add(std::move(n));
    }
    if (lt != Ty::Text || rt != Ty::Text) return NotDefined(op.src, op.pos, l, r);
    if (op.src == "contains") {
      n.op = Op::Contains;
    } else if (op.src == "startsWith") {
      n.op = Op::StartsWith;
    } else if (op.src == "endsWith") {
      n.op = Op::EndsWith;
    } else if (prog_.nodes[r].op == Op::TextConst) {
      const Node& pat = prog_.nodes[r];
      auto re = std::make_unique<const RE2>(pat.str, RegexOptions());
      if (!re->ok()) {
        return ErrAt(pat.pos, fmt::format("invalid regular expression {}: {}", Quote(pat.str), re->error()));
      }
      prog_.regexes.push_back(std::move(re));
      n.op = Op::MatchConst;
      n.num = static_cast<int64_t>(prog_.regexes.size() - 1);
    } else {
      n.op = Op::MatchRuntime;
    }
    return Add(std::move(n));
  }

  util::Result<int32_t> Arith(const Token& op, int32_t l, int32_t r) {
    const Ty lt = prog_.nodes[l].ty, rt = prog_.nodes[r].ty;
    Node n{Op::Add, Ty::Int};
    n.pos = op.pos;
    n.start = prog_.nodes[l].start;
    n.a = l;
    n.b = r;
    // "+" joins two texts; text with int falls through to the type error, as nothing is converted
    // implicitly.
    if (op.kind == Tok::Plus && lt == Ty::Text && rt == Ty::Text) {
      n.op = Op::Concat;
      n.ty = Ty::Text;
      return Add(std::move(n));
    }
    if (lt != Ty::Int || rt != Ty::Int) return NotDefined(op.src, op.pos, l, r);
    switch (op.kind) {
      case Tok::Plus:
        n.op = Op::Add;
        break;
      case Tok::Minus:
        n.op = Op::Sub;
        break;
      case Tok::Mul:
        n.op = Op::Mul;
        break;
      case Tok::Div:
        n.op = Op::Div;
        break;
      default:
        n.op = Op::Mod;
        break;
    }
    return Add(std::move(n));
  }

  // The loop groups from the left: "10 - 3 - 2" is (10 - 3) - 2 = 5. Multiplicative does the same
  // one level tighter.
  util::Result<int32_t> Additive() {
    auto l = Multiplicative();
    if (!l) return l;
    while (Cur().kind == Tok::Plus || Cur().kind == Tok::Minus) {
      const Token& op = Next();
      auto r = Multiplicative();
      if (!r) return r;
      l = Arith(op, *l, *r);
      if (!l) return l;
    }
    return l;
  }

  util::Result<int32_t> Multiplicative() {
    auto l = Unary();
    if (!l) return l;
    while (Cur().kind == Tok::Mul || Cur().kind == Tok::Div || Cur().kind == Tok::Mod) {
      const Token& op = Next();
      auto r = Unary();
      if (!r) return r;
      l = Arith(op, *l, *r);
      if (!l) return l;
    }
    return l;
  }

  util::Result<int32_t> Unary() {
    if (Cur().kind != Tok::Minus) return Primary();
    Nest nest(depth_);
    if (auto st = CheckNesting(); !st) return util::Fail(st.error());
    const Token& op = Next();
    if (Cur().kind == Tok::Int) {  // a negative literal, which may reach the int64 minimum
      const Token& lit = Next();
      Node n{Op::IntConst, Ty::Int};
      n.pos = n.start = op.pos;
      // Negates in unsigned arithmetic: for 2^63 the result is again 2^63, which the cast turns
      // into the int64 minimum. A signed negation could not hold the positive value first.
      n.num = static_cast<int64_t>(uint64_t{0} - lit.num);
      return Add(std::move(n));
    }
    auto x = Unary();
    if (!x) return x;
    if (prog_.nodes[*x].ty != Ty::Int) {
      return ErrAt(op.pos, fmt::format("operator \"-\" not defined on {}", TypeOf(*x)));
    }
    Node n{Op::Neg, Ty::Int};
    n.pos = n.start = op.pos;
    n.a = *x;
    return Add(std::move(n));
  }

  util::Result<int32_t> Primary() {
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::Int: {
        // Reached only when no minus sign stands directly before the literal, so 2^63 does not fit
        // here.
        if (t.num >= kMinIntMagnitude)
          return ErrAt(t.pos, fmt::format("integer literal {} out of range", t.src));
        Next();
        Node n{Op::IntConst, Ty::Int};
        n.pos = n.start = t.pos;
        n.num = static_cast<int64_t>(t.num);
        return Add(std::move(n));
      }
      case Tok::Str: {
        Next();
        Node n{Op::TextConst, Ty::Text};
        n.pos = n.start = t.pos;
        n.str = t.str;
        return Add(std::move(n));
      }
      case Tok::Ident:
        return Identifier();
      // Parentheses leave no node; the inner index is returned as it is. "(a or b) or c" is
      // therefore merged into one Or, and start is the column of the inner expression.
      case Tok::LParen: {
        Next();
        auto x = Or();
        if (!x) return x;
        if (Cur().kind != Tok::RParen) return Unexpected();
        Next();
        return x;
      }
      case Tok::LBrack:
        return List();
      default:
        return Unexpected();
    }
  }

  util::Result<int32_t> Identifier() {
    static constexpr std::string_view kKeywords[] = {"and",      "or",         "not",      "in",
                                                     "contains", "startsWith", "endsWith", "matches"};
    static constexpr struct {
      std::string_view name;
      Op op;
      Ty ty;
    } kVars[] = {
        {"Path", Op::Path, Ty::Text},      {"Name", Op::Name, Ty::Text},
        {"Type", Op::Type, Ty::Text},      {"Size", Op::Size, Ty::Int},
        {"ModTime", Op::ModTime, Ty::Int}, {"CreateTime", Op::CreateTime, Ty::Int},
    };
    const Token& t = Cur();
    // Keywords are not operands, so "Size + in" is reported as an unexpected token and not as an
    // unknown variable.
    if (std::find(std::begin(kKeywords), std::end(kKeywords), t.src) != std::end(kKeywords))
      return Unexpected();
    Next();
    if (t.src == "true" || t.src == "false") {
      Node n{Op::BoolConst, Ty::Bool};
      n.pos = n.start = t.pos;
      n.num = t.src == "true";
      return Add(std::move(n));
    }
    for (const auto& v : kVars) {
      if (v.name == t.src) return Leaf(v.op, v.ty, t);
    }
    return ErrAt(t.pos, fmt::format("unknown variable {}", Quote(t.src)));
  }

  // Items are full expressions, not just constants: "[Size, 1 + 2]" is valid. The list node is
  // added last, after its items, so that Add can work out its depth.
  util::Result<int32_t> List() {
    Nest nest(depth_);
    if (auto st = CheckNesting(); !st) return util::Fail(st.error());
    const Token& open = Next();
    Node n{Op::List, Ty::List};
    n.pos = n.start = open.pos;
    if (Cur().kind == Tok::RBrack) {
      Next();
      return Add(std::move(n));
    }
    for (;;) {
      auto item = Or();
      if (!item) return item;
      // The reference is good only until the next Or(), which may grow the vector; it is taken
      // anew for each item.
      const Node& in = prog_.nodes[*item];
      if (in.ty != Ty::Int && in.ty != Ty::Text) {
        return ErrAt(in.start, fmt::format("list items must be int or string, got {}", TypeOf(*item)));
      }
      if (n.items.empty()) {
        n.elem = in.ty;
      } else if (in.ty != n.elem) {
        return ErrAt(in.start, fmt::format("list items must share one type, got {} and {}", TypeName(n.elem),
                                           TypeName(in.ty)));
      }
      n.items.push_back(*item);
      if (Cur().kind == Tok::RBrack) break;
      if (Cur().kind != Tok::Comma) return Unexpected();
      // After a comma another item must follow: "[1,]" fails at the bracket.
      Next();
    }
    Next();
    return Add(std::move(n));
  }

  std::vector<Token> toks_;
  Program& prog_;
  size_t k_ = 0;
  int depth_ = 0;
};

// ---- evaluation ----

int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }
// Int arithmetic goes through unsigned values because signed overflow is undefined in C++. Wrapped
// back, INT64_MAX + 1 gives INT64_MIN.
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

// One evaluation. The first run error is kept and ends the work of every enclosing "and"/"or"; the
// values returned after it are placeholders that the caller discards.
class Eval {
 public:
  // Keeps references only: the program and the entry must outlive the evaluation.
  Eval(Program& p, const FileExprEnv& env) : p_(p), env_(env) {}

  std::optional<util::Error> err;

  bool Bool(int32_t i) {
    const Node& n = p_.nodes[i];
    switch (n.op) {
      case Op::BoolConst:
        return n.num != 0;
      case Op::Not:
        return !Bool(n.a);
      case Op::And:
        for (int32_t c : n.items) {
          // err is tested after the child has run, because a placeholder can come out as true: in
          // "not (1 / 0 == 1)" the division yields 0, the comparison false and the "not" true.
          if (!Bool(c) || err) return false;
        }
        return true;
      case Op::Or:
        for (int32_t c : n.items) {
          // Stops at the first true item, so "Size == 0 or 100 / Size > 5" does not divide when
          // Size is 0. After an error it returns false.
          if (Bool(c) || err) return !err;
        }
        return false;
      case Op::EqInt:
        return Int(n.a) == Int(n.b);
      case Op::NeInt:
        return Int(n.a) != Int(n.b);
      case Op::LtInt:
        return Int(n.a) < Int(n.b);
      case Op::LeInt:
        return Int(n.a) <= Int(n.b);
      case Op::GtInt:
        return Int(n.a) > Int(n.b);
      case Op::GeInt:
        return Int(n.a) >= Int(n.b);
      case Op::EqText:
        return Text(n.a) == Text(n.b);
      case Op::NeText:
        return Text(n.a) != Text(n.b);
      case Op::LtText:
        return Text(n.a) < Text(n.b);
      case Op::LeText:
        return Text(n.a) <= Text(n.b);
      case Op::GtText:
        return Text(n.a) > Text(n.b);
      case Op::GeText:
        return Text(n.a) >= Text(n.b);
      case Op::Contains: {
        const std::string_view s = Text(n.a);
        return s.contains(Text(n.b));
      }
      case Op::StartsWith: {
        const std::string_view s = Text(n.a);
        return s.starts_with(Text(n.b));
      }
      case Op::EndsWith: {
        const std::string_view s = Text(n.a);
        return s.ends_with(Text(n.b));
      }
      case Op::MatchConst:
        // Finds the pattern anywhere in the text: "b" matches "abc". Whole-text matches need ^ and
        // $ in the pattern.
        return RE2::PartialMatch(Text(n.a), *p_.regexes[n.num]);
      case Op::MatchRuntime:
        return MatchRuntime(n);
      case Op::InInt: {
        // The left side is computed once; items are computed one by one until a match, so a
        // division by zero in a later item goes unnoticed.
        const int64_t x = Int(n.a);
        for (int32_t c : p_.nodes[n.b].items) {
          if (Int(c) == x) return true;
        }
        return false;
      }
      case Op::InText: {
        const std::string_view x = Text(n.a);
        for (int32_t c : p_.nodes[n.b].items) {
          if (Text(c) == x) return true;
        }
        return false;
      }
      default:
        return false;  // the type checker lets nothing else reach here
    }
  }

 private:
  int64_t Int(int32_t i) {
    const Node& n = p_.nodes[i];
    switch (n.op) {
      case Op::IntConst:
        return n.num;
      case Op::Size:
        return env_.Size;
      case Op::ModTime:
        return env_.ModTime;
      case Op::CreateTime:
        return env_.CreateTime;
      case Op::Neg:
        return Wrap(0 - U(Int(n.a)));
      case Op::Add:
        return Wrap(U(Int(n.a)) + U(Int(n.b)));
      case Op::Sub:
        return Wrap(U(Int(n.a)) - U(Int(n.b)));
      case Op::Mul:
        return Wrap(U(Int(n.a)) * U(Int(n.b)));
      case Op::Div:
      case Op::Mod: {
        const int64_t a = Int(n.a), b = Int(n.b);
        // Fail records the error and supplies the 0 returned here as a placeholder.
        if (b == 0) return Fail(n, n.op == Op::Div ? "division by zero" : "modulo by zero");
        // Handled apart because both INT64_MIN / -1 and INT64_MIN % -1 are undefined in C++. The
        // remainder by -1 is 0 for every a.
        if (b == -1) return n.op == Op::Div ? Wrap(0 - U(a)) : 0;  // INT64_MIN / -1 wraps as well
        // Truncates towards zero: -7 / 2 is -3 and -7 % 2 is -1.
        return n.op == Op::Div ? a / b : a % b;
      }
      default:
        return 0;
    }
  }

  // Returns a view without copying; its characters belong to the node, the entry or built_, so it
  // must not be used after this Eval is gone.
  std::string_view Text(int32_t i) {
    const Node& n = p_.nodes[i];
    switch (n.op) {
      case Op::TextConst:
        return n.str;
      case Op::Path:
        return env_.Path;
      case Op::Name:
        return env_.Name;
      case Op::Type:
        return env_.Type;
      case Op::Concat: {
        const std::string_view l = Text(n.a);
        const std::string_view r = Text(n.b);
        // l and r may themselves point into built_: "a" + "b" + "c" first makes "ab", then "abc"
        // from it. Adding to a forward_list does not move the existing strings.
        std::string& s = built_.emplace_front();
        s.reserve(l.size() + r.size());
        s.append(l).append(r);
        return s;
      }
      default:
        return {};
    }
  }

  // Looks up or compiles the pattern under the lock, so threads sharing the program do not compile
  // the same one twice for the table. The match runs after the lock is released, since RE2 allows
  // concurrent matches on one const object.
  bool MatchRuntime(const Node& n) {
    const std::string_view s = Text(n.a);
    const std::string_view pattern = Text(n.b);
    // Owns a pattern that did not get into the full table, so that re stays valid until the match
    // below is done.
    std::unique_ptr<const RE2> unkept;
    const RE2* re = nullptr;
    {
      std::lock_guard lock(p_.runtime_mu);
      if (auto it = p_.runtime.find(pattern); it != p_.runtime.end()) {
        re = it->second.get();
      } else {
        auto fresh = std::make_unique<const RE2>(pattern, RegexOptions());
        if (!fresh->ok()) {
          // A bad pattern is not stored, so the next entry that produces it compiles it again and
          // gets its own error.
          return Fail(n, fmt::format("invalid regular expression {}: {}", Quote(pattern), fresh->error()));
        }
        re = fresh.get();
        if (p_.runtime.size() < kMaxRuntimeRegexes) {
          p_.runtime.emplace(std::string(pattern), std::move(fresh));
        } else {
          unkept = std::move(fresh);
        }
      }
    }
    return RE2::PartialMatch(s, *re);
  }

  // Returns int so that the same call serves as 0 in Int and as false in MatchRuntime. Later
  // errors are dropped in favour of the first.
  int Fail(const Node& n, std::string what) {
    if (!err) err.emplace(fmt::format("{} at position {}", what, n.pos));
    return 0;
  }

  Program& p_;
  const FileExprEnv& env_;
  std::forward_list<std::string> built_;  // texts made by "+"; a list so that views stay valid
};

}  // namespace

// These members are defined here because unique_ptr needs the complete Program type to destroy it,
// and that type is defined only in this source file.
FileExpr::FileExpr(std::unique_ptr<Program> prog) : prog_(std::move(prog)) {}
FileExpr::FileExpr(FileExpr&&) noexcept = default;
FileExpr& FileExpr::operator=(FileExpr&&) noexcept = default;
FileExpr::~FileExpr() = default;

const std::string& FileExpr::text() const { return prog_->text; }

util::Result<FileExpr> FileExpr::Compile(std::string_view text) {
  try {
    // Must come before Lex, which stores columns in 32 bits.
    if (text.size() > kMaxTextSize) return util::Fail("expression too long");
    auto toks = Lex(text);
    if (!toks) return util::Fail(toks.error());
    auto prog = std::make_unique<Program>();
    prog->text = std::string(text);
    // The tokens point into the caller's text, which is enough because parsing finishes before
    // Compile returns; the program keeps its own copy.
    auto root = Parser(std::move(*toks), *prog).Parse();
    if (!root) return util::Fail(root.error());
    prog->root = *root;
    return FileExpr(std::move(prog));
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("compile expression: {}", e.what()));
  }
}

util::Result<bool> FileExpr::Evaluate(const FileExprEnv& env) const {
  try {
    // A new Eval for each call keeps the error and the joined texts out of the shared program.
    Eval ev(*prog_, env);
    const bool v = ev.Bool(prog_->root);
    // Checked before v is used, since v may be a placeholder.
    if (ev.err) return util::Fail(std::move(*ev.err));
    return v;
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("evaluate expression: {}", e.what()));
  }
}

namespace {

struct ExprCache {
  std::shared_mutex mu;
  // unique_ptr keeps each expression at a fixed address when the map rehashes; callers hold plain
  // pointers to them.
  std::unordered_map<std::string, std::unique_ptr<const FileExpr>, TextHash, std::equal_to<>> exprs;
};

ExprCache& Cache() {
  static ExprCache* cache = new ExprCache;  // never destroyed: walks may still run during exit
  return *cache;
}

}  // namespace

util::Result<const FileExpr*> CompileFileExpressionCached(std::string_view text) {
  // A walk evaluates one expression for every entry: remember the last one per thread and skip the
  // lock. Safe because cache entries are never removed.
  thread_local std::string last_text;
  thread_local const FileExpr* last = nullptr;
  // The null test matters on a thread's first call: last_text is then empty and would equal an
  // empty expression.
  if (last != nullptr && last_text == text) return last;

  ExprCache& cache = Cache();
  const FileExpr* found = nullptr;
  {
    // A shared lock is enough to search, so threads with known expressions do not wait for each
    // other.
    std::shared_lock lock(cache.mu);
    if (auto it = cache.exprs.find(text); it != cache.exprs.end()) found = it->second.get();
  }
  if (found == nullptr) {
    // Compiled without a lock, so lookups go on meanwhile. Failures are not cached and are
    // compiled again on the next call.
    auto compiled = FileExpr::Compile(text);
    if (!compiled) return util::Fail(compiled.error());
    try {
      std::unique_lock lock(cache.mu);
      // Another thread may have added the same text since the lookup. try_emplace then keeps the
      // existing entry, and both threads use that one.
      auto [it, added] =
          cache.exprs.try_emplace(std::string(text), std::make_unique<const FileExpr>(std::move(*compiled)));
      found = it->second.get();
    } catch (const std::exception& e) {
      return util::Fail(fmt::format("expression cache: {}", e.what()));
    }
  }
  try {
    last_text.assign(text);
    last = found;
  } catch (const std::exception&) {
    // Copying the text can run out of memory; clearing last stops the remembered text and pointer
    // from being used as a pair. The result is still returned, and the next call goes through the
    // cache.
    last = nullptr;
  }
  return found;
}

util::Result<bool> evaluateFileExpression(std::string_view expression, const FileExprEnv& env) {
  auto expr = CompileFileExpressionCached(expression);
  if (!expr) return util::Fail(expr.error());
  return (*expr)->Evaluate(env);
}

}  // namespace engine
