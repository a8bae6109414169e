/*
 * Sends each entry as a coloured line to standard output and, when a file hook is set, as a dated
 * uncoloured line to the rotating file. The header's templates build the text and hand it to
 * Write, which filters it, prints it and ends the process for Fatal and Panic. The file, its
 * threshold, the rotation limit and the fatal handler are guarded by g_mu. The logger's level is
 * atomic, so Enabled needs no lock.
 */
#include "platform/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/rotating_file.h"
#include "util/io.h"

namespace logging {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<int> g_plain_fd{1};
std::mutex g_mu;  // one entry at a time, to both outputs
std::unique_ptr<RotatingFile> g_file;
Level g_file_level = Level::Info;
std::int64_t g_rotation_limit = 10 * 1000 * 1000;
std::function<void(const std::string&)> g_fatal_handler;

// Terminal colour codes: 31 red, 33 yellow, 36 cyan, and 37 white for Debug and Trace.
const char* Color(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return "\x1b[31m";
    case Level::Warning:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[36m";
    default:
      return "\x1b[37m";
  }
}

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  // localtime_r fills the caller's struct, whereas localtime shares one between threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string LevelName(Level l) {
  switch (l) {
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARNING";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

util::Result<Level> ParseLevel(std::string_view text) {
  std::string t = util::ToLower(text);
  if (t == "panic") return Level::Panic;
  if (t == "fatal") return Level::Fatal;
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warning;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return util::Fail(fmt::format("not a valid logrus Level: \"{}\"", text));
}

// Unlike ParseLevel this is case-sensitive and knows one spelling per level: "debug" and "WARNING"
// both give Info.
Level LevelFromEnv(const char* v) {
  if (!v) return Level::Info;
  std::string_view s(v);
  if (s == "TRACE") return Level::Trace;
  if (s == "DEBUG") return Level::Debug;
  if (s == "INFO") return Level::Info;
  if (s == "WARN") return Level::Warning;
  if (s == "ERROR") return Level::Error;
  if (s == "FATAL") return Level::Fatal;
  if (s == "PANIC") return Level::Panic;
  return Level::Info;
}

void SetLevel(Level l) { g_level = static_cast<int>(l); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
// Lower numbers are more severe: at Info (4), Warning (3) passes and Debug (5) does not.
bool Enabled(Level l) { return static_cast<int>(l) <= g_level.load(); }

void SetPlainOutput(int fd) { g_plain_fd = fd; }

void AddFileHook(const std::string& path, Level file_level) {
  std::lock_guard lk(g_mu);
  g_file = std::make_unique<RotatingFile>(path, g_rotation_limit, 30);
  g_file_level = file_level;
}

void RemoveFileHook() {
  std::lock_guard lk(g_mu);
  g_file.reset();
}

void SetRotationLimitForTest(std::int64_t bytes) {
  std::lock_guard lk(g_mu);
  g_rotation_limit = bytes;
  // A RotatingFile gets its limit when constructed, so one already open must be told of the
  // change.
  if (g_file) g_file->SetLimit(bytes);
}

void SetFatalHandler(std::function<void(const std::string&)> h) {
  std::lock_guard lk(g_mu);
  g_fatal_handler = std::move(h);
}

void Write(Level l, std::string msg) {
  std::function<void(const std::string&)> fatal;
  // Only the output depends on the level; the ending below stands outside this test.
  if (Enabled(l)) {
    std::lock_guard lk(g_mu);
    std::string name = LevelName(l);
    (void)util::WriteAll(1, std::string(Color(l)) + name + "\x1b[0m " + msg + "\n");
    // Both thresholds apply: with the logger at Info and the file at Error, a Warning reaches the
    // console only.
    if (g_file && static_cast<int>(l) <= static_cast<int>(g_file_level)) {
      g_file->Write("[" + name + "] " + LocalTimeText(std::time(nullptr)) + " - " + msg + "\n");
    }
  }
  if (l == Level::Fatal || l == Level::Panic) {
    {
      std::lock_guard lk(g_mu);
      // The handler is copied under the lock but called after its release: g_mu is not recursive,
      // so a handler that logs would otherwise deadlock.
      fatal = g_fatal_handler;
    }
    if (fatal) {
      fatal(msg);
    } else {
      // _exit skips the usual stdio flush, so buffered stdout text would be lost without this.
      std::fflush(stdout);
      ::_exit(1);
    }
  }
}

}  // namespace logging
