/*
 * Checks how the application hands the steps of a backup to its modules and what it does with
 * their answers. Fake modules append each call to a list owned by the fixture, so order and
 * fan-out can be compared as plain strings, while errors that are only logged are looked up in a
 * log file. FsScan is replaced where a test needs to see which paths fall through to the file
 * system. The configuration file lies in the fixture's temporary folder, found through an
 * environment variable, and tests that need it write it first.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/vapp.h"
#include "modules/simple_modules.h"
#include "support/test_support.h"

namespace {

// A module that records the calls it receives and answers as told.
class FakeModule : public modules::NoopModule {
 public:
  // Keeps a bare pointer to the call list, so the list has to outlive the module. The public
  // members below are set after construction and steer the answers.
  FakeModule(std::string name, modules::Priority prio, std::vector<std::string>* calls)
      : name_(std::move(name)), prio_(prio), calls_(calls) {}
  std::string scheme;           // owns paths starting with it
  bool iterator_fails = false;  // GetIterator answers an error
  bool decorate_fails = false;
  bool end_fails = false;
  std::optional<std::string> extract;
  std::string label_on_start;  // StartBackup changes the job's label

  std::string GetName() const override { return name_; }
  modules::Priority GetPriority() const override { return prio_; }
  // The check for an empty scheme matters because every string starts with "": without it, a
  // module with no scheme would claim all paths.
  bool SupportScheme(const std::string& p) override { return !scheme.empty() && p.starts_with(scheme); }
  util::Status StartBackup(config::JobConfig& job) override {
    calls_->push_back(name_ + ".start");
    // The job is passed by reference, so the new label shows up in the job that the application
    // returns.
    if (!label_on_start.empty()) job.Label = label_on_start;
    return {};
  }
  util::Status EndBackup() override {
    calls_->push_back(name_ + ".end");
    if (end_fails) return util::Fail("end failed");
    return {};
  }
  util::Status FileDecorate(engine::VFile& f) override {
    calls_->push_back(name_ + ".decorate");
    // Written before the failure is decided, so LabelPath also names a module that then answers an
    // error.
    f.LabelPath += name_;
    if (decorate_fails) return util::Fail("decorate failed");
    return {};
  }
  // An empty extract means that this module has no answer, and the application goes on to the next
  // one.
  modules::ExtractAnswer ExtractRestore(const std::string& path, util::Reader*) override {
    calls_->push_back(name_ + ".extract");
    return {extract, false};
  }
  // Defined after FakeIterator, because creating one needs the complete type.
  util::Result<std::shared_ptr<modules::Iterator>> GetIterator(config::JobConfig&) override;

 private:
  std::string name_;
  modules::Priority prio_;
  std::vector<std::string>* calls_;
};

class FakeIterator : public modules::Iterator {
 public:
  FakeIterator(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
  util::Result<std::vector<engine::VFile>> ReadDir(const std::string&) override {
    return std::vector<engine::VFile>{};
  }
  // Gives one entry whose path names both the root and the module: "vm:100" scanned by A becomes
  // "vm:100/entry-from-A".
  util::Status Scan(const std::string& path, const modules::ScanCallback& cb) override {
    calls_->push_back(name_ + ".scan " + path);
    engine::VFile f;
    f.FullPath = path + "/entry-from-" + name_;
    cb(f);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
};

util::Result<std::shared_ptr<modules::Iterator>> FakeModule::GetIterator(config::JobConfig&) {
  if (iterator_fails) return util::Fail("no hypervisor configured in the job");
  return std::shared_ptr<modules::Iterator>(std::make_shared<FakeIterator>(name_, calls_));
}

class VAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf = (dir / "vexo.conf").string();
    setenv("VEXO_CONFIG_FILE", conf.c_str(), 1);
    config::SetRescheduleLauncher([] {});
    logging::SetLevel(logging::Level::Debug);
    logging::AddFileHook((dir / "log").string(), logging::Level::Debug);
  }
  void TearDown() override {
    logging::RemoveFileHook();
    logging::SetLevel(logging::Level::Info);
    unsetenv("VEXO_CONFIG_FILE");
    config::SetRescheduleLauncher(nullptr);
  }
  std::string Log() { return testsupport::ReadFile(dir / "log"); }

  testsupport::TempDir dir;
  std::string conf;
  std::vector<std::string> calls;
};

// A and B share the "vm:" scheme, so both scan vm:100, in module order. Results follow the order
// of the includes, and the error of the module owning "bad:" does not keep "/srv" from being
// walked.
TEST_F(VAppTest, ScanGoesToEveryOwningModuleAndOtherwiseToTheFileSystem) {
  auto a = std::make_shared<FakeModule>("A", 2, &calls);
  auto b = std::make_shared<FakeModule>("B", 2, &calls);
  auto broken = std::make_shared<FakeModule>("Broken", 2, &calls);
  a->scheme = b->scheme = "vm:";
  broken->scheme = "bad:";
  broken->iterator_fails = true;
  auto application = app::NewVAppWithModules({a, b, broken});
  std::vector<std::string> walked;
  // Takes the place of the real walk: it notes the root and reports it as the only entry, so no
  // directory needs to exist.
  application->FsScan = [&](app::VApp&, const std::string& root, const modules::ScanCallback& cb,
                            const config::JobConfig&) {
    walked.push_back(root);
    engine::VFile f;
    f.FullPath = root;
    cb(f);
    return util::Status{};
  };
  config::JobConfig job;
  job.Files.Include = {"/home", "vm:100", "bad:x", "/srv"};
  std::vector<std::string> seen;
  application->ScanCb([&](engine::VFile f) { seen.push_back(f.FullPath); }, job);
  EXPECT_EQ(walked, (std::vector<std::string>{"/home", "/srv"}));  // the failing module still handled bad:x
  EXPECT_EQ(seen, (std::vector<std::string>{"/home", "vm:100/entry-from-A", "vm:100/entry-from-B", "/srv"}));
  EXPECT_NE(Log().find("no hypervisor configured in the job"), std::string::npos);
  // The job names no log server, so the event meant for it is written to the local log, prefix
  // included, where the test can find it.
  EXPECT_NE(Log().find("No Server to send logs :ModuleScanError no hypervisor configured in the job"),
            std::string::npos);
}

TEST_F(VAppTest, NoModulesMeansEveryIncludeIsWalkedAndTheJobUnchanged) {
  auto application = app::NewVAppWithModules({});
  int walks = 0;
  application->FsScan = [&](app::VApp&, const std::string&, const modules::ScanCallback&,
                            const config::JobConfig&) {
    ++walks;
    return util::Status(util::Fail("permission denied"));
  };
  config::JobConfig job;
  job.Label = "L";
  job.Files.Include = {"/a", "/b"};
  application->ScanCb([](engine::VFile) {}, job);
  // Both roots are tried although the first walk already failed; an error is logged and the loop
  // goes on.
  EXPECT_EQ(walks, 2);
  EXPECT_NE(Log().find("No Server to send logs :ScanError permission denied"), std::string::npos);
  auto [out, err] = application->StartBackup("j", job);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.Label, "L");
}

TEST_F(VAppTest, PriorityZeroModuleRefreshesTheJobFromTheFile) {
  // The before-backup script rewrites the configuration; the run continues with the re-read job.
  testsupport::WriteFile(conf, "j:\n  label: before\n  params:\n    server: https://s:443\n");
  auto script = std::make_shared<modules::ScriptModule>();
  auto later = std::make_shared<FakeModule>("Later", 2, &calls);
  auto application = app::NewVAppWithModules({script, later});
  // Fills Cfg from the file, so it has to run before GetJob can find "j".
  ASSERT_TRUE(application->readConfig());
  auto job = application->Cfg->GetJob("j");
  // Set on the job in memory only. The file never holds the script; it only has its label changed
  // by it.
  job.Script.BeforeBackup = "sed -i 's/label: before/label: after/' " + conf;
  auto [out, err] = application->StartBackup("j", job);
  EXPECT_FALSE(err);
  // The old label was "before", so "after" can only come from reading the file again once the
  // script had run.
  EXPECT_EQ(out.Label, "after");
  EXPECT_EQ(application->TempCfg->Jobs["j"].Label, "after");
  EXPECT_NE(Log().find("Refresh conf"), std::string::npos);
  // Only the fake module records its calls; the script module is the real one and leaves no entry
  // here.
  EXPECT_EQ(calls, (std::vector<std::string>{"Later.start"}));
}

// StartBackup returns the script's error but still starts the modules after it: the label set by
// the second module is in the returned job. The failure is logged twice, once with the name of the
// script setting and once as a module error.
TEST_F(VAppTest, FailingBeforeScriptIsLoggedAndTheRunGoesOn) {
  testsupport::WriteFile(conf, "j:\n  label: x\n");
  auto script = std::make_shared<modules::ScriptModule>();
  auto later = std::make_shared<FakeModule>("Later", 2, &calls);
  later->label_on_start = "changed by later";
  auto application = app::NewVAppWithModules({script, later});
  config::JobConfig job;
  job.Script.BeforeBackup = "exit 1";
  auto [out, err] = application->StartBackup("j", job);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "exit status 1");
  EXPECT_EQ(out.Label, "changed by later");
  EXPECT_NE(Log().find("BeforeBackup: exit status 1"), std::string::npos);
  EXPECT_NE(Log().find("start module error : exit status 1"), std::string::npos);
}

TEST_F(VAppTest, DecorateEndAndExtractFanOut) {
  auto a = std::make_shared<FakeModule>("A", 2, &calls);
  auto b = std::make_shared<FakeModule>("B", 2, &calls);
  auto c = std::make_shared<FakeModule>("C", 2, &calls);
  a->decorate_fails = true;
  b->end_fails = true;
  b->extract = "renamed";
  c->extract = "never asked";
  auto application = app::NewVAppWithModules({a, b, c});
  engine::VFile f;
  auto err = application->FileDecorate(f);
  // The error comes from A, the first module, and yet B and C are still called.
  ASSERT_TRUE(err);
  EXPECT_EQ(f.LabelPath, "ABC");  // every module decorated, in order
  application->EndBackup();
  // EndBackup gives the test no error to look at, so the log is the place to check; the module's
  // name follows "error" without a space.
  EXPECT_NE(Log().find("end module errorB end failed"), std::string::npos);
  // Drops the decorate and end calls, leaving only the extract calls for the comparison below.
  calls.clear();
  auto ans = application->ExtractRestore("/x", nullptr);
  EXPECT_EQ(ans.name, "renamed");
  // A has no answer, B has one, and the search stops there, so C is not in the list.
  EXPECT_EQ(calls, (std::vector<std::string>{"A.extract", "B.extract"}));
}

// The rows build on each other, because each run changes the file that the next one reads.
// "/home/user" is not added in the first row since "/home" already covers it, and "/var/log"
// leaves the excludes alone, while "/srv/cache" is excluded because "/srv" was added before. The
// last row clears the lists.
TEST_F(VAppTest, Add2BackupAndAddHypervisor) {
  testsupport::WriteFile(conf,
                         "j:\n  files:\n    include: [/home]\n    exclude: [/home/tmp]\n    includepattern: "
                         "['*.doc']\n    excludepattern: ['*.log']\n    expression: Size > 1\n");
  auto application = app::NewVAppWithModules({});
  struct Case {
    std::vector<std::string> paths;
    bool p, x, y, r;
    std::vector<std::string> inc, exc;
  } cases[] = {
      {{"/srv", "/home/user"}, false, false, false, false, {"/home", "/srv"}, {"/home/tmp"}},
      {{"/var/log"}, false, true, false, false, {"/home", "/srv"}, {"/home/tmp"}},  // outside every include
      {{"/srv/cache"}, false, true, false, false, {"/home", "/srv"}, {"/home/tmp", "/srv/cache"}},
      {{}, false, false, false, true, {}, {}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(application->RunAdd2Backup("j", c.paths, c.p, c.x, c.y, c.r));
    auto cfg = config::ReadConfig(conf);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Jobs["j"].Files.Include, c.inc);
    EXPECT_EQ(cfg->Jobs["j"].Files.Exclude, c.exc);
  }
  auto cfg = config::ReadConfig(conf);
  EXPECT_TRUE(cfg->Jobs["j"].Files.Includepattern.empty());
  EXPECT_EQ(cfg->Jobs["j"].Files.Expression, "Size > 1");  // reset keeps the expression

  std::string before = testsupport::ReadFile(conf);
  application->RunAddHypervisor("nope", "h", "proxmox", "https://pve", "u", "p", false);
  // An unknown job leaves the file the same byte for byte.
  EXPECT_EQ(testsupport::ReadFile(conf), before);
  application->RunAddHypervisor("j", "h", "proxmox", "https://pve", "u", "p", false);
  // An empty type is stored as "hyperv". The name "h" is already in use, and the call adds a
  // second entry instead of replacing the first.
  application->RunAddHypervisor("j", "h", "", "https://pve", "u", "p", false);
  cfg = config::ReadConfig(conf);
  ASSERT_EQ(cfg->Jobs["j"].Hypervisors.size(), 2u);
  EXPECT_EQ(cfg->Jobs["j"].Hypervisors[1].Type, "hyperv");
}

}  // namespace
