// The application defaults file: the one beside the executable wins over the working
// directory's, and a missing or broken one falls back to the defaults with warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "vexo_env.h"

namespace vexotest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFallback = "appConfig: utilisation des valeurs par défaut (repli temporaire)";
constexpr const char* kUnreadable = "appConfig: lecture de config.json impossible:";
constexpr const char* kInvalid = "appConfig: config.json invalide:";
constexpr const char* kDirectory = "<directory>";  // a folder named config.json: present, not readable

struct AppConfigCase {
  std::string name;
  std::optional<std::string> beside;  // config.json beside the copied executable
  std::optional<std::string> cwd;     // config.json in the working directory
  std::string modules;
  std::vector<std::string> warnings;  // each must appear on stdout
};
void PrintTo(const AppConfigCase& c, std::ostream* os) { *os << c.name; }

class AppConfigFile : public ::testing::TestWithParam<AppConfigCase> {};

TEST_P(AppConfigFile, InfoListsTheModules) {
  const AppConfigCase& c = GetParam();
  VexoEnv env;
  env.WriteConfig({Job{}});
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  fs::copy_file(testsupport::VexoBin(), bin / "vexo");
  fs::permissions(bin / "vexo", fs::perms::owner_all, fs::perm_options::add);
  if (c.beside == kDirectory) {
    fs::create_directories(bin / "config.json");
  } else if (c.beside) {
    testsupport::WriteFile(bin / "config.json", *c.beside);
  }
  fs::remove(env.work() / "config.json");
  if (c.cwd) testsupport::WriteFile(env.work() / "config.json", *c.cwd);

  auto r = env.Run((bin / "vexo").string(), env.Options({"info"}));
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(Lines(r.out), ::testing::Contains("modules " + c.modules)) << r.out;
  for (auto& w : c.warnings) EXPECT_THAT(r.out, HasSubstr(w)) << r.out;
  if (c.warnings.empty()) {
    EXPECT_THAT(r.out, Not(HasSubstr("appConfig:"))) << r.out;
  }
}

const char* kBeside = R"({"modules": ["scriptModule", "shutdownModule"]})";
const char* kCwd = R"({"modules": ["vssModule"]})";
const char* kBroken = R"({"modules": ["scriptModule",)";

INSTANTIATE_TEST_SUITE_P(
    Locations, AppConfigFile,
    ::testing::Values(
        AppConfigCase{"BesideWinsOverWorkingDirectory", kBeside, kCwd, "[scriptModule shutdownModule]", {}},
        AppConfigCase{"WorkingDirectoryWhenNoneBeside", std::nullopt, kCwd, "[vssModule]", {}},
        AppConfigCase{
            "NeitherFallsBackToDefaults", std::nullopt, std::nullopt, "[]", {kUnreadable, kFallback}},
        AppConfigCase{"SyntaxErrorBeside", kBroken, kCwd, "[]", {kInvalid, kFallback}},
        AppConfigCase{"SyntaxErrorInWorkingDirectory", std::nullopt, kBroken, "[]", {kInvalid, kFallback}},
        AppConfigCase{"OnlyModulesSetIsEnough",
                      R"({"modules": ["shutdownModule"]})",
                      std::nullopt,
                      "[shutdownModule]",
                      {}},
        // Present but unreadable beside the executable: the working directory's file is not read,
        // and the failure is a read failure, not a parse failure.
        AppConfigCase{
            "UnreadableBesideHidesWorkingDirectory", kDirectory, kCwd, "[]", {kUnreadable, kFallback}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vexotest
