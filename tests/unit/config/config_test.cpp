/*
 * Checks reading, repairing and saving of the YAML configuration, along with server addresses, the
 * job model and the data folder. Most tests write a file, read it through ReadConfig and look at
 * both the resulting values and the file, because reading may repair the content and save it
 * again. A counter in place of the reschedule launcher shows whether a save changed anything.
 * Fatal stops are turned into exceptions so that a test can read their message. The path reduction
 * is also compared with a slow pairwise version over many generated selections.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "config/paths.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Gives each test its own folder and config path, and replaces two process-wide hooks for the
// length of the test.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    reschedules = 0;
    // Saving changed content calls the launcher, so the count stands for real rewrites of the
    // file.
    config::SetRescheduleLauncher([this] { ++reschedules; });
    // Throwing leaves the function that meant to stop the program, and the test goes on with the
    // message.
    logging::SetFatalHandler([](const std::string& m) { throw logging::FatalExit{m}; });
    path = (dir / "vexo.conf").string();
  }
  // The launcher captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override {
    config::SetRescheduleLauncher(nullptr);
    logging::SetFatalHandler(nullptr);
  }
  // Writes the text to `path` and reads it back. Since ReadConfig may rewrite the file, its
  // content afterwards can differ from `yaml`. A failure is recorded and an empty configuration
  // returned, so the caller can continue.
  config::Config Read(const std::string& yaml) {
    WriteFile(path, yaml);
    auto c = config::ReadConfig(path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : config::Config{};
  }

  TempDir dir;
  std::string path;
  std::atomic<int> reschedules{0};
};

TEST_F(ConfigFile, JobKeyWithSpaceIsSanitisedAndSavedUnderNewKey) {
  auto c = Read("my job:\n  label: L\n");
  ASSERT_TRUE(c.Jobs.contains("my-job"));
  EXPECT_EQ(c.Jobs["my-job"].Key, "my-job");
  EXPECT_EQ(c.Jobs["my-job"].Params.Active, 1);
  ASSERT_TRUE(c.Save(path));
  auto again = config::ReadConfig(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Jobs.contains("my-job"));
  // The old key must be gone from the file as well, or the next read would bring the job back
  // under both names.
  EXPECT_EQ(ReadFile(path).find("my job"), std::string::npos);
}

TEST_F(ConfigFile, DayFlags) {
  // Days are numbered from Monday as 1, with Sunday as 0 at the end. Tuesday alone still gives all
  // seven days, while a section that names monday, even as false, is taken as written: monday
  // false and tuesday true give just "2". The texts t and "1" count as true.
  struct Case {
    std::string name, scheduler;
    std::vector<std::string> days;
  } cases[] = {
      {"no scheduler mapping", "", {"1", "2", "3", "4", "5", "6", "0"}},
      {"only tuesday set", "  scheduler:\n    tuesday: true\n", {"1", "2", "3", "4", "5", "6", "0"}},
      {"monday false tuesday true", "  scheduler:\n    monday: false\n    tuesday: true\n", {"2"}},
      {"scheduler not a mapping value", "  scheduler:\n", {"1", "2", "3", "4", "5", "6", "0"}},
      {"monday as text t", "  scheduler:\n    monday: t\n    sunday: \"1\"\n", {"1", "0"}},
  };
  for (auto& c : cases) {
    auto cfg = Read("j:\n  label: x\n" + c.scheduler);
    EXPECT_EQ(cfg.Jobs["j"].GetCronActiveDays(), c.days) << c.name;
  }
}

TEST_F(ConfigFile, SchedulerValuesBecomeTextAndRepetitionIsBounded) {
  // A repetition of 720 is kept, while 10 and 721 become 0 and cause a rewrite. Text that is no
  // number stays. An integer hour is turned into text and saved, but a missing or boolean one
  // merely reads as 0, and the file is left alone.
  struct Case {
    std::string name, scheduler, hour, min, rep;
    bool rewritten;
  } cases[] = {
      {"repetition 10 is reset", "    repetition_min: \"10\"\n    hour: \"1\"\n    min: \"2\"\n", "1", "2",
       "0", true},
      {"repetition 720 stays", "    repetition_min: \"720\"\n    hour: \"1\"\n    min: \"2\"\n", "1", "2",
       "720", false},
      {"repetition 721 is reset", "    repetition_min: \"721\"\n    hour: \"1\"\n    min: \"2\"\n", "1", "2",
       "0", true},
      {"text abc stays", "    repetition_min: abc\n    hour: \"1\"\n    min: \"2\"\n", "1", "2", "abc",
       false},
      {"integer hour rewritten", "    hour: 7\n    min: \"2\"\n    repetition_min: \"0\"\n", "7", "2", "0",
       true},
      {"missing hour is 0 without rewrite", "    min: \"2\"\n    repetition_min: \"0\"\n", "0", "2", "0",
       false},
      {"boolean hour is 0", "    hour: true\n    min: \"2\"\n    repetition_min: \"0\"\n", "0", "2", "0",
       false},
  };
  for (auto& c : cases) {
    // A file already in canonical form, so only the scheduler values can cause a rewrite.
    config::Config base;
    base.Jobs["j"] = config::JobConfig{};
    base.Jobs["j"].Key = "j";
    base.Jobs["j"].Label = "j";
    std::string canonical = base.AsString();
    auto pos = canonical.find("  scheduler:\n");
    ASSERT_NE(pos, std::string::npos);
    // The writer puts hour, min and repetition_min between the section's first line and monday.
    // Cutting from there to monday replaces these three and keeps the day flags and everything
    // after them.
    auto end = canonical.find("    monday:", pos);
    std::string yaml = canonical.substr(0, pos) + "  scheduler:\n" + c.scheduler + canonical.substr(end);
    reschedules = 0;
    auto cfg = Read(yaml);
    auto& s = cfg.Jobs["j"].Scheduler;
    EXPECT_EQ(s.Hour.AsText(), c.hour) << c.name;
    EXPECT_EQ(s.Min.AsText(), c.min) << c.name;
    EXPECT_EQ(s.RepetitionMin.AsText(), c.rep) << c.name;
    // Compared as a yes or no, since the number of saves within one read is not part of the rule.
    EXPECT_EQ(reschedules > 0, c.rewritten) << c.name;
    if (c.name == "text abc stays") {
      // The text is kept for display and saving, while its numeric value falls back to 0.
      EXPECT_EQ(s.RepetitionMin.AsInt(), 0);
    }
    if (c.rewritten) {
      // The rewritten file reads back stable: no further rewrite.
      reschedules = 0;
      ASSERT_TRUE(config::ReadConfig(path));
      EXPECT_EQ(reschedules, 0) << c.name;
    }
  }
}

TEST_F(ConfigFile, ReductionOfIncludesAndExcludes) {
  // An include inside another goes, and so does an exclude that no include contains. /homes is not
  // inside /home, because a common prefix counts only at a separator. Of /home/ and /home, which
  // name one path, the first in byte order stays, not the first listed: /home.
  struct Case {
    std::string name;
    std::vector<std::string> inc, exc, want_inc, want_exc;
  } cases[] = {
      {"nested include", {"/home/user", "/home"}, {}, {"/home"}, {}},
      {"exclude outside includes dropped", {"/home"}, {"/var/log"}, {"/home"}, {}},
      {"exclude inside stays", {"/home"}, {"/home/user/tmp"}, {"/home"}, {"/home/user/tmp"}},
      {"duplicates and sort", {"/b", "/a", "/b"}, {"/b/x", "/b/x", "/b/x/y"}, {"/a", "/b"}, {"/b/x"}},
      {"prefix is not containment", {"/home", "/homes"}, {}, {"/home", "/homes"}, {}},
      {"of spellings of one path the first stays", {"/home/", "/home", "/x"}, {}, {"/home", "/x"}, {}},
      {"dot-dot names are not parents", {"/a", "/a/b../c", "/a/..b"}, {}, {"/a", "/a/b../c"}, {}},
      {"schemes differ",
       {"vm:100", "baremetal://x"},
       {"vm:100/disk0"},
       {"baremetal://x", "vm:100"},
       {"vm:100/disk0"}},
  };
  for (auto& c : cases) {
    config::JobConfig j;
    j.Files.Include = c.inc;
    j.Files.Exclude = c.exc;
    // Patterns are not compared by containment; they just come out sorted.
    j.Files.Excludepattern = {"b", "a"};
    j.ReduceIncludesExcludes();
    EXPECT_EQ(j.Files.Include, c.want_inc) << c.name;
    EXPECT_EQ(j.Files.Exclude, c.want_exc) << c.name;
    EXPECT_EQ(j.Files.Excludepattern, (std::vector<std::string>{"a", "b"})) << c.name;
  }
}

// A relative path and an absolute one cannot contain each other: both stay, nothing stops.
TEST_F(ConfigFile, RelativeWithAbsoluteIncludeKeepsBoth) {
  config::JobConfig j;
  j.Files.Include = {"relative/x", "/home"};
  // /var has no include around it and goes; each of the other two lies in the include of its own
  // kind.
  j.Files.Exclude = {"relative/x/y", "/home/a", "/var"};
  j.ReduceIncludesExcludes();
  EXPECT_EQ(j.Files.Include, (std::vector<std::string>{"/home", "relative/x"}));
  EXPECT_EQ(j.Files.Exclude, (std::vector<std::string>{"/home/a", "relative/x/y"}));
}

// The pairwise definition: an entry goes when another entry contains it (of two spellings of one
// path, which contain each other, the first in byte order stays); an exclude stays when an
// include contains it.
void ReduceByPairs(std::vector<std::string>& inc, std::vector<std::string>& exc) {
  auto reduce = [](std::vector<std::string>& v) {
    // Exact duplicates must go first. Two equal strings contain each other and neither sorts
    // before the other, so the test below would drop both.
    std::vector<std::string> uniq;
    for (auto& p : v)
      if (std::find(uniq.begin(), uniq.end(), p) == uniq.end()) uniq.push_back(p);
    std::vector<std::string> out;
    for (size_t i = 0; i < uniq.size(); ++i) {
      bool inside = false;
      // For /home and /home/ each contains the other. /home sorts first, so it is not counted as
      // inside and stays, while /home/ is dropped.
      for (size_t j = 0; j < uniq.size() && !inside; ++j)
        inside = i != j && platform::IsPathInPath(uniq[i], uniq[j]) &&
                 !(platform::IsPathInPath(uniq[j], uniq[i]) && uniq[i] < uniq[j]);
      if (!inside) out.push_back(uniq[i]);
    }
    v = std::move(out);
  };
  reduce(inc);
  reduce(exc);
  // Excludes are held against the includes that survived, so this must follow the reduction of
  // `inc`.
  std::erase_if(exc, [&](const std::string& ex) {
    return std::none_of(inc.begin(), inc.end(), [&](auto& i) { return platform::IsPathInPath(ex, i); });
  });
  // The reduction under test returns sorted lists, so the reference has to be sorted before they
  // are compared.
  std::sort(inc.begin(), inc.end());
  std::sort(exc.begin(), exc.end());
}

TEST_F(ConfigFile, ReductionMatchesThePairwiseDefinition) {
  // Spellings that clean to the same path, dot-dot elements, schemes, UNC marks, relative paths.
  const std::vector<std::string> pool = {
      "/home",    "/home/",      "/home/./",   "/home/a",    "/home/a/b", "/homes",     "/",
      "//home/a", "/x/../home",  "/home/a..",  "/home/a../b", "/home/..a", "..",        "../a",
      "../a/b",   "a",           "a/b",        ".",          "",          "a/..",       "vm:100",
      "vm:100/d", "vm:",         "vm:/",       "baremetal://x", "baremetal://x/y", ":bad", "//?/c/x",
      "//?/c",    "1abc:x",      "/home/a/..", "b..",        "b../c",     "/v/w../x/y"};
  // A fixed generator: the same subsets on every run.
  std::uint64_t state = 12345;
  auto next = [&] {
    // The shift by 33 keeps the upper 31 bits, as the low bits of such a generator follow short
    // cycles and `% 6` depends on them.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> inc, exc;
    for (const auto& p : pool) {
      // Of six outcomes, 0 puts the path in the includes, 1 in the excludes, 2 in both, and 3 to 5
      // in neither. Lists therefore stay short enough for the pairwise version and often share
      // entries.
      auto r = next() % 6;
      if (r == 0) inc.push_back(p);
      if (r == 1) exc.push_back(p);
      if (r == 2) {
        inc.push_back(p);
        exc.push_back(p);
      }
    }
    config::JobConfig j;
    j.Files.Include = inc;
    j.Files.Exclude = exc;
    j.ReduceIncludesExcludes();
    // Changes `inc` and `exc` in place, so the job must have its copies before this call.
    ReduceByPairs(inc, exc);
    ASSERT_EQ(j.Files.Include, inc) << "round " << round;
    ASSERT_EQ(j.Files.Exclude, exc) << "round " << round;
  }
}

// Servers may push selections of this size; reading them must not take minutes.
TEST_F(ConfigFile, ReadsTwentyThousandIncludesAndExcludes) {
  std::string yaml = "j:\n  files:\n    include:\n";
  // The first 15000 lines are /data/d0 to /data/d14999; the other 5000 are /data/d0/sub to
  // /data/d4999/sub, each inside an include already listed.
  for (int i = 0; i < 20000; ++i) yaml += "      - /data/d" + std::to_string(i % 15000) + (i >= 15000 ? "/sub\n" : "\n");
  yaml += "    exclude:\n";
  for (int i = 0; i < 20000; ++i) yaml += "      - /data/d" + std::to_string(i) + "/tmp\n";
  auto c = Read(yaml);
  const auto& f = c.Jobs["j"].Files;
  EXPECT_EQ(f.Include.size(), 15000u);  // the "/sub" entries lie in their parents
  EXPECT_EQ(f.Exclude.size(), 15000u);  // excludes under d15000 and above lie in no include
  EXPECT_TRUE(std::is_sorted(f.Include.begin(), f.Include.end()));
}

TEST_F(ConfigFile, DriveLetterPathsRemovedAndFileRewritten) {
  // The exclude is a single text instead of a list, and removing its one entry must leave an empty
  // list.
  auto c = Read("j:\n  files:\n    include: ['C:\\data', /home]\n    exclude: 'D:\\x'\n");
  EXPECT_EQ(c.Jobs["j"].Files.Include, (std::vector<std::string>{"/home"}));
  EXPECT_TRUE(c.Jobs["j"].Files.Exclude.empty());
  EXPECT_GT(reschedules, 0);
  EXPECT_EQ(ReadFile(path).find("C:"), std::string::npos);
}

TEST_F(ConfigFile, LenientDecoding) {
  // Values of the wrong YAML type are converted where the meaning is clear: a single text becomes
  // a one-entry list, quoted digits become numbers, 1 and "true" become booleans, and one
  // hypervisor mapping becomes a list of one.
  auto c = Read(
      "j:\n  files:\n    include: /single\n  params:\n    active: \"0\"\n    total_size: \"42\"\n"
      "    registered: 1\n  security:\n    max_send_speed: 1048576\n  shutdown_after_backup: \"true\"\n"
      "  hypervisor:\n    id: h1\n    url: https://pve\n");
  auto& j = c.Jobs["j"];
  EXPECT_EQ(j.Files.Include, (std::vector<std::string>{"/single"}));
  EXPECT_EQ(j.Params.Active, 0);
  EXPECT_EQ(j.Params.TotalSize, 42);
  EXPECT_TRUE(j.Params.Registered);
  EXPECT_EQ(j.Security.MaxSendSpeed, 1048576);
  EXPECT_TRUE(j.ShutdownAfterBackup);
  ASSERT_EQ(j.Hypervisors.size(), 1u);
  EXPECT_EQ(j.Hypervisors[0].Type, "hyperv");  // filled by the repair
}

// Returned, not fatal: a web request or a backup reading the file reports it and goes on. The
// content is kept aside before any later save replaces it.
TEST_F(ConfigFile, DecodeErrorOfAJobIsReturned) {
  const std::string text = "j:\n  params:\n    active: notanumber\n";
  WriteFile(path, text);
  auto r = config::ReadConfig(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decode job")) << r.error().message();
  bool unparsable = false;
  // The flag reports that the text could not be decoded, beside the error itself, so a caller can
  // tell this case without comparing messages.
  EXPECT_FALSE(config::ParseConfigText(text, &unparsable));
  EXPECT_TRUE(unparsable);
}

TEST_F(ConfigFile, ServerThatIsNoUrlIsLeftAloneOnReading) {
  // YAML turns \x01 into a control character, which no URL may contain. That job keeps its value,
  // and the other job in the same file is still normalised.
  auto c = Read("j:\n  params:\n    server: \"h\\x01\"\n  label: x\nk:\n  params:\n    server: h\n");
  EXPECT_EQ(c.Jobs["j"].Params.Server, "h\x01");
  EXPECT_EQ(c.Jobs["k"].Params.Server, "https://h:443");
}

TEST_F(ConfigFile, WrittenFileReadsBackToTheSameValues) {
  config::Config c;
  c.Global.Security.Users.push_back({"admin", "hash", "salt", true, false, true});
  config::JobConfig j;
  j.Key = "backup1";
  j.Label = "Mon backup: été";
  j.Files.Include = {"/home", "/srv/data"};
  j.Files.Exclude = {"/home/tmp"};
  j.Files.Excludepattern = {"**/node_modules/**", "*.log"};  // already reduced and sorted
  j.Files.Includepattern = {"*.doc"};
  j.Files.Expression = "Size > 1000 && Name != \"x\"";
  // Filled by position, so the order of the members matters. The total size, 123456789012, does
  // not fit in 32 bits and would show a narrowing on the way through the file.
  j.Params = {"cid", "key-123", true, "https://h:443", 123456789012, 42, 1};
  // Kept as text so that the leading zero survives; read as a number, 07 would come back as 7.
  j.Scheduler.Hour = config::SchedValue::Text("07");
  j.Scheduler.Min = config::SchedValue::Text("5");
  j.Scheduler.RepetitionMin = config::SchedValue::Text("30");
  j.Scheduler.Monday = j.Scheduler.Friday = true;
  j.Security = {100, 200, "low"};
  j.ShutdownAfterBackup = true;
  j.SkipStartSynchroIfSyncedWithinSeconds = 600;
  j.RemoteDisk = {{{"nas", config::Disk{"Z:", "pw", "", "\\\\nas\\share", "bob"}}}};
  j.Script = {"/opt/before.sh --flag", "true"};
  j.Hypervisors = {{"pve1", "proxmox", "https://pve:8006", true, "root@pam", "p@ss"}};
  c.Jobs["backup1"] = j;
  ASSERT_TRUE(c.Save(path));
  EXPECT_EQ(reschedules, 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r = config::ReadConfig(path);
  ASSERT_TRUE(r);
  // Comparing the whole text works because the values are already in the form reading leaves them
  // in: reduced lists, sorted patterns and a full server address. Any repair would make the two
  // differ.
  EXPECT_EQ(r->AsString(), c.AsString());
  const auto& b = r->Jobs.at("backup1");
  EXPECT_EQ(b.Label, j.Label);
  EXPECT_EQ(b.Scheduler.Hour.AsText(), "07");
  EXPECT_EQ(b.Script.AfterBackup, "true");  // a text that looks like a boolean stays a text
  EXPECT_EQ(b.Params.TotalSize, 123456789012);
  EXPECT_EQ(b.RemoteDisk[0].at("nas").Unc, "\\\\nas\\share");
  EXPECT_EQ(r->Global.Security.Users, c.Global.Security.Users);
  EXPECT_EQ(reschedules, 1);  // reading a canonical file saves nothing

  // Same content again: no rescheduling; a change: exactly one.
  ASSERT_TRUE(r->Save(path));
  EXPECT_EQ(reschedules, 1);
  r->Jobs["backup1"].Label = "changed";
  ASSERT_TRUE(r->Save(path));
  EXPECT_EQ(reschedules, 2);
  // A save goes through a temporary file beside the target, and none may remain after several
  // saves.
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vexo-conf-")) << "temporary file left behind";
}

TEST_F(ConfigFile, LegacySingleUserMigrated) {
  // The section ___ holds the global settings. Its single user becomes the first entry of the user
  // list with the three flags set.
  auto c = Read("___:\n  security:\n    auth_user: admin\n    auth_pass: h\n    salt: s\nj:\n  label: x\n");
  ASSERT_EQ(c.Global.Security.Users.size(), 1u);
  auto u = c.Global.Security.Users[0];
  EXPECT_EQ(u, (config::ConfigGlobalSecurityUser{"admin", "h", "s", true, true, true}));
  std::string written = ReadFile(path);
  // Looks for the two old keys at the old indentation, because the list entries may use similar
  // names deeper down.
  EXPECT_EQ(written.find("    auth_user: admin\n    auth_pass"), std::string::npos);
  EXPECT_NE(written.find("users:"), std::string::npos);
  EXPECT_GT(reschedules, 0);
}

// The label is replaced along with the key, so "old" is lost as well.
TEST_F(ConfigFile, JobNamedVexoMovesToBackup1) {
  auto c = Read("vexo:\n  label: old\n");
  ASSERT_TRUE(c.Jobs.contains("backup1"));
  EXPECT_FALSE(c.Jobs.contains("vexo"));
  EXPECT_EQ(c.Jobs["backup1"].Label, "backup1");
}

TEST_F(ConfigFile, UnparsableFileReadsEmptyAndIsKeptBeforeReplacement) {
  const std::string broken = "j: [unclosed\n  label: {\n";
  WriteFile(path, broken);
  auto c = config::ReadConfig(path);
  // Text that is not YAML at all gives an empty configuration and no error, unlike a job with a
  // bad value. A later save would wipe out the user's file, hence the copy checked below.
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Jobs.empty());
  EXPECT_EQ(ReadFile(path), broken);  // reading changes nothing
  c->AddUnregisteredJob("New", "n");
  ASSERT_TRUE(c->Save(path));
  int copies = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("vexo.conf.unreadable-")) {
      ++copies;
      EXPECT_EQ(ReadFile(e.path()), broken);
      // The copy can hold the same credentials as the config file, so it too must be readable by
      // its owner alone.
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(ConfigFile, MissingFileError) {
  auto c = config::ReadConfig((dir / "absent.conf").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "config file does not exist, please register a machine first " + (dir / "absent.conf").string());
}

TEST_F(ConfigFile, ReadingTightensPermissions) {
  // Called just to create the file; the mode is then loosened by hand, and the next read must
  // bring it back to 0600.
  Read("j:\n  label: x\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(config::ReadConfig(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigFile, HaltIfInsufficientConfig) {
  config::Config c;
  // Returns the message of the stop, or "<no stop>" when the call returns normally. It captures
  // `c` by reference, so changes between the checks below are seen.
  auto fatal_message = [&](const config::InsufficientConfigChecklist& checks, const std::string& key) {
    try {
      c.HaltIfInsufficientConfig(checks, key);
    } catch (const logging::FatalExit& e) {
      return e.message;
    }
    return std::string("<no stop>");
  };
  EXPECT_EQ(fatal_message({.NoJobs = true}, "b"),
            "Configuration is missing important information, please configure a backup job first");
  // With one job present the check for no jobs passes, and the one for the named job "b" comes
  // into play.
  c.Jobs["a"].Key = "a";
  EXPECT_EQ(
      fatal_message({.NoJobs = true, .MissingJob = true}, "b"),
      "b job doesn't seem to have been configured yet. Please check configuration and backup job name.");
  // Missing parameters are gathered into one message, a line for each, so the user sees them
  // together.
  EXPECT_EQ(fatal_message({.JobParamsAreIncomplete = true}, "a"),
            "a job: configuration for params.server is missing\n"
            "a job: configuration for params.clientid is missing\n"
            "a job: configuration for params.clientkey is missing");
  c.Jobs["a"].Params = {"id", "key", true, "https://s:443", 0, 0, 1};
  EXPECT_EQ(fatal_message({true, true, true}, "a"), "<no stop>");
}

TEST(ServerUrl, Normalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"h", "https://h:443"},
      {"http://h:8080/api", "http://h:8080"},
      {"https://h:8443/x?y=1", "https://h:8443?y=1"},
      {"http://h", "http://h:443"},
      {"backup.example.com/path#frag", "https://backup.example.com:443#frag"},
      {"https://u:p@h/x", "https://u:p@h:443"},
      {"https://[::1]/x", "https://[::1]:443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
  };
  for (auto& c : cases) EXPECT_EQ(config::GetFullServerUrl(c.in).value_or("<error>"), c.want) << c.in;
  EXPECT_FALSE(config::GetFullServerUrl("https://h:abc/x"));
  EXPECT_FALSE(config::GetFullServerUrl("h\x01"));
}

TEST(JobModel, AddJobAndRandomTime) {
  config::Config c;
  // The start time is random, so one run would prove little. The name is trimmed and its inner
  // space becomes a dash, which means every round sets up the same job again.
  for (int i = 0; i < 200; ++i) {
    c.AddJob("https://s", "Label", "cid", "ck", " new job ");
    auto& j = c.Jobs.at("new-job");
    EXPECT_TRUE(j.Params.Registered);
    EXPECT_EQ(j.Params.Active, 1);
    int h = std::stoi(j.Scheduler.Hour.AsText());
    // The range runs over midnight, from 20 to 23 and from 0 to 5, so either bound is enough.
    // Hours up to 5 are written with two digits, such as "05".
    EXPECT_TRUE(h >= 20 || h <= 5) << h;
    if (h <= 5) {
      EXPECT_EQ(j.Scheduler.Hour.AsText().size(), 2u);
    }
    int m = std::stoi(j.Scheduler.Min.AsText());
    EXPECT_TRUE(m >= 0 && m < 60);
    EXPECT_EQ(j.GetCronActiveDays().size(), 7u);
  }
  c.AddUnregisteredJob("U", "u");
  EXPECT_EQ(c.Jobs["u"].Params.Active, 0);
  EXPECT_TRUE(c.Jobs["u"].GetCronActiveDays().empty());
  // Asking for an unknown job adds an empty entry to the map. `copy` is a separate object, so
  // changing its label leaves that entry as it was.
  auto copy = c.GetJob("absent");
  EXPECT_TRUE(c.Jobs.contains("absent"));
  copy.Label = "changed";
  EXPECT_EQ(c.Jobs["absent"].Label, "");
}

}  // namespace

namespace {

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits as well as the permissions, so an unexpected one
  // fails the comparison.
  return st.st_mode & 07777;
}

// The data folder holds catalogs and logs: for its owner only. A folder the user named keeps the
// mode it had; the program's own folder is tightened.
TEST(DataFolder, CreatedAndTightenedForTheOwnerOnly) {
  TempDir dir;
  const std::string old_alt = config::GetAltDataDir();
  // With a umask of 0 the mode found is the one the code asked for. A strict umask in the
  // environment could turn a too open mode into 0700 and hide the mistake.
  const mode_t old_umask = ::umask(0);
  const char* old_xdg = std::getenv("XDG_DATA_DIRS");
  // Copied because setenv may invalidate the pointer from getenv. The pointer itself is used later
  // just to tell an unset variable from an empty one.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  struct Case {
    std::string name;
    fs::path alt;            // empty: the default folder under XDG_DATA_DIRS
    std::optional<mode_t> existing;  // mode of a folder there before
    mode_t want;
  } cases[] = {
      {"alternative folder created", dir / "alt" / "deep", std::nullopt, 0700},
      {"alternative folder kept", dir / "mine", 0755, 0755},
      {"default folder created", {}, std::nullopt, 0700},
      {"default folder tightened", {}, 0755, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array gives each its own folder, so one case does not find what
    // another created.
    fs::path xdg = dir / ("xdg-" + std::to_string(&c - cases));
    fs::create_directories(xdg);
    ::setenv("XDG_DATA_DIRS", (xdg.string() + ":/usr/share").c_str(), 1);
    // Without an alternative folder the data goes to "backup" under the first entry of
    // XDG_DATA_DIRS.
    fs::path want_dir = c.alt.empty() ? xdg / "backup" : c.alt;
    if (c.existing) {
      fs::create_directories(want_dir);
      ::chmod(want_dir.c_str(), *c.existing);
    }
    // An empty string switches back to the default folder, undoing the previous case.
    config::SetAltDataDir(c.alt.string());
    // Asking for the path is also what creates or tightens the folder, so this call has to come
    // before the mode is read.
    EXPECT_EQ(fs::path(config::GetDataPath()), want_dir);
    EXPECT_EQ(ModeOf(want_dir), c.want);
  }
  // Folder, variable and umask belong to the whole process and would affect later tests. The
  // checks above are EXPECTs, which do not return early, so this runs after a failed one too.
  config::SetAltDataDir(old_alt);
  if (old_xdg) {
    ::setenv("XDG_DATA_DIRS", saved_xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_DIRS");
  }
  ::umask(old_umask);
}

}  // namespace
