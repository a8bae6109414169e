/*
 * Builds the new content under a unique temporary name and moves it onto the target with a rename.
 * Create opens the temporary file, Write appends to it, and Commit closes and renames it. The
 * done_ flag means this object has no temporary file left to remove; once it is set, Write and
 * Commit refuse to run. Discard is the cleanup shared by a failed Create, a failed Commit and the
 * destructor.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/io.h"

namespace platform {

namespace fs = std::filesystem;

namespace {
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

util::Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode, std::string prefix,
                                            std::string suffix) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // With the default suffix, target "/etc/app.conf" gives the template
  // "/etc/.app.conf.XXXXXX.tmp", whose X's mkostemps replaces.
  if (prefix.empty()) prefix = "." + target.filename().string() + ".";
  std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
  // mkostemps creates the file 0600, so its content is never readable by others on the way.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return util::Fail(Errno("create temporary file in " + dir.string()));
  AtomicFile f(path, tmpl, fd);
  if (::fchmod(fd, mode) != 0) {
    util::Error e(Errno("chmod " + tmpl));
    f.Discard();
    return util::Fail(e);
  }
  return f;
}

// The source is left with fd -1 and done_ set, so its destructor neither closes nor unlinks the
// file this object now owns.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)),
      done_(std::exchange(o.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (!done_) Discard();
}

void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(tmp_.c_str());
  done_ = true;
}

util::Status AtomicFile::Write(std::string_view bytes) {
  if (done_) return util::Fail("write " + tmp_ + ": file already closed");
  if (auto st = util::WriteAll(fd_, bytes); !st) return util::Wrapf(tmp_, st.error());
  return {};
}

util::Status AtomicFile::Commit(Durability d) {
  if (done_) return util::Fail("commit " + tmp_ + ": file already closed");
  auto fail = [&](const std::string& what) {
    // The message is built before Discard, whose close and unlink may overwrite errno.
    util::Error e(Errno(what));
    Discard();
    return util::Fail(e);
  };
  if (d == Durability::Flush && ::fsync(fd_) != 0) return fail("fsync " + tmp_);
  // fd_ is given up before the close, so Discard after a failed close cannot close a number
  // another thread may have been given since.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail("close " + tmp_);
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail("rename " + tmp_ + " " + path_);
  done_ = true;
  if (d == Durability::Flush) {
    fs::path dir = fs::path(path_).parent_path();
    SyncDir(dir.empty() ? "." : dir.string());
  }
  return {};
}

util::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, Durability d,
                             std::string prefix, std::string suffix) {
  auto f = AtomicFile::Create(path, mode, std::move(prefix), std::move(suffix));
  if (!f) return util::Fail(f.error());
  // On this early return the destructor of f removes the temporary file.
  if (auto st = f->Write(bytes); !st) return st;
  return f->Commit(d);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace platform
