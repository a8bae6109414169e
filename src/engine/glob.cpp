/*
 * Compiles glob patterns into small automata and runs them over paths. Parser turns the text into
 * a tree of nodes, Emit flattens the tree into instructions, and Glob::Compile closes the program
 * with kMatch, takes the literal tail as suffix and, for up to 64 instructions, builds bit tables.
 * Glob::Match rejects by suffix first, then picks MatchSmall or MatchGeneral, which must give the
 * same answer. doesPathMatchPattern works on the prefixed selection form and shares compiled globs
 * between threads through a process-wide cache that is locked for look-up and insertion but not
 * for matching.
 */
#include "engine/glob.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine {

namespace {

constexpr uint32_t kSep = '/';
// Bounds the mutual recursion of ParseSeq and Braces, and with it that of Emit. The outermost
// group is parsed at depth 0, so 64 nested groups compile and the 65th is an error.
constexpr int kMaxBraceDepth = 64;

// One UTF-8 code point at s[i], advancing i. A byte that does not start a well-formed sequence
// stands for itself, mapped above the Unicode range so that it never equals a real character.
uint32_t DecodeAt(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0x110000 + b0;
  }
  // On a bad continuation byte i advances by one, not by len, so the bytes after the faulty one
  // are decoded afresh and a real character among them is still seen.
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range count as malformed. C0 AF would
  // decode to 0x2F, a separator, but min is 0x80 there, so the two bytes yield 0x1100C0 and
  // 0x1100AF instead.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0x110000 + b0;
  }
  i += len;
  return cp;
}

// Inverse of DecodeAt, including the bytes mapped above Unicode: the suffix is compared with the
// raw path, so it needs the original bytes. U+00E9 gives C3 A9, and 0x1100FF gives the single byte
// FF.
void EncodeTo(uint32_t cp, std::string& out) {
  if (cp >= 0x110000) {
    out += static_cast<char>(cp - 0x110000);
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct CharClass {
  bool negated = false;
  std::array<uint64_t, 2> ascii{};                    // members below 128, one bit each
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // other members, inclusive

  // Expects lo <= hi. The part below 128 goes into the bitmap and the rest becomes one range: 0x78
  // to 0xFF sets bits 0x78 to 0x7F, after which lo is 128 and the range 128 to 255 is stored.
  void Add(uint32_t lo, uint32_t hi) {
    for (; lo <= hi && lo < 128; ++lo) ascii[lo >> 6] |= uint64_t{1} << (lo & 63);
    if (lo <= hi) ranges.emplace_back(lo, hi);
  }
  bool Matches(uint32_t c) const {
    // Tested before negation; otherwise "[!a]" would match a separator and let a class cross into
    // the next element.
    if (c == kSep) return false;
    bool in = false;
    if (c < 128) {
      in = (ascii[c >> 6] >> (c & 63)) & 1;
    } else {
      for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) {
          in = true;
          break;
        }
      }
    }
    return in != negated;
  }
};

// Pattern syntax tree. "**" as a whole element is folded with its neighbouring separator:
// "**/" becomes DirStar (zero or more "element/" units), a final "/**" becomes SlashRest (nothing,
// or "/" and anything), and a pattern that is just "**" (after folding) becomes All.
enum class Kind { Lit, Any, Class, Star, DirStar, SlashRest, All, Alt };

// The constructor is implicit so that nodes can be pushed as {kind} or {kind, arg}. An Alt holds
// one sequence per alternative, and an empty sequence is a valid alternative.
struct Node {
  Node(Kind k, uint32_t a = 0) : kind(k), arg(a) {}
  Kind kind;
  uint32_t arg;                         // code point (Lit) or class index (Class)
  std::vector<std::vector<Node>> alts;  // Alt
};
using Seq = std::vector<Node>;

// An escaped separator is parsed to the same literal, so "\/" counts here as well.
bool IsSepLit(const Node& n) { return n.kind == Kind::Lit && n.arg == kSep; }

}  // namespace

// The automaton: a Thompson program over code points.
struct Glob::Program {
  enum Op : uint8_t {
    kLit,    // consume arg, go on
    kAny,    // consume any non-separator, go on
    kClass,  // consume a member of classes[arg], go on
    kStar,   // consume any non-separator and stay; or go on without consuming
    kAll,    // consume anything and stay; or go on without consuming
    kSplit,  // go to arg and to arg2 without consuming
    kJmp,    // go to arg without consuming
    kMatch,
  };
  struct Inst {
    Op op;
    uint32_t arg = 0;
    uint32_t arg2 = 0;
  };

  std::string pattern;
  std::vector<Inst> code;
  std::vector<CharClass> classes;
  std::string suffix;  // bytes every match ends with: a cheap early rejection

  // Programs of at most 64 instructions (nearly every real pattern) run bit-parallel: a state set
  // is one word, and an ASCII character advances it with a table look-up per live state.
  bool small = false;
  uint64_t start = 0;                  // states live before the first character
  uint64_t accepting = 0;              // kMatch states
  std::vector<uint64_t> succ;          // per consuming state: states live after it consumed
  std::array<uint64_t, 128> accept{};  // per ASCII character: consuming states that take it

  // Fills the ASCII table and serves non-ASCII characters in MatchSmall. MatchGeneral spells out
  // the same tests in its own switch, so a change to what an instruction consumes has to be made
  // in both.
  bool Takes(const Inst& in, uint32_t c) const {
    switch (in.op) {
      case kLit:
        return c == in.arg;
      case kAny:
      case kStar:
        return c != kSep;
      case kClass:
        return classes[in.arg].Matches(c);
      case kAll:
        return true;
      default:
        return false;
    }
  }
  bool MatchSmall(std::string_view path) const;
  bool MatchGeneral(std::string_view path) const;
};

namespace {

class Parser {
 public:
  // Keeps a view of the pattern and a reference to the program, so both must outlive the parser.
  // Classes go straight into the program while nodes hold their index.
  Parser(std::string_view p, Glob::Program& prog) : p_(p), prog_(prog) {}

  // Inside braces it stops at "," or "}" without consuming it, leaving that to Braces. Running out
  // of input is success here even inside a group; Braces then reports the missing bracket.
  util::Status ParseSeq(Seq& out, bool top, int depth) {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (!top && (c == ',' || c == '}')) return {};
      switch (c) {
        case '\\': {
          if (i_ + 1 == p_.size()) return Err("trailing backslash", i_);
          ++i_;
          out.push_back({Kind::Lit, DecodeAt(p_, i_)});
          break;
        }
        case '*':
          Star(out, top);
          break;
        case '?':
          ++i_;
          out.push_back({Kind::Any});
          break;
        case '[': {
          auto st = Class(out);
          if (!st) return st;
          break;
        }
        case '{': {
          auto st = Braces(out, depth);
          if (!st) return st;
          break;
        }
        default:
          out.push_back({Kind::Lit, DecodeAt(p_, i_)});
      }
    }
    return {};
  }

 private:
  util::Status Err(std::string_view what, size_t at) const {
    return util::Fail(fmt::format("invalid glob pattern {:?}: {} at position {}", p_, what, at + 1));
  }

  bool SepAt(size_t j) const {
    return j < p_.size() && (p_[j] == '/' || (p_[j] == '\\' && j + 1 < p_.size() && p_[j + 1] == '/'));
  }

  void Star(Seq& out, bool top) {
    size_t run = 0;
    while (i_ + run < p_.size() && p_[i_ + run] == '*') ++run;
    const size_t after = i_ + run;
    const bool sep_before = out.empty() ? top : (IsSepLit(out.back()) || out.back().kind == Kind::DirStar);
    if (run != 2 || !sep_before || !(after == p_.size() || SepAt(after))) {
      i_ = after;
      if (out.empty() || out.back().kind != Kind::Star) out.push_back({Kind::Star});
      return;
    }
    i_ = after;
    if (SepAt(after)) {
      i_ += p_[after] == '\\' ? 2 : 1;
      if (out.empty() || out.back().kind != Kind::DirStar) out.push_back({Kind::DirStar});
      return;
    }
    // A final "**": "x/**/**" is "x/**", so drop a DirStar before it, then fold the separator.
    if (!out.empty() && out.back().kind == Kind::DirStar) out.pop_back();
    if (out.empty()) {
      out.push_back({Kind::All});
    } else {
      out.pop_back();  // the separator
      out.push_back({Kind::SlashRest});
    }
  }

  util::Status Class(Seq& out) {
    const size_t open = i_++;
    CharClass cls;
    if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
      cls.negated = true;
      ++i_;
    }
    // A "]" in first place is a member, so "[]a]" holds "]" and "a", and an empty class cannot be
    // written.
    bool first = true;
    for (;;) {
      if (i_ >= p_.size()) return Err("unclosed \"[\"", open);
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const size_t lo_at = i_;
      uint32_t lo = 0;
      if (!Member(lo)) return Err("unclosed \"[\"", open);
      uint32_t hi = lo;
      // A "-" right before the closing bracket is a plain member: "[a-]" holds "a" and "-". An
      // escaped one is not seen here because the backslash comes first, so "[a\-c]" has three
      // members and no range.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        if (!Member(hi)) return Err("unclosed \"[\"", open);
        if (hi < lo) return Err("reversed range", lo_at);
      }
      cls.Add(lo, hi);
    }
    prog_.classes.push_back(std::move(cls));
    out.push_back({Kind::Class, static_cast<uint32_t>(prog_.classes.size() - 1)});
    return {};
  }

  // Reads one member, with i_ inside the pattern on entry. A backslash makes the next character
  // plain, "]" included; false means the pattern ended after the backslash.
  bool Member(uint32_t& cp) {
    if (p_[i_] == '\\') {
      if (++i_ >= p_.size()) return false;
    }
    cp = DecodeAt(p_, i_);
    return true;
  }

  util::Status Braces(Seq& out, int depth) {
    const size_t open = i_++;
    if (depth >= kMaxBraceDepth) return Err("braces nested too deeply", open);
    Node alt{Kind::Alt};
    for (;;) {
      Seq s;
      auto st = ParseSeq(s, false, depth + 1);
      if (!st) return st;
      if (i_ >= p_.size()) return Err("unclosed \"{\"", open);
      alt.alts.push_back(std::move(s));
      // ParseSeq stopped at "," or "}", and either is consumed here. "{a,}" thus gives two
      // alternatives, the second one empty.
      if (p_[i_++] == '}') break;
    }
    out.push_back(std::move(alt));
    return {};
  }

  std::string_view p_;
  Glob::Program& prog_;
  size_t i_ = 0;
};

using Inst = Glob::Program::Inst;
using P = Glob::Program;

// Appends the code of seq so that each fragment, once done, continues at the instruction right
// after it. Jump targets are absolute indexes, so code has to be the final program and not a piece
// to be moved later.
void Emit(const Seq& seq, std::vector<Inst>& code) {
  auto at = [&] { return static_cast<uint32_t>(code.size()); };
  for (const Node& n : seq) {
    switch (n.kind) {
      case Kind::Lit:
        code.push_back({P::kLit, n.arg});
        break;
      case Kind::Any:
        code.push_back({P::kAny});
        break;
      case Kind::Class:
        code.push_back({P::kClass, n.arg});
        break;
      case Kind::Star:
        code.push_back({P::kStar});
        break;
      case Kind::All:
        code.push_back({P::kAll});
        break;
      case Kind::DirStar: {  // L0: split L1, end; L1: star; '/'; jmp L0
        const uint32_t l0 = at();
        code.push_back({P::kSplit, l0 + 1, l0 + 4});
        code.push_back({P::kStar});
        code.push_back({P::kLit, kSep});
        code.push_back({P::kJmp, l0});
        break;
      }
      case Kind::SlashRest: {  // split L1, end; L1: '/'; all
        const uint32_t l0 = at();
        code.push_back({P::kSplit, l0 + 1, l0 + 3});
        code.push_back({P::kLit, kSep});
        code.push_back({P::kAll});
        break;
      }
      // Each alternative but the last gets a split before it and a jump after it, patched once the
      // targets are known. At index 0, "{a,b}" becomes 0: split 1, 3; 1: a; 2: jmp 4; 3: b, with 4
      // being whatever follows.
      case Kind::Alt: {
        std::vector<size_t> jumps;
        for (size_t k = 0; k < n.alts.size(); ++k) {
          const bool last = k + 1 == n.alts.size();
          size_t split = 0;
          if (!last) {
            split = code.size();
            code.push_back({P::kSplit, at() + 1, 0});
          }
          Emit(n.alts[k], code);
          if (!last) {
            jumps.push_back(code.size());
            code.push_back({P::kJmp});
            code[split].arg2 = at();
          }
        }
        for (size_t j : jumps) code[j].arg = at();
        break;
      }
    }
  }
}

// Per-thread work lists of the simulation, reused so that a match does not allocate.
struct Scratch {
  std::vector<uint32_t> cur, next, stack;
  std::vector<uint32_t> mark;  // generation in which a pc last joined a list
  uint32_t gen = 0;

  // The marks are shared by all programs this thread runs and do not shrink. New ones are 0, which
  // no list uses as its generation, so they read as unvisited.
  void Prepare(size_t n) {
    if (mark.size() < n) mark.resize(n, 0);
  }
  void NewList(std::vector<uint32_t>& list) {
    list.clear();
    // A new generation invalidates every mark without touching the array. When the counter wraps
    // to 0, old marks could equal a future generation, so they are wiped and counting restarts at
    // 1.
    if (++gen == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      gen = 1;
    }
  }
  // Adds pc and everything reachable from it without consuming.
  void Add(const std::vector<Inst>& code, std::vector<uint32_t>& list, uint32_t pc) {
    stack.push_back(pc);
    while (!stack.empty()) {
      pc = stack.back();
      stack.pop_back();
      // A pc joins a list at most once, which keeps the list no longer than the program and gives
      // the cost bound of pattern length times path length.
      if (mark[pc] == gen) continue;
      mark[pc] = gen;
      const Inst& in = code[pc];
      switch (in.op) {
        case P::kSplit:
          stack.push_back(in.arg2);
          stack.push_back(in.arg);
          break;
        case P::kJmp:
          stack.push_back(in.arg);
          break;
        case P::kStar:
        case P::kAll:
          list.push_back(pc);
          stack.push_back(pc + 1);
          break;
        default:
          list.push_back(pc);
      }
    }
  }
};

// States reachable from pc without consuming: the consuming ones and kMatch.
uint64_t Closure(const std::vector<Inst>& code, uint32_t pc) {
  // Sets are single words, so pc must stay below 64. Following pc + 1 stays in the program because
  // kMatch comes last and is not followed further.
  uint64_t seen = 0, out = 0;
  std::vector<uint32_t> stack{pc};
  while (!stack.empty()) {
    pc = stack.back();
    stack.pop_back();
    if (seen >> pc & 1) continue;
    seen |= uint64_t{1} << pc;
    const Inst& in = code[pc];
    switch (in.op) {
      case P::kSplit:
        stack.push_back(in.arg);
        stack.push_back(in.arg2);
        break;
      case P::kJmp:
        stack.push_back(in.arg);
        break;
      case P::kStar:
      case P::kAll:
        out |= uint64_t{1} << pc;
        stack.push_back(pc + 1);
        break;
      default:
        out |= uint64_t{1} << pc;
    }
  }
  return out;
}

// Needs a finished program of 1 to 64 instructions. Splits and jumps keep a zero succ entry, as
// Closure resolves them and leaves them out of the state sets.
void BuildSmallTables(Glob::Program& p) {
  const auto& code = p.code;
  p.small = true;
  p.start = Closure(code, 0);
  p.succ.assign(code.size(), 0);
  for (uint32_t pc = 0; pc < code.size(); ++pc) {
    const Inst& in = code[pc];
    switch (in.op) {
      case P::kLit:
      case P::kAny:
      case P::kClass:
        p.succ[pc] = Closure(code, pc + 1);
        break;
      case P::kStar:
      case P::kAll:
        // The closure starts at the star itself, so it stays live and the instruction after it
        // becomes live too.
        p.succ[pc] = Closure(code, pc);
        break;
      case P::kMatch:
        p.accepting |= uint64_t{1} << pc;
        break;
      default:
        break;
    }
    for (uint32_t c = 0; c < 128; ++c) {
      if (p.Takes(in, c)) p.accept[c] |= uint64_t{1} << pc;
    }
  }
}

}  // namespace

Glob::Glob(std::unique_ptr<const Program> prog) : prog_(std::move(prog)) {}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

const std::string& Glob::pattern() const { return prog_->pattern; }

util::Result<Glob> Glob::Compile(std::string_view pattern) {
  try {
    auto prog = std::make_unique<Program>();
    prog->pattern = std::string(pattern);
    Seq top;
    Parser parser(pattern, *prog);
    auto st = parser.ParseSeq(top, true, 0);
    if (!st) return util::Fail(st.error());
    Emit(top, prog->code);
    prog->code.push_back({Program::kMatch});
    size_t k = top.size();
    while (k > 0 && top[k - 1].kind == Kind::Lit) --k;
    for (; k < top.size(); ++k) EncodeTo(top[k].arg, prog->suffix);
    if (prog->code.size() <= 64) BuildSmallTables(*prog);
    return Glob(std::move(prog));
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("invalid glob pattern {:?}: {}", pattern, e.what()));
  }
}

bool Glob::Match(std::string_view path) const {
  const Program& p = *prog_;
  if (!path.ends_with(p.suffix)) return false;
  return p.small ? p.MatchSmall(path) : p.MatchGeneral(path);
}

bool Glob::MatchWithoutFastPath(std::string_view path) const { return prog_->MatchGeneral(path); }

// For "*a" the code is 0: star, 1: a, 2: match, so start is 011 in binary. On "ba", "b" is taken
// by state 0 and leaves 011; "a" is taken by states 0 and 1 and leaves 111, which includes the
// accepting bit 100.
bool Glob::Program::MatchSmall(std::string_view path) const {
  uint64_t cur = start;
  for (size_t i = 0; i < path.size();) {
    const auto b = static_cast<unsigned char>(path[i]);
    uint64_t took = 0;
    if (b < 0x80) {
      took = cur & accept[b];
      ++i;
    } else {
      const uint32_t c = DecodeAt(path, i);
      // Walks the set bits from the lowest up; m &= m - 1 clears the one just handled.
      for (uint64_t m = cur; m != 0; m &= m - 1) {
        const int pc = std::countr_zero(m);
        if (Takes(code[pc], c)) took |= uint64_t{1} << pc;
      }
    }
    uint64_t next = 0;
    for (; took != 0; took &= took - 1) next |= succ[std::countr_zero(took)];
    if (next == 0) return false;
    cur = next;
  }
  // kMatch consumes nothing, so its bit survives only if it was reached by the last character.
  // This makes the match cover the whole path. For an empty path the start set decides.
  return (cur & accepting) != 0;
}

bool Glob::Program::MatchGeneral(std::string_view path) const {
  const Program& p = *this;
  // One scratch per thread lets several threads match the same const Glob at once.
  thread_local Scratch s;
  const auto& code = p.code;
  s.Prepare(code.size());
  s.NewList(s.cur);
  s.Add(code, s.cur, 0);
  size_t i = 0;
  while (i < path.size()) {
    if (s.cur.empty()) return false;
    const uint32_t c = DecodeAt(path, i);
    // From here the marks belong to next. Reading cur needs none, and Add writes to next alone, so
    // the loop over cur stays valid.
    s.NewList(s.next);
    for (const uint32_t pc : s.cur) {
      const Program::Inst& in = code[pc];
      switch (in.op) {
        case Program::kLit:
          if (c == in.arg) s.Add(code, s.next, pc + 1);
          break;
        case Program::kAny:
          if (c != kSep) s.Add(code, s.next, pc + 1);
          break;
        case Program::kClass:
          if (p.classes[in.arg].Matches(c)) s.Add(code, s.next, pc + 1);
          break;
        case Program::kStar:
          if (c != kSep) s.Add(code, s.next, pc);
          break;
        case Program::kAll:
          s.Add(code, s.next, pc);
          break;
        default:
          break;
      }
    }
    std::swap(s.cur, s.next);
  }
  for (const uint32_t pc : s.cur) {
    if (code[pc].op == Program::kMatch) return true;
  }
  return false;
}

util::Result<Glob> CompilePathPattern(std::string_view pattern) {
  std::string full = "**/";
  if (!pattern.starts_with("**")) full += "**/";
  full += pattern;
  auto glob = Glob::Compile(full);
  // For "[a" the prefixed form puts the fault at position 7, while the user's own text has it at
  // 1. If the bare pattern compiles, the error of the prefixed form is returned.
  if (!glob) {
    // Report the fault against the text the user wrote, not the prefixed form.
    auto own = Glob::Compile(pattern);
    if (!own) return util::Fail(own.error());
  }
  return glob;
}

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Selection patterns of every job seen by this process; few, and kept for its lifetime.
struct GlobCache {
  std::shared_mutex mu;
  // Keyed by the pattern as given, not by its prefixed form. The transparent hash and comparison
  // allow a look-up by string_view without building a string.
  std::unordered_map<std::string, std::unique_ptr<const Glob>, TextHash, std::equal_to<>> globs;
};

GlobCache& Cache() {
  static GlobCache* cache = new GlobCache;  // never destroyed: callers may run during exit
  return *cache;
}

}  // namespace

util::Result<bool> doesPathMatchPattern(std::string_view pattern, std::string_view path) {
  GlobCache& cache = Cache();
  const Glob* glob = nullptr;
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.globs.find(pattern);
    if (it != cache.globs.end()) glob = it->second.get();
  }
  if (glob == nullptr) {
    // Compiled without holding the lock, so other threads can go on matching meanwhile. Two
    // threads may compile the same pattern; try_emplace keeps the first entry and the second
    // result is dropped, which is why glob is read back from the map.
    auto compiled = CompilePathPattern(pattern);
    if (!compiled) return util::Fail(compiled.error());
    try {
      std::unique_lock lock(cache.mu);
      auto [it, added] =
          cache.globs.try_emplace(std::string(pattern), std::make_unique<const Glob>(std::move(*compiled)));
      glob = it->second.get();
    } catch (const std::exception& e) {
      return util::Fail(fmt::format("glob cache: {}", e.what()));
    }
  }
  // The lock is already released. The pointer stays valid because entries are not removed and each
  // Glob sits in its own allocation, which a rehash does not move.
  return glob->Match(path);
}

}  // namespace engine
