// Editing the selected job through the binary: add2backup and addhypervisor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "vexo_env.h"

namespace vexotest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A missing key gives an undefined node, which tests false, and a null or scalar fails IsSequence.
// Both come back as an empty vector, so the tests cannot tell an absent list from an empty one.
std::vector<std::string> List(const YAML::Node& n) {
  std::vector<std::string> out;
  if (n && n.IsSequence())
    for (auto e : n) out.push_back(e.as<std::string>());
  return out;
}

struct Files {
  std::vector<std::string> include, exclude, includepattern, excludepattern;
};

// The four calls follow the declaration order of Files, because the braces fill the aggregate by
// position. Swapping two of them would still compile and would compare the wrong lists.
Files FilesOf(const std::string& yaml, const std::string& key) {
  YAML::Node f = YAML::Load(yaml)[key]["files"];
  return {List(f["include"]), List(f["exclude"]), List(f["includepattern"]), List(f["excludepattern"])};
}

// One row of the table: before seeds the job, args is the command line, and want is the complete
// state of the four lists afterwards. A list left as {} in want therefore asserts that it is
// empty, not that it is ignored.
struct EditCase {
  std::string name;
  Files before;
  std::vector<std::string> args;
  Files want;
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// EditCase. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class Add2Backup : public ::testing::TestWithParam<EditCase> {};

// Writes a configuration, runs the binary on it, then parses the saved file again. Vector equality
// also compares order, so the sorting done by the command is checked along with the content.
TEST_P(Add2Backup, EditsTheFileSelection) {
  const EditCase& c = GetParam();
  VexoEnv env;
  Job j;
  j.include = c.before.include;
  j.exclude = c.before.exclude;
  j.includepattern = c.before.includepattern;
  j.excludepattern = c.before.excludepattern;
  // The arguments name no job, so the edit has to land in backup1; this second job shows that its
  // neighbour in the same file survives the rewrite.
  Job other;
  other.key = "other";
  other.include = {"/keep"};
  env.WriteConfig({j, other});

  auto r = env.Run(c.args);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string yaml = env.ReadConfig();
  Files got = FilesOf(yaml, "backup1");
  EXPECT_EQ(got.include, c.want.include) << yaml;
  EXPECT_EQ(got.exclude, c.want.exclude) << yaml;
  EXPECT_EQ(got.includepattern, c.want.includepattern) << yaml;
  EXPECT_EQ(got.excludepattern, c.want.excludepattern) << yaml;
  // The rest of the file is kept.
  YAML::Node doc = YAML::Load(yaml);
  EXPECT_EQ(doc["backup1"]["params"]["clientid"].as<std::string>(), "cid-backup1");
  EXPECT_THAT(FilesOf(yaml, "other").include, ElementsAre("/keep"));
  // Expects exactly mode 0600. Masking with perms::all (0777) leaves the set-user-ID, set-group-ID
  // and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(env.conf()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A save that changed the file reschedules in the background.
  EXPECT_TRUE(WaitForLine(env.cron() / "backup1").has_value());
}

// In the first case /data/a/x is covered by the new /data/a, and /srv/deep/er by the existing
// /srv, so five paths shrink to three. In the second, /other/tmp lies under no include and is
// dropped, while the two paths under /data stay. With both -x and -p the path goes to the include
// patterns and the excludes stay empty. A reset clears the old lists before the new paths are
// added, so /home ends up alone.
INSTANTIATE_TEST_SUITE_P(Flags, Add2Backup,
                         ::testing::Values(EditCase{"IncludesReducedAndSorted",
                                                    {{"/srv", "/data/a/x"}, {}, {}, {}},
                                                    {"add2backup", "/data/b", "/data/a", "/srv/deep/er"},
                                                    {{"/data/a", "/data/b", "/srv"}, {}, {}, {}}},
                                           EditCase{
                                               "ExcludeOutsideEveryIncludeDropped",
                                               {{"/data"}, {}, {}, {}},
                                               {"add2backup", "-x", "/other/tmp", "/data/tmp", "/data/cache"},
                                               {{"/data"}, {"/data/cache", "/data/tmp"}, {}, {}}},
                                           EditCase{"IncludePatternSorted",
                                                    {{"/data"}, {}, {"*.txt"}, {}},
                                                    {"add2backup", "-p", "*.log", "*.doc"},
                                                    {{"/data"}, {}, {"*.doc", "*.log", "*.txt"}, {}}},
                                           EditCase{"ExcludePatternLongFlag",
                                                    {{"/data"}, {}, {}, {}},
                                                    {"add2backup", "--excludepattern", "*.tmp"},
                                                    {{"/data"}, {}, {}, {"*.tmp"}}},
                                           EditCase{"IncludePatternFlagWinsOverExclude",
                                                    {{"/data"}, {}, {}, {}},
                                                    {"add2backup", "-x", "-p", "/data/q"},
                                                    {{"/data"}, {}, {"/data/q"}, {}}},
                                           EditCase{"ResetWithoutPathsEmptiesTheFourLists",
                                                    {{"/data"}, {"/data/tmp"}, {"*.txt"}, {"*.tmp"}},
                                                    {"add2backup", "-r"},
                                                    {}},
                                           EditCase{"ResetThenAdd",
                                                    {{"/data"}, {"/data/tmp"}, {"*.txt"}, {"*.tmp"}},
                                                    {"add2backup", "--reset", "/home"},
                                                    {{"/home"}, {}, {}, {}}}),
                         [](const auto& info) { return info.param.name; });

TEST(AddHypervisor, AppendsToTheSelectedJob) {
  VexoEnv env;
  Job j;
  // This text is YAML for the job's list, so its indentation matters. The existing entry has
  // insecure set to true, which makes it visible if the new entry took its value from there.
  j.hypervisors =
      "    - id: pve0\n      type: proxmox\n      url: https://pve0:8006\n      insecure: true\n"
      "      username: root@pam\n      password: old\n";
  env.WriteConfig({j});
  // The five values after the command are id, type, url, username and password, in that order.
  // They all differ, so a swap of two fields fails a check below.
  auto r = env.Run({"addhypervisor", "k", "t", "u", "user", "pass"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  std::string yaml = env.ReadConfig();
  YAML::Node hv = YAML::Load(yaml)["backup1"]["hypervisor"];
  // These two are ASSERTs because the lines below index hv[0] and hv[1]; on a shorter list the
  // conversions would throw instead of giving a readable failure.
  ASSERT_TRUE(hv.IsSequence()) << yaml;
  ASSERT_EQ(hv.size(), 2u) << yaml;
  EXPECT_EQ(hv[0]["id"].as<std::string>(), "pve0");
  EXPECT_EQ(hv[1]["id"].as<std::string>(), "k");
  EXPECT_EQ(hv[1]["type"].as<std::string>(), "t");
  EXPECT_EQ(hv[1]["url"].as<std::string>(), "u");
  EXPECT_EQ(hv[1]["username"].as<std::string>(), "user");
  EXPECT_EQ(hv[1]["password"].as<std::string>(), "pass");
  // No argument sets this field. Converting an absent key to bool throws, so the command has to
  // write an explicit false.
  EXPECT_FALSE(hv[1]["insecure"].as<bool>());
  EXPECT_TRUE(WaitForLine(env.cron() / "backup1").has_value());
}

// A job key that is not configured leaves the file byte for byte as it was.
class EditUnknownJob : public ::testing::TestWithParam<std::vector<std::string>> {};

// The exit status is not checked, only shown on failure; what counts is that the file does not
// change.
TEST_P(EditUnknownJob, LeavesTheFileUntouched) {
  VexoEnv env;
  env.WriteConfig({Job{}});
  // Reads the text back from disk so that the comparison covers layout as well as values, which a
  // comparison of parsed YAML would miss.
  std::string before = env.ReadConfig();
  auto r = env.Run(GetParam());
  EXPECT_EQ(env.ReadConfig(), before) << Describe(r);
}

// The reset case matters as much as the additions: applied to the wrong job, it would empty lists
// that the user still needs.
INSTANTIATE_TEST_SUITE_P(Commands, EditUnknownJob,
                         ::testing::Values(std::vector<std::string>{"--job", "nope", "add2backup", "/data/a"},
                                           std::vector<std::string>{"--job", "nope", "add2backup", "-r"},
                                           std::vector<std::string>{"--job", "nope", "addhypervisor", "k",
                                                                    "t", "u", "user", "pass"}));

}  // namespace
}  // namespace vexotest
