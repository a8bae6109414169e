// The process's structured logger: console (coloured level tag + message) and a rotating file.
//
// Two thresholds: the logger's level (set from the command line before each command) filters
// every entry; the file additionally keeps only entries at least as severe as the LOG_LEVEL level.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/strings.h"

namespace logging {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

std::string LevelName(Level l);  // "PANIC" ... "TRACE"
// Accepts panic, fatal, error, warn, warning, info, debug, trace in any letter case.
util::Result<Level> ParseLevel(std::string_view text);
// The LOG_LEVEL table: exact upper-case names only, anything else is info.
Level LevelFromEnv(const char* value);

void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

// Where the plain (unstructured) logger writes; the pre-run step points it at stdout.
void SetPlainOutput(int fd);

// Starts the file hook: entries at least as severe as file_level go to path (rotated).
void AddFileHook(const std::string& path, Level file_level);
void RemoveFileHook();

// Rotation limit, in bytes (10 MB by default); tests shrink it.
void SetRotationLimitForTest(std::int64_t bytes);

// Writes one entry. Fatal and Panic end the process with status 1 after writing.
void Write(Level l, std::string msg);

// Fatal entries call this after writing (default: flush and exit 1). Tests replace it.
void SetFatalHandler(std::function<void(const std::string&)> h);

// ---- message building ----

// Text form of one piece, as %v prints it.
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s ? s : "<nil>"; }
inline std::string ToText(char c) { return std::string(1, c); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(const util::Error& e) { return e.message(); }
inline std::string ToText(const std::vector<std::string>& v) { return util::BracketList(v); }
template <typename T>
requires std::is_arithmetic_v<T> &&(!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)std::string
    ToText(T v) {
  return fmt::format("{}", v);
}

template <typename T>
constexpr bool IsTextPiece =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<std::decay_t<T>, char>;

// Pieces joined as plain concatenation, one space only between two adjacent non-text pieces.
template <typename... A>
std::string Sprint(const A&... a) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  (
      [&] {
        bool is_text = IsTextPiece<A>;
        if (!first && !is_text && !prev_text) out += ' ';
        out += ToText(a);
        prev_text = is_text;
        first = false;
      }(),
      ...);
  return out;
}

// Pieces always separated by one space.
template <typename... A>
std::string Sprintln(const A&... a) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " ") + ToText(a), first = false), ...);
  return out;
}

#define VEXO_LOG_LEVEL_FNS(Name, Lvl)                                    \
  template <typename... A>                                               \
  void Name(const A&... a) {                                             \
    if (Enabled(Lvl)) Write(Lvl, Sprint(a...));                          \
  }                                                                      \
  template <typename... A>                                               \
  void Name##f(fmt::format_string<A...> f, A&&... a) {                   \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<A>(a)...)); \
  }                                                                      \
  template <typename... A>                                               \
  void Name##ln(const A&... a) {                                         \
    if (Enabled(Lvl)) Write(Lvl, Sprintln(a...));                        \
  }

VEXO_LOG_LEVEL_FNS(Trace, Level::Trace)
VEXO_LOG_LEVEL_FNS(Debug, Level::Debug)
VEXO_LOG_LEVEL_FNS(Info, Level::Info)
VEXO_LOG_LEVEL_FNS(Warning, Level::Warning)
VEXO_LOG_LEVEL_FNS(Error, Level::Error)
#undef VEXO_LOG_LEVEL_FNS

// Fatal always writes (it ends the process whatever the level).
template <typename... A>
[[noreturn]] void Fatal(const A&... a) {
  Write(Level::Fatal, Sprint(a...));
  std::abort();  // not reached unless a test handler returns
}
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Write(Level::Fatal, fmt::format(f, std::forward<A>(a)...));
  std::abort();
}
template <typename... A>
[[noreturn]] void Fatalln(const A&... a) {
  Write(Level::Fatal, Sprintln(a...));
  std::abort();
}

// The fatal handler used by tests: throws this instead of exiting.
struct FatalExit {
  std::string message;
};

}  // namespace logging

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string> {
  auto format(const util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
