// Logging of the real binary: which entries reach the console and the log file, depending on
// LOG_LEVEL, -v and -l, where the file is, and the file's line format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>

#include "vexo_env.h"

namespace vexotest {
namespace {

constexpr const char* kRepetitionError =
    "Cannot set repetition_min < 15 min or > 720 (12H) : it has been set to 0";

// scheduleupdate logs "Ok" at info level; schedulebackups on a job with repetition_min 10 logs
// kRepetitionError at error level.
enum class Probe { InfoOk, RepetitionError };

struct LogCase {
  std::string name;
  std::optional<std::string> log_level;  // LOG_LEVEL, unset when empty
  bool log_file;                         // LOG_FILE set to a path of its own
  Probe probe;
  std::vector<std::string> flags;
  bool on_console;
  bool in_file;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LoggingLevels : public ::testing::TestWithParam<LogCase> {};

TEST_P(LoggingLevels, ConsoleAndFile) {
  const LogCase& c = GetParam();
  VexoEnv env;
  Job j;
  if (c.probe == Probe::RepetitionError) j.repetition_min = "10";
  env.WriteConfig({j});

  std::vector<std::string> args = c.flags;
  args.push_back(c.probe == Probe::InfoOk ? "scheduleupdate" : "schedulebackups");
  auto o = env.Options(args);
  if (c.log_level) o.env_set["LOG_LEVEL"] = *c.log_level;
  if (c.log_file) o.env_set["LOG_FILE"] = env.logfile().string();
  auto r = env.Run(o);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);

  const std::string msg = c.probe == Probe::InfoOk ? "Ok" : kRepetitionError;
  const std::string level = c.probe == Probe::InfoOk ? "INFO" : "ERROR";
  EXPECT_EQ(HasLineEndingWith(r.out, " " + msg), c.on_console) << Describe(r);

  fs::path file = c.log_file ? env.logfile() : env.data() / "vexo.log";
  std::string log = testsupport::ReadFile(file);
  const std::regex entry("\\[" + level + "\\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - (.*)");
  bool found = false;
  for (auto& l : Lines(log)) {
    std::smatch m;
    if (std::regex_match(l, m, entry) && m[1] == msg) found = true;
  }
  EXPECT_EQ(found, c.in_file) << file << ":\n" << log;
  if (c.log_file) {
    EXPECT_FALSE(fs::exists(env.data() / "vexo.log"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingLevels,
    ::testing::Values(
        // Default: warnings and worse, on both outputs.
        LogCase{"DefaultHidesInfo", std::nullopt, false, Probe::InfoOk, {}, false, false},
        LogCase{"DefaultShowsError", std::nullopt, false, Probe::RepetitionError, {}, true, true},
        LogCase{"DefaultShowsErrorInLogFile", std::nullopt, true, Probe::RepetitionError, {}, true, true},
        LogCase{"VerboseShowsInfo", std::nullopt, false, Probe::InfoOk, {"-v"}, true, true},
        LogCase{"VerboseShowsInfoInLogFile", std::nullopt, true, Probe::InfoOk, {"-v"}, true, true},
        LogCase{"VerboseOverridesLogLevelFlag",
                std::nullopt,
                false,
                Probe::InfoOk,
                {"-l", "error", "-v"},
                true,
                true},
        // -v replaces the level text, so even a bad one does not matter.
        LogCase{"VerboseReplacesABadLevel",
                std::nullopt,
                false,
                Probe::InfoOk,
                {"-l", "nonsense", "-v"},
                true,
                true},
        LogCase{"LogLevelFlagError", std::nullopt, false, Probe::InfoOk, {"-l", "error"}, false, false},
        LogCase{"LogLevelFlagFatalHidesError",
                std::nullopt,
                false,
                Probe::RepetitionError,
                {"-l", "fatal"},
                false,
                false},
        LogCase{
            "LogLevelFlagAnyCase", std::nullopt, false, Probe::InfoOk, {"--log-level", "INFO"}, true, true},
        // The file also keeps only what passes the LOG_LEVEL level.
        LogCase{"EnvWarnKeepsInfoOutOfFile", "WARN", false, Probe::InfoOk, {"-v"}, true, false},
        LogCase{"EnvWarnKeepsInfoOutOfLogFile", "WARN", true, Probe::InfoOk, {"-v"}, true, false},
        LogCase{"EnvLowerCaseWarnReadsAsInfo", "warn", false, Probe::InfoOk, {"-v"}, true, true},
        LogCase{"EnvErrorWithInfoFlag", "ERROR", false, Probe::InfoOk, {"-l", "info"}, true, false},
        LogCase{"EnvFatalKeepsErrorOutOfFile", "FATAL", false, Probe::RepetitionError, {}, true, false},
        LogCase{"EnvDebugDoesNotRaiseConsole", "DEBUG", false, Probe::InfoOk, {}, false, false}),
    [](const auto& info) { return info.param.name; });

// Every line of the file has the file layout, whatever was logged.
TEST(LoggingFormat, EveryFileLineHasLevelTimeAndMessage) {
  VexoEnv env;
  Job j;
  j.repetition_min = "1000";
  env.WriteConfig({j});
  auto o = env.Options({"-v", "schedulebackups"});
  o.env_set["LOG_FILE"] = env.logfile().string();
  auto r = env.Run(o);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string log = testsupport::ReadFile(env.logfile());
  auto lines = Lines(log);
  ASSERT_FALSE(lines.empty());
  const std::regex layout(
      R"(\[(PANIC|FATAL|ERROR|WARNING|INFO|DEBUG|TRACE)\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - .+)");
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, layout)) << l;
  // No colour codes in the file.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// The time stamp is local time: a zone fourteen hours east of UTC shows in it.
TEST(LoggingFormat, TimeIsLocal) {
  VexoEnv env;
  auto stamp = [] {
    std::time_t t = std::time(nullptr) + 14 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf);
  };
  auto o = env.Options({"-v", "scheduleupdate"});
  o.env_set["TZ"] = "XYZ-14";
  std::string before = stamp();
  auto r = env.Run(o);
  std::string after = stamp();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string log = testsupport::ReadFile(env.data() / "vexo.log");
  // "[INFO] YYYY-MM-DD HH:MM:SS - Ok": compare up to the minute.
  bool ok = false;
  for (auto& l : Lines(log)) {
    if (l.size() != 31 || !l.starts_with("[INFO] ") || !l.ends_with(" - Ok")) continue;
    std::string minute = l.substr(7, 16);
    ok = ok || minute == before || minute == after;
  }
  EXPECT_TRUE(ok) << "expected about " << before << " or " << after << ":\n" << log;
}

}  // namespace
}  // namespace vexotest
