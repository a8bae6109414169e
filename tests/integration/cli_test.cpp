// The command tree driven through the real binary: version, arity, flag errors, help, unknown
// commands, job selection, and the info report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo_env.h"

namespace vexotest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Full equality also proves that no log line reaches standard output beside the version.
TEST(CliVersion, PrintsExactlyTheVersionLine) {
  VexoEnv env;
  auto r = env.Run({"version"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string(kVersion) + "\n");
}

// An unchanged configuration shows that the argument count is checked before the handler can store
// anything.
TEST(CliArity, AddhypervisorWithFourArgumentsIsRejected) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  std::string before = env.ReadConfig();
  auto r = env.Run({"addhypervisor", "a", "b", "c", "d"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  // Both streams are joined, so the test does not depend on which one carries the message.
  EXPECT_THAT(r.out + r.err, HasSubstr("accepts 5 arg(s), received 4"));
  EXPECT_EQ(env.ReadConfig(), before);
}

// A bad log level fails the pre-run step, so the handler (which would print or write a file)
// never runs.
struct BadLevelCase {
  std::string name;
  std::vector<std::string> args;
};
void PrintTo(const BadLevelCase& c, std::ostream* os) { *os << c.name; }
class CliBadLogLevel : public ::testing::TestWithParam<BadLevelCase> {};

// Two signs show that a handler ran: the version line for the version command and a file in the
// cron folder for schedulebackups. Both are checked in each case, though one case can trigger only
// one of them.
TEST_P(CliBadLogLevel, FailsBeforeTheHandler) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  auto r = env.Run(GetParam().args);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(Lines(r.out), Not(::testing::Contains(std::string(kVersion))));
  EXPECT_TRUE(DirNames(env.cron()).empty()) << "the schedulebackups handler ran";
}

// The level is given before and after the command, since a flag in either place must be checked
// before the handler starts.
INSTANTIATE_TEST_SUITE_P(
    Levels, CliBadLogLevel,
    ::testing::Values(BadLevelCase{"Version", {"-l", "nonsense", "version"}},
                      BadLevelCase{"FlagAfterCommand", {"version", "--log-level", "loud"}},
                      BadLevelCase{"Schedulebackups", {"-l", "nonsense", "schedulebackups"}}),
    [](const auto& info) { return info.param.name; });

TEST(CliUnknownCommand, ExitsOne) {
  VexoEnv env;
  auto r = env.Run({"foo"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.out + r.err, HasSubstr("unknown command"));
  EXPECT_THAT(r.out + r.err, HasSubstr("foo"));
}

// First words of the lines of the help's command section.
std::vector<std::string> HelpCommandNames(const std::string& help) {
  std::vector<std::string> names;
  bool in_section = false;
  for (auto& l : Lines(help)) {
    if (l.starts_with("Subcommands:") || l.starts_with("Available Commands:")) {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    // The test for an empty line must come first, because l[0] is then read.
    if (l.empty() || l[0] != ' ') break;
    // Extraction skips the indentation and stops at the next blank, which leaves the command's
    // name.
    std::istringstream w(l);
    std::string name;
    w >> name;
    names.push_back(name);
  }
  return names;
}

// One way of asking for help; env holds variables set on top of the usual environment.
struct HelpCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }
class CliRootHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(CliRootHelp, PrintsTheRootHelpSorted) {
  VexoEnv env;
  auto o = env.Options(GetParam().args);
  for (auto& [k, v] : GetParam().env) o.env_set[k] = v;
  auto r = env.Run(o);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr(std::string("Vexo backup client cli - Version ") + kVersion));

  auto names = HelpCommandNames(r.out);
  // An empty list counts as sorted, so it is the loop below that notices a missing command
  // section.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.out;
  for (const char* c : {"add2backup", "addhypervisor", "help", "info", "schedule", "schedulebackups",
                        "scheduleupdate", "service", "version"}) {
    EXPECT_THAT(names, ::testing::Contains(std::string(c))) << r.out;
  }

  // The same text as a bare invocation without the switch.
  auto bare = env.Run(std::vector<std::string>{});
  // The whole text is compared with a run that has no arguments and no extra variables, so the
  // ways of asking for help cannot drift apart.
  EXPECT_EQ(r.out, bare.out);
}

// The two GUI cases fix the limits of V_RUN_GUI: with "1" the help flag still wins, and "true"
// does not count as "1", so a bare call prints help as usual.
INSTANTIATE_TEST_SUITE_P(Invocations, CliRootHelp,
                         ::testing::Values(HelpCase{"Bare", {}, {}}, HelpCase{"HelpFlag", {"--help"}, {}},
                                           HelpCase{"HelpCommand", {"help"}, {}},
                                           HelpCase{
                                               "GuiSwitchWithHelpFlag", {"--help"}, {{"V_RUN_GUI", "1"}}},
                                           HelpCase{"GuiSwitchNotExactlyOne", {}, {{"V_RUN_GUI", "true"}}}),
                         [](const auto& info) { return info.param.name; });

// --job and --jobid write the same variable; the last one on the line wins, wherever the flags
// stand relative to the command.
struct JobSelectCase {
  std::string name;
  std::vector<std::string> args;
  std::string want;
};
void PrintTo(const JobSelectCase& c, std::ostream* os) { *os << c.name; }
class CliJobSelection : public ::testing::TestWithParam<JobSelectCase> {};

// Three jobs with different client ids are stored, so the printed id tells which one was selected.
// The third keeps its defaults and is the one taken when no flag is given.
TEST_P(CliJobSelection, InfoUidPrintsTheSelectedJobsClientId) {
  VexoEnv env;
  Job a, b, def;
  a.key = "alpha";
  a.clientid = "cid-alpha";
  b.key = "beta";
  b.clientid = "cid-beta";
  env.WriteConfig({a, b, def});
  auto r = env.Run(GetParam().args);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // An unknown job is not an error here: the expected output is a lone newline with exit code 0.
  EXPECT_EQ(r.out, GetParam().want + "\n");
}

// In AcrossCommand, alpha is set before the command and beta after it, so beta is left in the
// variable. Each order is tried both ways round, which would expose a fixed preference for one
// flag.
INSTANTIATE_TEST_SUITE_P(
    Flags, CliJobSelection,
    ::testing::Values(
        JobSelectCase{"Default", {"info", "uid"}, "cid-backup1"},
        JobSelectCase{"JobOnly", {"--job", "alpha", "info", "uid"}, "cid-alpha"},
        JobSelectCase{"JobidOnly", {"--jobid", "beta", "info", "uid"}, "cid-beta"},
        JobSelectCase{"JobThenJobid", {"--job", "alpha", "--jobid", "beta", "info", "uid"}, "cid-beta"},
        JobSelectCase{"JobidThenJob", {"--jobid", "beta", "--job", "alpha", "info", "uid"}, "cid-alpha"},
        JobSelectCase{"AfterCommand", {"info", "uid", "--jobid", "beta", "--job", "alpha"}, "cid-alpha"},
        JobSelectCase{"AcrossCommand", {"--job", "alpha", "info", "uid", "--jobid", "beta"}, "cid-beta"},
        JobSelectCase{"EqualsForm", {"--jobid=beta", "--job=alpha", "info", "uid"}, "cid-alpha"},
        JobSelectCase{"UnknownJob", {"--job", "nope", "info", "uid"}, ""}),
    [](const auto& info) { return info.param.name; });

// ---- info ----

class CliInfo : public ::testing::Test {
 protected:
  // The id and key are distinctive strings, so finding either one in the output cannot be a
  // coincidence.
  CliInfo() {
    job_.clientid = "cid-7731";
    job_.clientkey = "s3cr3t-client-key-9QZ4";
  }
  // The four lines that open the report, in order. Only the log path varies between tests, so it
  // is passed in.
  std::vector<std::string> Head(const std::string& log) const {
    return {"config at " + env_.conf().string(), "log at " + log, "data at " + env_.data().string(),
            "modules [scriptModule shutdownModule]"};
  }
  VexoEnv env_;
  Job job_;
};

TEST_F(CliInfo, FullReportMasksTheClientKey) {
  env_.WriteConfig({job_});
  auto r = env_.Run({"info"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  auto want = Head((env_.data() / "vexo.log").string());
  want.push_back("Job :  backup1   uid:  cid-7731   vkey:  ******************9QZ4   config file:  " +
                 env_.conf().string());
  // Comparing the complete list of lines also rules out extra ones. Of the key, only the last four
  // characters may show.
  EXPECT_EQ(Lines(r.out), want);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(job_.clientkey)));
  // The unmasked key must stay out of the log file as well as the two output streams.
  EXPECT_THAT(testsupport::ReadFile(env_.data() / "vexo.log"), Not(HasSubstr(job_.clientkey)));
}

TEST_F(CliInfo, LogLineFollowsLogFile) {
  env_.WriteConfig({job_});
  auto o = env_.Options({"info"});
  o.env_set["LOG_FILE"] = env_.logfile().string();
  auto r = env_.Run(o);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  auto lines = Lines(r.out);
  // Must stop the test when lines are missing, since begin() + 4 below would pass the end.
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), Head(env_.logfile().string()));
}

TEST_F(CliInfo, UidPrintsOnlyTheClientId) {
  env_.WriteConfig({job_});
  auto r = env_.Run({"info", "uid"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, "cid-7731\n");
}

// The short form applies only when uid is the sole argument. One more word brings back the full
// report: four opening lines and one for the job.
TEST_F(CliInfo, UidWithASecondArgumentPrintsTheFullReport) {
  env_.WriteConfig({job_});
  auto r = env_.Run({"info", "uid", "more"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Lines(r.out).size(), 5u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("uid:  cid-7731"));
}

// The file holds only "other" while no job is named, so the default backup1 is looked for and not
// found. The opening lines do not depend on a job and are printed before the error.
TEST_F(CliInfo, MissingJobIsFatalAfterTheFirstFourLines) {
  Job other = job_;
  other.key = "other";
  env_.WriteConfig({other});
  auto r = env_.Run({"info"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            Head((env_.data() / "vexo.log").string()));
  EXPECT_THAT(r.out, Not(HasSubstr("Job : ")));
  EXPECT_THAT(r.out, HasSubstr("backup1 job doesn't seem to have been configured yet"));
}

// An empty client key counts as missing, so the job's line is withheld and the message names the
// parameter.
TEST_F(CliInfo, IncompleteJobIsFatal) {
  job_.clientkey = "";
  env_.WriteConfig({job_});
  auto r = env_.Run({"info"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.out, Not(HasSubstr("Job : ")));
  EXPECT_THAT(r.out, HasSubstr("backup1 job: configuration for params.clientkey is missing"));
}

// No configuration is written before the run. Unlike a missing job, this must stop the command
// before even the first line of the report.
TEST_F(CliInfo, MissingConfigurationFileIsFatal) {
  auto r = env_.Run({"info"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.out, Not(HasSubstr("config at")));
}

}  // namespace
}  // namespace vexotest
