// Lock files in the data folder that keep processes apart: "backup<job key>.lock" while a backup
// of that job runs, "update.lock" while the update installs.
//
// A lock is a non-blocking exclusive flock on the whole file. Whoever releases a lock removes its
// file, and so does a prober that finds the file free (it was left by a process that ended).
// Because files get removed, a lock counts only once the locked file is checked to still be the
// one at the path; otherwise it is dropped and taken again.
#pragma once

#include <string>

#include "util/error.h"

namespace engine {

// A held lock; released (file removed, then unlocked) at destruction at the latest.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  friend class FileLockAccess;
  int fd_ = -1;
  std::string path_;
};

// The job's backup lock. Busy: logged at warning level and returned as
// "Another backup is already running, lockfile : <path>".
util::Result<FileLock> lockBackup(const std::string& job_key);
util::Result<FileLock> lockBackup(const std::string& data_dir, const std::string& job_key);

// "update.lock". Busy: "une mise à jour est déjà en cours, lockfile : <path>".
util::Result<FileLock> lockUpdate();
util::Result<FileLock> lockUpdate(const std::string& data_dir);

// Removes the file and unlocks; the lock is empty afterwards. Nothing happens to an empty lock.
void releaseLock(FileLock& lock);

// Whether another process holds the lock on the file at path. A file nobody holds is removed;
// a failure to probe counts as held.
bool lockHeld(const std::string& path);
bool lockHeld(const std::string& data_dir, const std::string& file_name);

// Whether any "backup*.lock" of the data folder is held.
bool BackupRunning();
bool BackupRunning(const std::string& data_dir);

// Whether "update.lock" is held.
bool UpdateRunning();
bool UpdateRunning(const std::string& data_dir);

}  // namespace engine
