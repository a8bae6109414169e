#include "engine/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "platform/log.h"

namespace engine {

namespace {

// Each retry means another process released or removed the file in between; a handful of them in
// a row only happens under heavy contention, and then the lock counts as an error.
constexpr int kMaxAttempts = 10;

constexpr const char* kBackupPattern = "backup*.lock";
constexpr const char* kUpdateLockName = "update.lock";

util::Error ErrnoError(const std::string& what, const std::string& path, int err) {
  return util::Error(what + " " + path + ": " + std::strerror(err));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Builds and takes apart FileLock values for the functions of this file.
class FileLockAccess {
 public:
  enum class State { Locked, Busy };
  struct Attempt {
    State state = State::Busy;
    FileLock lock;
  };

  // One non-blocking attempt, repeated while the locked file turns out not to be the one at the
  // path any more (its holder removed it between our open and our flock).
  static util::Result<Attempt> TryLock(const std::string& path) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      // Read-only is enough for flock and lets other users probe a file they cannot write.
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return util::Fail(ErrnoError("open", path, errno));
      int r;
      do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (r != 0 && errno == EINTR);
      if (r != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Attempt{};
        return util::Fail(ErrnoError("flock", path, err));
      }
      struct stat locked {};
      struct stat current {};
      if (::fstat(fd, &locked) != 0) {
        int err = errno;
        ::close(fd);
        return util::Fail(ErrnoError("fstat", path, err));
      }
      if (::stat(path.c_str(), &current) == 0) {
        if (SameFile(locked, current)) {
          Attempt a;
          a.state = State::Locked;
          a.lock.fd_ = fd;
          a.lock.path_ = path;
          return a;
        }
      } else if (errno != ENOENT) {
        int err = errno;
        ::close(fd);
        return util::Fail(ErrnoError("stat", path, err));
      }
      ::close(fd);
    }
    return util::Fail("lock file " + path + " kept being replaced");
  }

  static void Release(FileLock& lock) {
    if (lock.fd_ < 0) return;
    // Remove the file while still holding it, and only when it is still ours: removing it after
    // unlocking could delete a file that another process has locked since.
    struct stat locked {};
    struct stat current {};
    if (::fstat(lock.fd_, &locked) == 0 && ::stat(lock.path_.c_str(), &current) == 0 &&
        SameFile(locked, current)) {
      if (::unlink(lock.path_.c_str()) != 0 && errno != ENOENT) {
        logging::Debugf("releaseLock(): remove {} - {}", lock.path_, std::strerror(errno));
      }
    }
    if (::flock(lock.fd_, LOCK_UN) != 0) {
      logging::Warningf("releaseLock(): Unlock {} - {}", lock.path_, std::strerror(errno));
    }
    ::close(lock.fd_);
    lock.fd_ = -1;
  }
};

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLockAccess::Release(*this);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { FileLockAccess::Release(*this); }

void releaseLock(FileLock& lock) { FileLockAccess::Release(lock); }

util::Result<FileLock> lockBackup(const std::string& job_key) {
  return lockBackup(config::GetDataPath(), job_key);
}

util::Result<FileLock> lockBackup(const std::string& data_dir, const std::string& job_key) {
  std::string path = Join(data_dir, "backup" + job_key + ".lock");
  auto r = FileLockAccess::TryLock(path);
  if (!r) {
    logging::Errorf("Critical error while trying to acquire lock for job {}: {}", job_key, r.error());
    return util::Fail(r.error());
  }
  if (r->state == FileLockAccess::State::Busy) {
    std::string msg = "Another backup is already running, lockfile : " + path;
    logging::Warning(msg);
    return util::Fail(msg);
  }
  return std::move(r->lock);
}

util::Result<FileLock> lockUpdate() { return lockUpdate(config::GetDataPath()); }

util::Result<FileLock> lockUpdate(const std::string& data_dir) {
  std::string path = Join(data_dir, kUpdateLockName);
  auto r = FileLockAccess::TryLock(path);
  if (!r) return util::Fail(r.error());
  if (r->state == FileLockAccess::State::Busy) {
    return util::Fail("une mise à jour est déjà en cours, lockfile : " + path);
  }
  return std::move(r->lock);
}

bool lockHeld(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  auto r = FileLockAccess::TryLock(path);
  if (!r) {
    logging::Warningf("lockHeld(): TryLock {} - {}", path, r.error());
    return true;
  }
  if (r->state == FileLockAccess::State::Busy) return true;
  // Free: the file is stale, and releasing removes it.
  releaseLock(r->lock);
  return false;
}

bool lockHeld(const std::string& data_dir, const std::string& file_name) {
  return lockHeld(Join(data_dir, file_name));
}

bool BackupRunning() { return BackupRunning(config::GetDataPath()); }

bool BackupRunning(const std::string& data_dir) {
  std::string pattern = Join(data_dir, kBackupPattern);
  DIR* d = ::opendir(data_dir.c_str());
  if (!d) {
    // A missing folder holds no lock.
    if (errno != ENOENT) {
      logging::Error("BackupRunning(): glob ", pattern, " - ", ErrnoError("open", data_dir, errno));
    }
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (::fnmatch(kBackupPattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (lockHeld(Join(data_dir, name))) return true;
  }
  return false;
}

bool UpdateRunning() { return UpdateRunning(config::GetDataPath()); }

bool UpdateRunning(const std::string& data_dir) { return lockHeld(Join(data_dir, kUpdateLockName)); }

}  // namespace engine
