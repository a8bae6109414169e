/*
 * Tests the file locks that keep two backups of one job, or two updates, from running together,
 * with child processes as rivals. StartHolder launches a child that takes a lock and waits; the
 * test then locks or probes the same path from its own process. Each test has a temporary data
 * folder, in which job "job1" locks backupjob1.lock and updates lock update.lock. A lock that is
 * released takes its file with it, while a killed holder leaves its file behind, so many checks
 * look at the lock and the file separately.
 */
#include "engine/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ProcOptions;

ProcOptions Args(std::vector<std::string> args) {
  ProcOptions o;
  o.args = std::move(args);
  return o;
}

// Polls up to 1500 times at 20 ms, about 30 seconds, and gives false if the text has not appeared
// by then. The child flushes its output after "locked"; without that the word could sit in its
// buffer while it sleeps.
bool WaitOutput(Child& c, const std::string& text) {
  for (int i = 0; i < 1500; ++i) {
    if (c.StdoutSoFar().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A lock_child process holding a lock, killed at the end of the test at the latest.
std::unique_ptr<Child> StartHolder(std::vector<std::string> args) {
  // The child prints "locked" only once it has the lock. Returning earlier would let the test take
  // the lock first. A child that never gets there is recorded as a failure, but it is still
  // returned.
  auto c = std::make_unique<Child>(LOCK_CHILD, Args(std::move(args)));
  EXPECT_TRUE(WaitOutput(*c, "locked")) << c->StdoutSoFar();
  return c;
}

class LockFiles : public ::testing::Test {
 protected:
  std::string Data() const { return dir_.path().string(); }
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }

  // A fixture member, so it outlives the locks and children that the test bodies hold as locals.
  testsupport::TempDir dir_;
};

TEST_F(LockFiles, ASecondLockOfTheSameJobFailsWhileAnotherJobLocks) {
  auto holder = StartHolder({"hold", Data(), "job1"});
  const std::string busy = "Another backup is already running, lockfile : " + PathOf("backupjob1.lock");

  auto other = testsupport::RunProcess(LOCK_CHILD, Args({"try", Data(), "job1"}));
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, busy + "\n");

  {
    testsupport::LogCapture log;
    auto again = engine::lockBackup(Data(), "job1");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), busy);
    EXPECT_TRUE(log.Has("[WARNING]")) << log.Text();
    EXPECT_TRUE(log.Has(busy + "\n")) << log.Text();
  }

  // The child still holds job1 at this point. The job name is part of the file name, so job2 has a
  // lock of its own.
  auto job2 = engine::lockBackup(Data(), "job2");
  ASSERT_TRUE(job2.has_value()) << job2.error().message();
  EXPECT_EQ(job2->path(), PathOf("backupjob2.lock"));
  EXPECT_TRUE(Exists("backupjob2.lock"));
  // Our own lock is visible to another process too.
  auto third = testsupport::RunProcess(LOCK_CHILD, Args({"try", Data(), "job2"}));
  EXPECT_EQ(third.exit_code, 1) << third.out;
  engine::releaseLock(*job2);
  EXPECT_FALSE(job2->held());
  EXPECT_FALSE(Exists("backupjob2.lock"));

  // Probing a held lock answers true and leaves the holder's file alone.
  EXPECT_TRUE(engine::lockHeld(PathOf("backupjob1.lock")));
  // Asks about the folder, not about one job: a held lock of any backup job is enough.
  EXPECT_TRUE(engine::BackupRunning(Data()));
  EXPECT_TRUE(Exists("backupjob1.lock"));
}

// The lock ends with the process that held it, but the file stays. Its presence alone therefore
// proves nothing, and both a new lock and a probe have to try it.
TEST_F(LockFiles, ALockLeftByAKilledProcessIsFreeAndItsFileRemoved) {
  // One row per kind of lock, with the steps as callables so that the loop below can repeat them.
  // The update message is in French and is compared word for word.
  struct Kind {
    const char* name;
    std::vector<std::string> hold_args;
    const char* file;
    std::function<util::Result<engine::FileLock>()> take;
    std::function<bool()> running;
    std::string busy;
  } kinds[] = {
      {"backup",
       {"hold", Data(), "job1"},
       "backupjob1.lock",
       [&] { return engine::lockBackup(Data(), "job1"); },
       [&] { return engine::BackupRunning(Data()); },
       "Another backup is already running, lockfile : " + PathOf("backupjob1.lock")},
      {"update",
       {"hold-update", Data()},
       "update.lock",
       [&] { return engine::lockUpdate(Data()); },
       [&] { return engine::UpdateRunning(Data()); },
       "une mise à jour est déjà en cours, lockfile : " + PathOf("update.lock")},
  };
  for (auto& k : kinds) {
    // Killed holder, then a new lock: taken at once.
    {
      auto holder = StartHolder(k.hold_args);
      // Tried before the kill, to show that the child really held the lock.
      auto busy = k.take();
      ASSERT_FALSE(busy.has_value()) << k.name;
      EXPECT_EQ(busy.error().message(), k.busy);
      EXPECT_TRUE(k.running()) << k.name;
      holder->Signal(SIGKILL);
      // Waits for the process to be gone. Right after the signal it could still hold the lock, and
      // the next attempt would fail by chance.
      EXPECT_EQ(holder->Wait(std::chrono::seconds(30)).term_signal, SIGKILL);
      EXPECT_TRUE(Exists(k.file)) << k.name;
      auto lock = k.take();
      ASSERT_TRUE(lock.has_value()) << k.name << ": " << lock.error().message();
      engine::releaseLock(*lock);
      EXPECT_FALSE(Exists(k.file)) << k.name;
    }
    // Killed holder, then a probe: not running, and the stale file is gone.
    {
      auto holder = StartHolder(k.hold_args);
      holder->Signal(SIGKILL);
      holder->Wait(std::chrono::seconds(30));
      ASSERT_TRUE(Exists(k.file)) << k.name;
      // The probe gets the free lock, so it also clears the file away.
      EXPECT_FALSE(k.running()) << k.name;
      EXPECT_FALSE(Exists(k.file)) << k.name;
    }
  }
}

TEST_F(LockFiles, FilesThatNobodyHoldsCountAsNoBackup) {
  EXPECT_FALSE(engine::BackupRunning(Data()));  // empty folder
  EXPECT_FALSE(engine::BackupRunning(PathOf("missing")));
  EXPECT_FALSE(engine::UpdateRunning(Data()));
  EXPECT_FALSE(Exists("update.lock"));  // probing a missing file does not create it
  // This form takes the folder and the file name separately.
  EXPECT_FALSE(engine::lockHeld(Data(), "backupjob1.lock"));
  EXPECT_FALSE(Exists("backupjob1.lock"));

  // Only names that start with "backup" and end in ".lock" are probed, and the job part may be
  // empty. The two that fit are removed because nobody holds them; the other three must survive.
  for (const char* name :
       {"backup.lock", "backupjob9.lock", "other.lock", "backupjob9.lock.bak", "xbackup.lock"})
    testsupport::WriteFile(PathOf(name), "");
  EXPECT_FALSE(engine::BackupRunning(Data()));
  EXPECT_FALSE(Exists("backup.lock"));
  EXPECT_FALSE(Exists("backupjob9.lock"));
  for (const char* name : {"other.lock", "backupjob9.lock.bak", "xbackup.lock"})
    EXPECT_TRUE(Exists(name)) << name;
}

TEST_F(LockFiles, FailuresToLockAreErrorsAndFailuresToProbeCountAsHeld) {
  // A folder where the lock file should be cannot be opened as one.
  fs::create_directory(dir_ / "backupdir.lock");
  const std::string path = PathOf("backupdir.lock");
  testsupport::LogCapture log;
  // A directory cannot be opened for writing, so the probe never learns whether the lock is held.
  // It answers true and logs the reason as a warning.
  EXPECT_TRUE(engine::BackupRunning(Data()));
  EXPECT_TRUE(log.Has("[WARNING]")) << log.Text();
  EXPECT_TRUE(log.Has("lockHeld(): TryLock " + path + " - open " + path + ": Is a directory\n"))
      << log.Text();

  auto r = engine::lockBackup(Data(), "dir");
  ASSERT_FALSE(r.has_value());
  // The plain system error, not the "already running" text. Callers can tell the two apart by it,
  // as the race loop of lock_child does when it decides whether to try again.
  EXPECT_EQ(r.error().message(), "open " + path + ": Is a directory");
  EXPECT_TRUE(log.Has("[ERROR]")) << log.Text();
  EXPECT_TRUE(log.Has("Critical error while trying to acquire lock for job dir: open " + path)) << log.Text();

  // Locking creates the file but not a missing folder.
  auto u = engine::lockUpdate(PathOf("missing"));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "open " + PathOf("missing/update.lock") + ": No such file or directory");
}

TEST_F(LockFiles, ReleaseRemovesOnlyItsOwnFile) {
  {
    auto a = engine::lockBackup(Data(), "job1");
    ASSERT_TRUE(a.has_value());
    // The move hands the lock over and leaves the source empty, so releasing the source cannot
    // delete the file under the new owner.
    engine::FileLock moved = std::move(*a);
    EXPECT_FALSE(a->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(moved.path(), PathOf("backupjob1.lock"));
    engine::releaseLock(*a);  // empty: nothing happens
    EXPECT_TRUE(Exists("backupjob1.lock"));
  }
  EXPECT_FALSE(Exists("backupjob1.lock"));  // released at destruction

  // Someone removed our file and another lock took the path: releasing ours leaves theirs.
  auto first = engine::lockBackup(Data(), "job1");
  ASSERT_TRUE(first.has_value());
  // This removes only the name: the first lock lives on in its open file. The second attempt
  // creates a new file at the same path and locks that one.
  fs::remove(dir_ / "backupjob1.lock");
  auto second = engine::lockBackup(Data(), "job1");
  ASSERT_TRUE(second.has_value());
  // Release has to compare its own file with the one now at the path. Deleting by name alone would
  // remove the second lock's file, and a third taker could then lock beside it.
  engine::releaseLock(*first);
  EXPECT_TRUE(Exists("backupjob1.lock"));
  EXPECT_TRUE(engine::lockHeld(PathOf("backupjob1.lock")));
  engine::releaseLock(*second);
  EXPECT_FALSE(Exists("backupjob1.lock"));
}

TEST_F(LockFiles, ManyProcessesNeverHoldTheSameLockTogether) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 50;
  // The marker and counter live outside the data folder, which the children probe for locks.
  testsupport::TempDir shared;
  std::vector<std::unique_ptr<Child>> racers;
  // All children are started before the first is waited for, so that they compete.
  for (int i = 0; i < kProcesses; ++i) {
    racers.push_back(std::make_unique<Child>(
        LOCK_CHILD, Args({"race", Data(), shared.path().string(), "job1", std::to_string(kRounds)})));
  }
  for (auto& r : racers) {
    auto res = r->Wait(std::chrono::seconds(120));
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_EQ(res.out, "done\n");
  }
  // Each child reads the counter, pauses and writes it back plus one. Two holders at once could
  // lose an addition, so anything but 8 times 50, or 400, means the lock leaked.
  EXPECT_EQ(testsupport::ReadFile(shared / "counter"), std::to_string(kProcesses * kRounds));
  EXPECT_FALSE(Exists("backupjob1.lock"));
}

}  // namespace
