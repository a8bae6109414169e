// A second agent process for lock_test: takes lock files the way backups and updates do.
//
//   hold <data dir> <job>          takes the backup lock, prints "locked", waits (at most 60 s)
//   hold-update <data dir>         the same with the update lock
//   try <data dir> <job>           takes the backup lock once; prints "locked" or the error
//   race <data dir> <shared dir> <job> <rounds>
//                                  takes the lock <rounds> times; inside it, creates an exclusive
//                                  marker and adds one to a counter file, then probes the folder
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/lock.h"
#include "platform/log.h"

namespace {

int Hold(util::Result<engine::FileLock> lock) {
  if (!lock) {
    std::printf("error: %s\n", lock.error().message().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

// One critical section: fails when another holder's marker is there.
bool Critical(const std::string& shared) {
  std::string marker = shared + "/holder";
  int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string counter = shared + "/counter";
  long n = 0;
  {
    std::ifstream in(counter);
    in >> n;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(200));  // leave room for an intruder
  {
    std::ofstream out(counter, std::ios::trunc);
    out << n + 1;
  }
  ::close(fd);
  ::unlink(marker.c_str());
  return true;
}

int Race(const std::string& data, const std::string& shared, const std::string& job, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    util::Result<engine::FileLock> lock = util::Fail("not tried");
    for (long tries = 0; tries < 10000000; ++tries) {
      lock = engine::lockBackup(data, job);
      if (lock) break;
      if (lock.error().message().rfind("Another backup is already running", 0) != 0) {
        std::printf("error: %s\n", lock.error().message().c_str());
        return 1;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      ::sched_yield();
    }
    if (!lock) {
      std::printf("timeout in round %d\n", round);
      return 1;
    }
    if (!Critical(shared)) {
      std::printf("two holders in round %d\n", round);
      return 2;
    }
    engine::releaseLock(*lock);
    // Probes take and release the lock too, and remove the file when they get it.
    (void)engine::BackupRunning(data);
  }
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Busy locks log a warning each time; only errors matter here.
  logging::SetLevel(logging::Level::Error);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return Hold(engine::lockBackup(argv[2], argv[3]));
  if (mode == "hold-update" && argc == 3) return Hold(engine::lockUpdate(std::string(argv[2])));
  if (mode == "try" && argc == 4) {
    auto lock = engine::lockBackup(argv[2], argv[3]);
    std::printf("%s\n", lock ? "locked" : lock.error().message().c_str());
    return lock ? 0 : 1;
  }
  if (mode == "race" && argc == 6) return Race(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  std::fprintf(stderr, "usage: lock_child hold|hold-update|try|race ...\n");
  return 64;
}
