// What a user installs: a fresh build prints its version and nothing else (its config.json lies
// beside it), and scripts/package.sh makes a Debian package holding the program, its defaults,
// the command on the PATH and a service unit that systemd accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "vexo_env.h"

namespace vexotest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Removes the variables that steer logging and configuration, so settings in the shell of whoever
// runs the tests do not change the outcome.
ProcResult RunTool(const std::string& exe, std::vector<std::string> args, const std::string& cwd = "") {
  ProcOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.env_unset = {"LOG_LEVEL", "LOG_FILE", "V_RUN_GUI", "VEXO_CONFIG_FILE", "VEXO_ALT_DATADIR"};
  o.timeout = std::chrono::seconds(300);
  return testsupport::RunProcess(exe, o);
}

// The comparison is exact, so a log line on standard output would fail it too. Standard error is
// not compared.
TEST(FreshBuild, VersionPrintsOnlyTheVersionLine) {
  testsupport::TempDir empty;  // no config.json here: the one beside the program is read
  auto r = RunTool(testsupport::VexoBin(), {"version"}, empty.path().string());
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(r.out, std::string(kVersion) + "\n");
  EXPECT_TRUE(fs::exists(fs::path(testsupport::VexoBin()).parent_path() / "config.json"));
}

// The package is built once and shared by the tests of this suite through static members. Tests
// should treat the package as read-only and extract into a subdirectory name of their own, as
// "control" and "root" do.
class Package : public ::testing::Test {
 protected:
  // Records what happened instead of asserting: skip_ for a missing tool, deb_ for a package,
  // result_ for the explanation. SetUp turns these into a skip or a failure for each test.
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/cpack", "/usr/bin/dpkg-shlibdeps"}) {
      // Each missing tool overwrites the message, so the last one in the list is the one reported.
      if (::access(tool, X_OK) != 0)
        skip_ = std::string(tool) + " is not installed (scripts/install-deps.sh)";
    }
    if (!skip_.empty()) return;
    out_ = new testsupport::TempDir();
    const fs::path build = fs::path(testsupport::VexoBin()).parent_path();
    // Without this file there is nothing to package. deb_ stays empty, so the tests fail with this
    // text rather than being skipped.
    if (!fs::exists(build / "CPackConfig.cmake")) {
      result_ = "no build tree beside VEXO_BIN (" + testsupport::VexoBin() + ")";
      return;
    }
    auto r = RunTool("/bin/bash", {std::string(VEXO_SOURCE_DIR) + "/scripts/package.sh", "--build-dir",
                                   build.string(), "--out", out_->path().string(), "--compression", "none"});
    result_ = Describe(r);
    if (r.exit_code == 0) {
      // Picks the package path out of the script's output: the last line ending in ".deb" wins and
      // other lines are ignored. If there is none, deb_ stays empty and SetUp shows the whole
      // output.
      std::istringstream lines(r.out);
      for (std::string l; std::getline(lines, l);)
        if (l.ends_with(".deb")) deb_ = l;
    }
  }
  // When a tool was missing out_ is still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete out_;
    out_ = nullptr;
  }
  // The skip returns from SetUp at once, so the empty deb_ is not reported as a failure in that
  // case. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(deb_.empty()) << result_;
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller still
  // gets whatever was printed and goes on.
  static std::string Dpkg(std::vector<std::string> args) {
    auto r = RunTool("/usr/bin/dpkg-deb", std::move(args));
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }

  // A raw pointer, so the directory object is destroyed in TearDownTestSuite and not during static
  // destruction at exit.
  static inline testsupport::TempDir* out_ = nullptr;
  static inline std::string deb_, result_, skip_;
};

TEST_F(Package, HoldsTheProgramItsDefaultsAndTheUnit) {
  const std::string files = Dpkg({"-c", deb_});
  // The newline anchors the end of the path: without it "./opt/vexo/vexo" would also match any
  // longer name that starts the same way.
  EXPECT_THAT(files, HasSubstr("./opt/vexo/vexo\n"));
  EXPECT_THAT(files, HasSubstr("./opt/vexo/config.json\n"));
  EXPECT_THAT(files, HasSubstr("./lib/systemd/system/vexo.service\n"));
  EXPECT_THAT(files, HasSubstr("./usr/bin/vexo -> /opt/vexo/vexo\n"));
  EXPECT_THAT(files, Not(HasSubstr("vexo.conf"))) << "the configuration is the user's, never shipped";

  const std::string info = Dpkg({"-I", deb_});
  EXPECT_THAT(info, HasSubstr("Package: vexo\n"));
  EXPECT_THAT(info, HasSubstr("Version: 5.2.17\n"));
  EXPECT_THAT(info, HasSubstr("Architecture: amd64\n"));
  EXPECT_THAT(info, HasSubstr("Depends: "));
  for (const char* script : {"postinst", "prerm", "postrm", "conffiles"})
    EXPECT_THAT(info, HasSubstr(script));
}

TEST_F(Package, MaintainerScriptsEnableTheUnitAndLeaveTheConfigurationAlone) {
  const fs::path control = out_->path() / "control";
  Dpkg({"-e", deb_, control.string()});
  // An exact match, so config.json is the one file dpkg handles as a conffile, which preserves a
  // user's edits on upgrade.
  EXPECT_EQ(testsupport::ReadFile(control / "conffiles"), "/opt/vexo/config.json\n");
  const std::string postinst = testsupport::ReadFile(control / "postinst");
  EXPECT_THAT(postinst, HasSubstr("systemctl enable vexo.service"));
  EXPECT_THAT(postinst, HasSubstr("systemctl try-restart vexo.service"));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::istringstream in(testsupport::ReadFile(control / script));
    for (std::string line; std::getline(in, line);) {
      // Comments and the "#!" line may mention these words. An indented comment is still checked,
      // because the test looks at the first character.
      if (line.starts_with("#")) continue;
      EXPECT_THAT(line, Not(HasSubstr("vexo.conf"))) << script;
      EXPECT_THAT(line, Not(HasSubstr("pkill"))) << script;
      EXPECT_THAT(line, Not(HasSubstr("killall"))) << script;
    }
    EXPECT_EQ(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

TEST_F(Package, ShipsTheDefaultsAndAUnitSystemdAccepts) {
  const fs::path root = out_->path() / "root";
  // Unpacks the files without installing them, so the test needs no root rights and runs no
  // maintainer script.
  Dpkg({"-x", deb_, root.string()});
  const std::string defaults = testsupport::ReadFile(root / "opt/vexo/config.json");
  EXPECT_THAT(defaults, HasSubstr("\"update_url\""));
  EXPECT_THAT(defaults, HasSubstr("\"update_public_key\""));
  const std::string unit = testsupport::ReadFile(root / "lib/systemd/system/vexo.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=/opt/vexo/vexo runCron\n"));
  EXPECT_THAT(unit, HasSubstr("Restart=on-failure\n"));
  EXPECT_THAT(unit, HasSubstr("KillSignal=SIGTERM\n"));
  // Comes after the content checks, so those have already run on a machine without
  // systemd-analyze.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd, scripts/install-deps.sh)";
  }
  // The unit's default dependencies (sysinit.target, ...) come from this machine's systemd, copied
  // into the extracted root: inside --root absolute links must resolve there.
  std::error_code ec;
  fs::create_directories(root / "usr/lib/systemd", ec);
  fs::copy("/usr/lib/systemd/system", root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  ASSERT_FALSE(ec) << ec.message();
  // --man=no leaves out the check that the manual pages named in the unit exist.
  auto r = RunTool("/usr/bin/systemd-analyze", {"verify", "--man=no", "--root=" + root.string(),
                                                (root / "lib/systemd/system/vexo.service").string()});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  // systemd-analyze can print a warning and still exit with 0, so its messages are searched for
  // the unit's name as well. Remarks about other units do not count.
  EXPECT_THAT(r.err, Not(HasSubstr("vexo.service:"))) << r.err;
}

}  // namespace
}  // namespace vexotest
