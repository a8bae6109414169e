// Privilege gates, with the binary run as root and as the unprivileged user nobody.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vexo_env.h"

namespace vexotest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the vexo binary once per GateCase row, in a fresh VexoEnv with one job, and judges the
// privilege check by stdout and by the cron folder. The exit code cannot tell the outcomes apart,
// because a refused command is expected to exit with 0 too. For `service start` the two messages
// mark the two sides of the gate: kServiceStartFailed shows that the handler was reached,
// kServiceRefused that it was not. The last test follows the handler's failure into the log file.
constexpr const char* kRunAsRoot = "Run as root with the --privileged flag";
constexpr const char* kServiceRefused =
    "Cette commande nécessite les privilèges administrateur (lancez avec --privileged en tant qu'admin)";
constexpr const char* kServiceStartFailed =
    "service start: la gestion en service n'est disponible que sous Windows";

struct GateCase {
  // Becomes the suffix of the GoogleTest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  bool as_nobody;
  std::vector<std::string> args;
  std::string want_out;  // must appear on stdout
  std::string not_out;   // must not appear on stdout
  bool writes_cron;      // the handler ran and wrote cron/backup1
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeGate : public ::testing::TestWithParam<GateCase> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, and it covers the root rows as well.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
  }
};

TEST_P(PrivilegeGate, RunsTheHandlerOnlyWhenAllowed) {
  const GateCase& c = GetParam();
  VexoEnv env;
  env.WriteConfig({Job{}});
  auto o = env.Options(c.args);
  // The world changes hands before the run, because the child takes this uid and gid and the
  // privileged rows expect it to write cron/backup1.
  if (c.as_nobody) {
    env.GiveTo(kNobody, kNobody);
    o.uid = kNobody;
    o.gid = kNobody;
  }
  auto r = env.Run(o);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  if (!c.want_out.empty()) {
    EXPECT_THAT(r.out, HasSubstr(c.want_out)) << Describe(r);
  }
  // The guard is needed: an empty string is a substring of any output, so Not(HasSubstr("")) would
  // fail each time.
  if (!c.not_out.empty()) {
    EXPECT_THAT(r.out, Not(HasSubstr(c.not_out))) << Describe(r);
  }
  if (c.writes_cron) {
    // A default Job is planned for 21:05, Monday to Friday, and cron puts the minute first: "05
    // 21".
    EXPECT_EQ(testsupport::ReadFile(env.cron() / "backup1"),
              "VEXO_CONFIG_FILE=" + env.conf().string() + "\nVEXO_ALT_DATADIR=" + env.data().string() +
                  "\n05 21 * * 1,2,3,4,5 root " + VexoAbsPath() + " backup --job backup1\n");
  } else {
    EXPECT_EQ(DirNames(env.cron()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PrivilegeGate,
    ::testing::Values(
        GateCase{"ScheduleNobodyRefused", true, {"schedule"}, kRunAsRoot, "", false},
        GateCase{"ScheduleNobodyPrivileged", true, {"--privileged", "schedule"}, "", kRunAsRoot, true},
        GateCase{
            "ScheduleNobodyPrivilegedAfterCommand", true, {"schedule", "--privileged"}, "", kRunAsRoot, true},
        GateCase{"ScheduleRoot", false, {"schedule"}, "", kRunAsRoot, true},
        GateCase{
            "ServiceStartRoot", false, {"service", "start"}, kServiceStartFailed, kServiceRefused, false},
        GateCase{"ServiceStartNobodyRefused",
                 true,
                 {"service", "start"},
                 kServiceRefused,
                 kServiceStartFailed,
                 false},
        GateCase{"ServiceStartNobodyPrivileged",
                 true,
                 {"--privileged", "service", "start"},
                 kServiceStartFailed,
                 kServiceRefused,
                 false},
        GateCase{
            "ServiceStopNobodyRefused", true, {"service", "stop"}, kServiceRefused, "service stop:", false}),
    [](const auto& info) { return info.param.name; });

// The service failure is an error-level entry (so it shows at the default level and reaches
// the log file).
TEST(PrivilegeService, StartFailureIsLoggedAtErrorLevel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  VexoEnv env;
  auto r = env.Run({"service", "start"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(testsupport::ReadFile(env.data() / "vexo.log"), HasSubstr("[ERROR] "));
  EXPECT_THAT(testsupport::ReadFile(env.data() / "vexo.log"),
              HasSubstr(std::string(" - ") + kServiceStartFailed));
}

}  // namespace
}  // namespace vexotest
