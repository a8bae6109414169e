// Replacing a file whole: the content goes to a temporary file in the same folder, which is then
// renamed over the target, so a reader sees the old content or the new one, never a part.
// How hard the bytes are pushed to the disk is each caller's explicit choice.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

enum class Durability {
  Flush,   // fsync the file before the rename and the folder after it: survives a power cut
  NoSync,  // no fsync: for files rewritten often whose loss costs nothing (progress)
};

// A temporary file beside the target; Commit renames it over the target, destruction without a
// Commit removes it. Temporary names are "<prefix><unique><suffix>"; the default prefix is "."
// followed by the target's name and a dot, so no temporary file takes a pattern of the target's
// siblings.
class AtomicFile {
 public:
  static util::Result<AtomicFile> Create(const std::string& path, mode_t mode, std::string prefix = {},
                                         std::string suffix = ".tmp");
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::string& TempPath() const { return tmp_; }
  util::Status Write(std::string_view bytes);
  // Closes and renames over the target. After a failure the temporary file is gone.
  util::Status Commit(Durability d);

 private:
  AtomicFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void Discard();

  std::string path_, tmp_;
  int fd_ = -1;
  bool done_ = false;
};

// The whole of bytes written to path with permissions mode (exactly, whatever the umask).
util::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, Durability d,
                             std::string prefix = {}, std::string suffix = ".tmp");

// fsync of a folder, so that a rename in it survives a power cut. Failures are ignored: some file
// systems refuse to sync folders.
void SyncDir(const std::string& dir);

}  // namespace platform
