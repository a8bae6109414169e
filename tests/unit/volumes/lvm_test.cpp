// The LVM snapshot module against fake LVM tools: which tools run with which arguments, how the
// include list of the run is rewritten, what is logged and returned, and what is left on the
// machine (the snapshot images the fakes make).
#include <gtest/gtest.h>

#include "lvm_fake.h"
#include "modules/lvm_snapshot.h"
#include "support/log_capture.h"

namespace volumestest {
namespace {

using testsupport::LogCapture;

// Answers of the fakes for the volume vg0/data behind $T/data, client id 42.
const std::string kLvs = "lvs --noheadings -o vg_name,lv_name $T/data|0|  vg0   data  ||\n";
// The fields of a table line are the command, its exit status, stdout, stderr and an action for
// the fake, with "|" between them. An lv_attr that starts with "-" leads to the lvcreate with a
// size, as for a classic volume; one that starts with "V" leads to the lvcreate without a size, as
// for a thin one.
const std::string kClassic = "lvs --noheadings -o lv_attr vg0/data|0|  -wi-ao----||\n";
const std::string kThin = "lvs --noheadings -o lv_attr vg0/data|0|  Vwi-a-tz--||\n";
// Exit status 0 alone is not enough here: the copy action puts the image at the snapshot's device
// path, where the test looks for it afterwards. The snapshot's name is the volume's name, "-vexo-"
// and the client id, so data and 42 give data-vexo-42.
const std::string kClassicOk = "lvcreate -L 5G -s -n data-vexo-42 vg0/data|0|||copy $T/image $D/vg0/data-vexo-42\n";
// This failure does not end the work on the volume. The module goes on to ask vgs for the free
// space and tries once more with a size taken from the answer.
const std::string kClassicFull =
    "lvcreate -L 5G -s -n data-vexo-42 vg0/data|5||  Volume group \"vg0\" has insufficient free space|\n";
// Only the tail of a table line, to be put after a command. When a command has two lines, as in
// kThinCmd + kExists + kThinCmd + "|0|...", the first answers its first call and the second the
// next one, so a creation can fail and its retry succeed.
const std::string kExists =
    "|5||  Logical volume \"data-vexo-42\" already exists in volume group \"vg0\"|\n";
// This command and the two after it carry no answer, so that a case can use the same text as the
// start of a table line and as an expected call.
const std::string kThinCmd = "lvcreate -s -n data-vexo-42 vg0/data";
const std::string kOrigin = "lvs --noheadings -o origin vg0/data-vexo-42";
const std::string kVgs = "vgs --noheadings -o vg_free --units m --nosuffix vg0";

// One call of StartBackup and all that it must leave behind. The strings keep $T and $D because
// the cases are built before the fixture and its folder exist; the test fills them in. A case may
// stop after want_error: it then checks no log text, expects no snapshot and runs as client 42.
struct StartCase {
  const char* name;
  std::string table;
  std::vector<std::string> want_calls;
  std::vector<std::string> want_include;  // of the run; the job had $T/data, $T/plain
  std::string want_error;                 // empty: none
  // Only parts of messages, each of which must be found in the log. Other messages do not fail a
  // case, and an empty list checks nothing.
  std::vector<std::string> want_log;
  bool snapshot_made = false;  // $D/vg0/data-vexo-42 exists afterwards
  // The constants above have 42 written into the snapshot's name, so a case with another id must
  // not count on them for lvcreate. The cases that change it are refused right after the first
  // lvs.
  std::string clientid = "42";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StartCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class LvmStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(LvmStart, SnapshotsAndRewritesTheIncludeList) {
  const StartCase& c = GetParam();
  LvmFake fake;
  // The path is $T/data, the one that the tables and expected calls name. It must be a real block
  // device to stat(), or the module would pass it by without calling a tool.
  const std::string device = fake.BlockDevice("data");
  if (device.empty()) GTEST_SKIP() << "no block device node to stand for a volume on this machine";
  // The second include is a plain folder. It must come through each case unchanged, also when the
  // volume before it is dropped from the list.
  fs::create_directories(fake.root() / "plain");
  fake.Table(c.table);

  modules::LvmSnapshotModule m;
  // Must be set before StartBackup, so that the snapshot paths point into the fixture's folder,
  // where the fake's copy action creates them, and not into the machine's /dev.
  m.DevRoot = fake.dev().string();
  config::JobConfig job;
  job.Params.Clientid = c.clientid;
  job.Files.Include = {device, (fake.root() / "plain").string()};
  // Created before the call, as the messages to check are logged while StartBackup runs.
  LogCapture log;
  util::Status st = m.StartBackup(job);

  std::vector<std::string> want_calls, want_include;
  for (const auto& s : c.want_calls) want_calls.push_back(fake.Subst(s));
  for (const auto& s : c.want_include) want_include.push_back(fake.Subst(s));
  // The whole list is compared in order, so a tool called too often, too early or after a refusal
  // fails the case as well, such as an lvremove of a volume that is not a snapshot.
  EXPECT_EQ(fake.CallLines(), want_calls);
  // StartBackup rewrites the list in place, with three outcomes: the snapshot takes the volume's
  // position, a volume whose snapshot failed is dropped with an error returned, and a device that
  // lvs cannot resolve stays with no error.
  EXPECT_EQ(job.Files.Include, want_include);
  if (c.want_error.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    // Ends the test here when the status is a success, which would have no error message to
    // compare in the next line.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fake.Subst(c.want_error));
  }
  for (const auto& l : c.want_log) EXPECT_TRUE(log.Has(fake.Subst(l))) << l << "\n" << log.Text();
  // Looks at the disk and not at the module's own lists, so it also shows that a failed or refused
  // run created nothing at the snapshot's path.
  EXPECT_EQ(fs::exists(fake.dev() / "vg0" / "data-vexo-42"), c.snapshot_made);
  if (c.snapshot_made) {
    // The module has to remember what it made: the path for the removal at the end, and the way
    // back from the snapshot to the volume, which FileDecorate uses to restore the stored path.
    EXPECT_EQ(m.snapshotPaths, std::vector<std::string>{fake.Subst("$D/vg0/data-vexo-42")});
    EXPECT_EQ(m.snapshotMap.at(fake.Subst("$D/vg0/data-vexo-42")), device);
  } else {
    // A snapshot that was not made by this run must not be listed, also when a volume of that name
    // already exists, as the list is this run's record of its own snapshots.
    EXPECT_TRUE(m.snapshotPaths.empty());
  }
}

// The fallback size is 80 % of the free megabytes, cut to a whole number: 2000.00 gives 1600M, and
// 1234,56 is read as 1234.56, whose 80 % is 987.648, so 987M. With 300 MB free there is no second
// lvcreate. An existing snapshot is removed only after its origin was found to be the volume being
// backed up; the retry happens once, and its failure is final.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, LvmStart,
    ::testing::Values(
        StartCase{"classic",
                  kLvs + kClassic + kClassicOk,
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data",
                   "lvcreate -L 5G -s -n data-vexo-42 vg0/data"},
                  {"$D/vg0/data-vexo-42", "$T/plain"},
                  "",
                  {"Classic LV - First snapshot attempt",
                   "Snapshot has been successfully created: /dev/vg0/data-vexo-42"},
                  true},
        StartCase{"thin",
                  kLvs + kThin + kThinCmd + "|0|||copy $T/image $D/vg0/data-vexo-42\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data", kThinCmd},
                  {"$D/vg0/data-vexo-42", "$T/plain"},
                  "",
                  {"Thin LV - Attempting snapshot"},
                  true},
        StartCase{"fallback to 80 % of the free space",
                  kLvs + kClassic + kClassicFull + kVgs + "|0|  2000.00||\n" +
                      "lvcreate -L 1600M -s -n data-vexo-42 vg0/data|0|||copy $T/image $D/vg0/data-vexo-42\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data",
                   "lvcreate -L 5G -s -n data-vexo-42 vg0/data", kVgs,
                   "lvcreate -L 1600M -s -n data-vexo-42 vg0/data"},
                  {"$D/vg0/data-vexo-42", "$T/plain"},
                  "",
                  {"Failed with size 5G. Checking free space...",
                   "New snapshot attempt with 80% of free space: 1600M"},
                  true},
        StartCase{"free space with a decimal comma",
                  kLvs + kClassic + kClassicFull + kVgs + "|0| 1234,56||\n" +
                      "lvcreate -L 987M -s -n data-vexo-42 vg0/data|0|||copy $T/image $D/vg0/data-vexo-42\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data",
                   "lvcreate -L 5G -s -n data-vexo-42 vg0/data", kVgs, "lvcreate -L 987M -s -n data-vexo-42 vg0/data"},
                  {"$D/vg0/data-vexo-42", "$T/plain"},
                  "",
                  {},
                  true},
        StartCase{"too little free space",
                  kLvs + kClassic + kClassicFull + kVgs + "|0|  300.00||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data",
                   "lvcreate -L 5G -s -n data-vexo-42 vg0/data", kVgs},
                  {"$T/plain"},
                  "error: insufficient space in VG vg0 (300M remaining) for a reliable snapshot",
                  {"Failed to create snapshot for $T/data, skipping: error: insufficient space"}},
        StartCase{"free space unreadable",
                  kLvs + kClassic + kClassicFull + kVgs + "|5||  Volume group \"vg0\" not found|\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data",
                   "lvcreate -L 5G -s -n data-vexo-42 vg0/data", kVgs},
                  {"$T/plain"},
                  "initial failure (  Volume group \"vg0\" has insufficient free space\n) and unable to read VG "
                  "space: exit status 5"},
        StartCase{"fallback creation fails",
                  kLvs + kClassic + kClassicFull + kVgs + "|0|2000||\n" +
                      "lvcreate -L 1600M -s -n data-vexo-42 vg0/data|5||  out of extents|\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data",
                   "lvcreate -L 5G -s -n data-vexo-42 vg0/data", kVgs,
                   "lvcreate -L 1600M -s -n data-vexo-42 vg0/data"},
                  {"$T/plain"},
                  "fallback lvcreate failed at 1600M (exit status 5):   out of extents\n"},
        StartCase{"leftover snapshot removed and creation retried",
                  kLvs + kThin + kThinCmd + kExists + kThinCmd + "|0|||copy $T/image $D/vg0/data-vexo-42\n" +
                      kOrigin + "|0|  data||\n" + "lvremove -f vg0/data-vexo-42|0|||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data", kThinCmd,
                   kOrigin, "lvremove -f vg0/data-vexo-42", kThinCmd},
                  {"$D/vg0/data-vexo-42", "$T/plain"},
                  "",
                  {"Snapshot already exists. Removing existing volume: vg0/data-vexo-42",
                   "Successfully removed existing snapshot: vg0/data-vexo-42",
                   "Retrying snapshot creation for data-vexo-42..."},
                  true},
        StartCase{"retried creation fails too",
                  kLvs + kThin + kThinCmd + kExists + kThinCmd + "|5||  device busy|\n" + kOrigin +
                      "|0|  data||\n" + "lvremove -f vg0/data-vexo-42|0|||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data", kThinCmd,
                   kOrigin, "lvremove -f vg0/data-vexo-42", kThinCmd},
                  {"$T/plain"},
                  "lvcreate thin failed (exit status 5):   device busy\n"},
        StartCase{"leftover cannot be removed",
                  kLvs + kThin + kThinCmd + kExists + kOrigin + "|0|  data||\n" +
                      "lvremove -f vg0/data-vexo-42|5||  in use|\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data", kThinCmd,
                   kOrigin, "lvremove -f vg0/data-vexo-42"},
                  {"$T/plain"},
                  "lvcreate thin failed (failed to clear old snapshot: lvremove failed (exit status 5):   in use\n): "},
        // A volume that merely carries the snapshot's name is never removed.
        StartCase{"volume of the same name that is not a snapshot of this one is left alone",
                  kLvs + kThin + kThinCmd + kExists + kOrigin + "|0|    ||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data", kThinCmd,
                   kOrigin},
                  {"$T/plain"},
                  "lvcreate thin failed (failed to clear old snapshot: vg0/data-vexo-42 is not a snapshot of data "
                  "(origin \"\"), it is left as it is): "},
        StartCase{"thinness unknown",
                  kLvs + "lvs --noheadings -o lv_attr vg0/data|5||  gone|\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data", "lvs --noheadings -o lv_attr vg0/data"},
                  {"$T/plain"},
                  "cannot check if it is a thin LV or not: exit status 5"},
        StartCase{"device unknown to LVM is left as it is",
                  "lvs --noheadings -o vg_name,lv_name $T/data|5||  Failed to find logical volume|\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data"},
                  {"$T/data", "$T/plain"},
                  "",
                  {"Failed to get LVM info for $T/data, skipping: lvs failed: exit status 5"}},
        StartCase{"unexpected lvs output",
                  "lvs --noheadings -o vg_name,lv_name $T/data|0|  lonely||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data"},
                  {"$T/data", "$T/plain"},
                  "",
                  {"unexpected lvs output: \"  lonely\\n\""}},
        // Names that would reach the tools as something else than one volume are refused.
        StartCase{"client id with shell characters",
                  kLvs,
                  {"lvs --noheadings -o vg_name,lv_name $T/data"},
                  {"$T/plain"},
                  "client id \"42; rm -rf $HOME\" is not a valid LVM name (allowed: letters, digits, \"+\", \"_\", "
                  "\".\", \"-\"; not starting with \"-\")",
                  {},
                  false,
                  "42; rm -rf $HOME"},
        StartCase{"client id with path characters",
                  kLvs,
                  {"lvs --noheadings -o vg_name,lv_name $T/data"},
                  {"$T/plain"},
                  "client id \"../../root\" is not a valid LVM name (allowed: letters, digits, \"+\", \"_\", \".\", "
                  "\"-\"; not starting with \"-\")",
                  {},
                  false,
                  "../../root"},
        StartCase{"volume name with path characters",
                  "lvs --noheadings -o vg_name,lv_name $T/data|0|  vg0 ../vg1/other||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data"},
                  {"$T/plain"},
                  "volume \"../vg1/other\" is not a valid LVM name (allowed: letters, digits, \"+\", \"_\", \".\", "
                  "\"-\"; not starting with \"-\")"},
        StartCase{"volume group read as an option",
                  "lvs --noheadings -o vg_name,lv_name $T/data|0|  --yes data||\n",
                  {"lvs --noheadings -o vg_name,lv_name $T/data"},
                  {"$T/plain"},
                  "volume group \"--yes\" is not a valid LVM name (allowed: letters, digits, \"+\", \"_\", \".\", "
                  "\"-\"; not starting with \"-\")"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the rest is replaced: "80 %
      // of" becomes "80___of". The names must still differ after this, as GoogleTest refuses
      // duplicates.
      std::string n = info.param.name;
      // The cast matters for bytes above 127: isalnum is undefined for a negative char.
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(LvmModule, DevicePathWithShellCharactersReachesLvsAsOneArgument) {
  LvmFake fake;
  // If this name ever went through a shell, the semicolon would split the command and both touch
  // forms would create a file. It must not contain "|", which would end the command field of the
  // table line.
  const std::string device = fake.BlockDevice("my disk;$(touch pwned)`touch pwned2`");
  if (device.empty()) GTEST_SKIP() << "no block device node to stand for a volume on this machine";
  // The lookup fails on purpose: the module then leaves the include as it is and returns success,
  // so lvs is the only tool called.
  fake.Table("lvs --noheadings -o vg_name,lv_name " + device + "|5||  not found|\n");
  modules::LvmSnapshotModule m;
  m.DevRoot = fake.dev().string();
  config::JobConfig job;
  job.Params.Clientid = "42";
  job.Files.Include = {device};
  ASSERT_TRUE(m.StartBackup(job));
  // Compares the separate arguments and not CallLines: joined with spaces, a path split at "my
  // disk" would look just like the whole one.
  const std::vector<std::vector<std::string>> want = {{"lvs", "--noheadings", "-o", "vg_name,lv_name", device}};
  EXPECT_EQ(fake.Calls(), want);
  // A relative touch creates its file in the working directory of the process, so that folder is
  // checked along with the fixture's.
  for (const char* f : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(fake.root() / f)) << f;
    EXPECT_FALSE(fs::exists(fs::current_path() / f)) << f;
  }
}

TEST(LvmModule, PathsThatAreNotBlockDevicesPassWithoutAnyTool) {
  LvmFake fake;
  fake.SetPath((fake.root() / "no-tools-here").string());  // not even lvs is installed
  fs::create_directories(fake.root() / "dir");
  testsupport::WriteFile(fake.root() / "file", "x");
  modules::LvmSnapshotModule m;
  config::JobConfig job;
  job.Params.Clientid = "42";
  // One include of each kind that is not a volume on disk: a folder, a regular file, a character
  // device, a path that does not exist and a URL-like name of another module. /dev/null shows that
  // being a device node is not enough.
  job.Files.Include = {(fake.root() / "dir").string(), (fake.root() / "file").string(), "/dev/null",
                       (fake.root() / "missing").string(), "baremetal:///dev/sda1"};
  // A copy, because StartBackup changes the list of the job itself.
  const auto before = job.Files.Include;
  EXPECT_TRUE(m.StartBackup(job));
  EXPECT_EQ(job.Files.Include, before);
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(LvmModule, EndBackupRemovesEverySnapshotOnceAndGoesOnAfterAFailure) {
  LvmFake fake;
  // Both names may link to the same device of the machine. That does no harm, as the fake tells
  // the volumes apart by path and names one a and the other b.
  const std::string a = fake.BlockDevice("a");
  const std::string b = fake.BlockDevice("b");
  if (a.empty() || b.empty()) GTEST_SKIP() << "no block device node to stand for a volume on this machine";
  fake.Table(
      "lvs --noheadings -o vg_name,lv_name $T/a|0|vg0 a||\n"
      "lvs --noheadings -o vg_name,lv_name $T/b|0|vg0 b||\n"
      "lvs --noheadings -o lv_attr vg0/a|0|Vwi-a-tz--||\n"
      "lvs --noheadings -o lv_attr vg0/b|0|Vwi-a-tz--||\n"
      "lvcreate -s -n a-vexo-7 vg0/a|0|||copy $T/image $D/vg0/a-vexo-7\n"
      "lvcreate -s -n b-vexo-7 vg0/b|0|||copy $T/image $D/vg0/b-vexo-7\n"
      "lvremove -f $D/vg0/a-vexo-7|5||  Logical volume vg0/a-vexo-7 in use.|\n"
      "lvremove -f $D/vg0/b-vexo-7|0|||remove $D/vg0/b-vexo-7\n");
  modules::LvmSnapshotModule m;
  m.DevRoot = fake.dev().string();
  config::JobConfig job;
  job.Params.Clientid = "7";
  job.Files.Include = {a, b};
  ASSERT_TRUE(m.StartBackup(job));
  // The record of calls only grows, so its length here marks where the calls of the end begin.
  // With three calls for each thin volume it is 6.
  const std::size_t started = fake.Calls().size();
  LogCapture log;
  // The removal of a fails with status 5, yet the end still reports success: a leftover snapshot
  // is logged and does not turn a finished backup into a failed one.
  EXPECT_TRUE(m.EndBackup());
  m.ReleaseAfterFailedRun();  // after the end: nothing more to remove
  auto calls = fake.CallLines();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(started));
  // The exact list proves three things: the failure for a did not stop the removal of b, neither
  // was tried twice, and ReleaseAfterFailedRun added no call.
  EXPECT_EQ(calls, (std::vector<std::string>{fake.Subst("lvremove -f $D/vg0/a-vexo-7"),
                                             fake.Subst("lvremove -f $D/vg0/b-vexo-7")}));
  EXPECT_TRUE(log.Has("lvremove failed (exit status 5):   Logical volume vg0/a-vexo-7 in use.")) << log.Text();
  EXPECT_TRUE(log.Has(fake.Subst("Snapshot $D/vg0/b-vexo-7 succesfully removed"))) << log.Text();
  EXPECT_TRUE(fs::exists(fake.dev() / "vg0" / "a-vexo-7"));  // stays until the next run
  EXPECT_FALSE(fs::exists(fake.dev() / "vg0" / "b-vexo-7"));
}

TEST(LvmModule, FileDecorateMapsSnapshotPathsBack) {
  modules::LvmSnapshotModule m;
  m.snapshotMap["/dev/vg0/data-vexo-4"] = "/dev/vg0/data";
  struct Case {
    std::string path, want_full, want_os;
  };
  // A snapshot path is matched whole or up to a following "/". A plain prefix test would take
  // data-vexo-42 for data-vexo-4 and turn it into /dev/vg0/data2. On a match FullPath becomes the
  // volume's path and OsPath keeps the snapshot's, from which the content is read; otherwise
  // OsPath stays empty.
  const std::vector<Case> cases = {
      {"/dev/vg0/data-vexo-4", "/dev/vg0/data", "/dev/vg0/data-vexo-4"},
      {"/dev/vg0/data-vexo-4/x", "/dev/vg0/data/x", "/dev/vg0/data-vexo-4/x"},
      // Another job's snapshot whose name only starts like ours.
      {"/dev/vg0/data-vexo-42", "/dev/vg0/data-vexo-42", ""},
      {"/home/a", "/home/a", ""},
  };
  for (const auto& c : cases) {
    engine::VFile f;
    f.FullPath = c.path;
    EXPECT_TRUE(m.FileDecorate(f));
    EXPECT_EQ(f.FullPath, c.want_full) << c.path;
    EXPECT_EQ(f.OsPath, c.want_os) << c.path;
  }
}

TEST(LvmModule, LvmNames) {
  // Dots are refused only where they make up the whole name as "." or "..", so "x.." passes. A "-"
  // is fine inside a name, but at the start a tool would read it as an option.
  for (const char* ok : {"data", "vg_0", "a+b.c-d", "42", "x.."}) EXPECT_TRUE(modules::checkLvmName("v", ok)) << ok;
  for (const char* bad : {"", ".", "..", "-x", "a/b", "a b", "a;b", "a$b", "a\nb", "é"})
    EXPECT_FALSE(modules::checkLvmName("v", bad)) << bad;
}

}  // namespace
}  // namespace volumestest
