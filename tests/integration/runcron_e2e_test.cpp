// `vexo runCron` as a real process under libfaketime (ten times faster than real time, starting
// on a Monday morning) against the reference server: the due job's backup child runs to its end,
// each server identity hears StartingUp, an alive ping and, on SIGTERM, "stopped" exactly once;
// a held update.lock defers the backup by one tick; an unreadable configuration keeps the last one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "refserver_env.h"

namespace vexotest {
namespace {

using ::testing::HasSubstr;

constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Polls until pred holds or the deadline passes; bounded in count and time.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// A machine with jobs registered on one reference server; each job has its own client id.
class CronWorld {
 public:
  explicit CronWorld(const std::vector<std::string>& jobs) : server_(env_.root() / "server") {
    for (const auto& job : jobs) {
      fs::create_directories(src(job));
      testsupport::WriteFile(src(job) / "a.txt", "first file of " + job + "\n");
      testsupport::WriteFile(src(job) / "b.txt", std::string(5000, 'b'));
      Must({"--job", job, "install", "-n", "machine-" + job, "-k", "demo", "-s", server_.url()});
      Must({"--job", job, "add2backup", "--reset", src(job).string()});
    }
    YAML::Node doc = YAML::Load(env_.ReadConfig());
    for (const auto& job : jobs) uids_[job] = doc[job]["params"]["clientid"].as<std::string>();
    fs::create_directories(env_.data());
  }

  void Must(const std::vector<std::string>& args) {
    auto r = env_.Run(args);
    if (r.exit_code != 0) throw std::runtime_error(Describe(r));
  }

  // runCron with a fake clock that starts at `start` and runs ten times faster (or on the real
  // clock when fake is false).
  std::unique_ptr<testsupport::Child> StartCron(bool fake = true,
                                                const std::string& start = "2026-06-01 10:29:30") {
    auto o = env_.Options({"-v", "runCron"});
    if (!fake) return std::make_unique<testsupport::Child>(testsupport::VexoBin(), o);
    o.env_set["LD_PRELOAD"] = kFaketimeLib;
    o.env_set["FAKETIME"] = "@" + start + " x10";
    // Waits and time limits stay in real time; only the wall clock is faked.
    o.env_set["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env_set["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return std::make_unique<testsupport::Child>(testsupport::VexoBin(), o);
  }

  int Events(const std::string& job, const std::string& name) {
    int n = 0;
    for (const auto& e : server_.Logs(uids_[job]))
      if (e.value("name", "") == name) ++n;
    return n;
  }
  int Alive(const std::string& job) {
    int n = 0;
    for (const auto& r : server_.Requests()) {
      if (r.value("path", "") == "/alive" && r["headers"].value("vserver-uid", "") == uids_[job]) ++n;
    }
    return n;
  }
  // Finished backups in the server's catalog of the job.
  int ServerBackups(const std::string& job) {
    testsupport::ProcOptions o;
    o.args = {(env_.root() / "server" / "clients" / uids_[job] / "catalog.db").string(),
              "select count(*) from b where status = 1;"};
    auto r = testsupport::RunProcess("/usr/bin/sqlite3", o);
    return r.exit_code == 0 ? std::atoi(r.out.c_str()) : -1;
  }

  VexoEnv& env() { return env_; }
  fs::path src(const std::string& job) const { return env_.root() / ("src-" + job); }
  const std::string& uid(const std::string& job) { return uids_[job]; }

 private:
  VexoEnv env_;
  RefServer server_;
  std::map<std::string, std::string> uids_;
};

// Why libfaketime cannot run the binary, or empty. A build that links tcmalloc cannot: tcmalloc's
// start-up sleeps through libfaketime's, whose start-up allocates (endless recursion). The
// sanitizer builds (CI) use the sanitizers' allocator instead.
std::string FaketimeUnusable() {
  if (::access(kFaketimeLib, R_OK) != 0) {
    return "libfaketime is not installed (Debian package faketime, see scripts/install-deps.sh)";
  }
  testsupport::ProcOptions o;
  o.args = {testsupport::VexoBin()};
  auto r = testsupport::RunProcess("/usr/bin/ldd", o);
  if (Contains(r.out, "libtcmalloc")) return "this build links tcmalloc, which libfaketime cannot run with";
  return "";
}

class RunCronE2E : public ::testing::Test {};

TEST_F(RunCronE2E, DueJobRunsPingsOncePerIdentityAndStopsOnSigterm) {
  CronWorld w({"backup1", "second"});
  // backup1 repeats hourly: the first tick of the day runs it. second is planned late at night.
  w.Must({"--job", "backup1", "updateconfig", "--key", "scheduler.repetition_min", "60"});
  w.Must({"--job", "second", "updateconfig", "--key", "scheduler.hour", "23"});
  w.Must({"--job", "second", "updateconfig", "--key", "scheduler.min", "59"});

  // Only the first tick matters here, so the real clock serves when the fake one cannot.
  auto cron = w.StartCron(FaketimeUnusable().empty());
  ASSERT_TRUE(WaitFor([&] { return w.Events("backup1", "BackupOk") == 1; }, std::chrono::seconds(120)))
      << cron->StdoutSoFar();
  EXPECT_EQ(w.ServerBackups("backup1"), 1);
  EXPECT_EQ(w.ServerBackups("second"), 0);
  ASSERT_TRUE(
      WaitFor([&] { return w.Alive("backup1") == 1 && w.Alive("second") == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(
      WaitFor([&] { return w.Events("backup1", "StartingUp") == 1 && w.Events("second", "StartingUp") == 1; },
              std::chrono::seconds(20)));
  const std::string before = cron->StdoutSoFar();
  EXPECT_THAT(before, HasSubstr("RunCron(): démarrage de l'ordonnanceur, version 5.2.17 (linux/amd64)"));
  EXPECT_THAT(before, HasSubstr("RunCron(): executing job backup1 (repetition: 60min, first_of_day: true)"));
  EXPECT_THAT(before, HasSubstr("RunCron(): next repetition for job backup1 scheduled at "));
  EXPECT_THAT(before, Not(HasSubstr("executing planned job second")));

  cron->Signal(SIGTERM);
  auto r = cron->Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("RunCron(): shutdown requested, exiting scheduler loop"));
  for (const char* job : {"backup1", "second"}) {
    EXPECT_THAT(r.out, HasSubstr("RunCron(): server notified of shutdown for " + w.uid(job)));
    EXPECT_EQ(w.Alive(job), 2) << job << ": one ping, one stop notification";
    EXPECT_EQ(w.Events(job, "StartingUp"), 1) << job;
  }
  EXPECT_THAT(r.out, Not(HasSubstr("sortie forcée")));
}

TEST_F(RunCronE2E, UpdateLockDefersTheBackupAndAnUnreadableConfigurationIsKept) {
  // Three ticks: a minute each on the real clock, six seconds on the fake one.
  if (auto why = FaketimeUnusable(); !why.empty()) GTEST_SKIP() << why;
  CronWorld w({"backup1"});
  w.Must({"--job", "backup1", "updateconfig", "--key", "scheduler.repetition_min", "60"});

  // An update is installing: the first tick must not start the backup.
  const fs::path lock = w.env().data() / "update.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  auto cron = w.StartCron();
  const std::string deferred =
      "RunCron(): mise à jour en cours, lancement des backups différé au prochain tick";
  ASSERT_TRUE(WaitFor([&] { return Contains(cron->StdoutSoFar(), deferred); }, std::chrono::seconds(30)))
      << cron->StdoutSoFar();
  EXPECT_THAT(cron->StdoutSoFar(), Not(HasSubstr("executing job backup1")));
  ::unlink(lock.c_str());
  ::flock(fd, LOCK_UN);
  ::close(fd);

  ASSERT_TRUE(WaitFor([&] { return w.Events("backup1", "BackupOk") == 1; }, std::chrono::seconds(120)))
      << cron->StdoutSoFar();
  const std::string out = cron->StdoutSoFar();
  EXPECT_LT(out.find(deferred), out.find("RunCron(): executing job backup1"));

  // The file goes away: the next tick keeps the configuration it has and says so.
  const fs::path moved = w.env().root() / "vexo.conf.moved";
  fs::rename(w.env().conf(), moved);
  const std::string read_error =
      "RunCron(): ReadConfig error, keeping previous config - config file does not exist";
  ASSERT_TRUE(
      WaitFor([&] { return Contains(cron->StdoutSoFar(), "ConfigReadError"); }, std::chrono::seconds(30)))
      << cron->StdoutSoFar();
  EXPECT_THAT(cron->StdoutSoFar(), HasSubstr(read_error));
  fs::rename(moved, w.env().conf());

  cron->Signal(SIGTERM);
  auto r = cron->Wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  // Still the configuration it knew: the stop notification reached the job's server.
  EXPECT_THAT(r.out, HasSubstr("RunCron(): server notified of shutdown for " + w.uid("backup1")));
  EXPECT_EQ(w.ServerBackups("backup1"), 1);
}

}  // namespace
}  // namespace vexotest
