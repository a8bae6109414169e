#include "restore/safe_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace restore {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

TreeError failure(const std::string& what, int e) { return {util::Error(what + ": " + errnoText(e)), false}; }

TreeError refusal(const std::string& path) {
  return {util::Error("refusing to write through symbolic link: " + path), true};
}

// One openat2 call that fails rather than leave dirfd or follow any link. -1 with errno set when it
// fails, including on kernels without the call.
int openBeneath(int dirfd, const std::string& rel) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Whether name in dirfd is a symbolic link to dest.
bool sameLink(int dirfd, const std::string& name, const std::string& dest) {
  std::string buf(dest.size() + 1, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
  return n >= 0 && static_cast<std::size_t>(n) == dest.size() && buf.compare(0, dest.size(), dest) == 0;
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SafeTree::SafeTree(std::string root) : root_(std::move(root)), in_place_(root_ == "/") {}

std::string SafeTree::relPath(const std::vector<std::string>& comps, std::size_t n) const {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

std::optional<TreeError> SafeTree::openRoot() {
  if (root_fd_.get() >= 0) return std::nullopt;
  int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The destination itself is the caller's choice: created as named, links included.
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) return TreeError{util::Error("mkdir " + root_ + ": " + ec.message()), false};
    fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return failure("open " + root_, errno);
  root_fd_ = UniqueFd(fd);
  return std::nullopt;
}

bool SafeTree::trustedLink(int dirfd, const std::string& name, const std::string& rel) const {
  if (!in_place_ || created_links_.contains(rel)) return false;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(st.st_mode) && st.st_uid == 0;
}

std::pair<UniqueFd, std::optional<TreeError>> SafeTree::openDir(const std::vector<std::string>& comps,
                                                                std::size_t n, bool create, mode_t leaf_mode) {
  if (auto e = openRoot()) return {UniqueFd(), e};
  if (n > 0) {
    int fd = openBeneath(root_fd_.get(), relPath(comps, n));
    if (fd >= 0) return {UniqueFd(fd), std::nullopt};
  }
  // Walk one name at a time: creates what is missing and decides on each link met.
  UniqueFd cur(::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return {UniqueFd(), failure("dup " + root_, errno)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = comps[i];
    const std::string rel = relPath(comps, i + 1);
    const std::string shown = (in_place_ ? "/" : root_ + "/") + rel;
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
      fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) break;
      int e = errno;
      if (e == ENOENT && create && attempt == 0) {
        if (::mkdirat(cur.get(), name.c_str(), i + 1 == n ? leaf_mode : 0755) == 0) {
          created_dirs_.insert(rel);
        } else if (errno != EEXIST) {
          return {UniqueFd(), failure("mkdir " + shown, errno)};
        }
        continue;
      }
      if (e == ENOTDIR || e == ELOOP) {
        struct stat st {};
        if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          if (!trustedLink(cur.get(), name, rel)) return {UniqueFd(), refusal(shown)};
          fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (fd < 0) return {UniqueFd(), failure("open " + shown, errno)};
          break;
        }
      }
      return {UniqueFd(), failure("open " + shown, e)};
    }
    if (fd < 0) return {UniqueFd(), failure("open " + shown, ENOENT)};
    cur = UniqueFd(fd);
  }
  return {std::move(cur), std::nullopt};
}

std::optional<TreeError> SafeTree::MkdirAll(const std::vector<std::string>& comps, mode_t mode) {
  auto [fd, err] = openDir(comps, comps.size(), true, mode);
  return err;
}

bool SafeTree::CreatedDir(const std::vector<std::string>& comps) const {
  return created_dirs_.contains(relPath(comps, comps.size()));
}

std::optional<TreeError> SafeTree::SetDirAttrs(const std::vector<std::string>& comps, mode_t mode,
                                               std::int64_t mtime, const std::optional<Owner>& owner) {
  auto [path_fd, err] = openDir(comps, comps.size(), false, 0);
  if (err) return err;
  const std::string shown = (in_place_ ? "/" : root_ + "/") + relPath(comps, comps.size());
  // A descriptor of the directory itself, reached without a second lookup of its path.
  UniqueFd fd(::openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return failure("open " + shown, errno);
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return failure("chown " + shown, errno);
  if (::fchmod(fd.get(), mode) != 0) return failure("chmod " + shown, errno);
  struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  if (::futimens(fd.get(), times) != 0) return failure("chtimes " + shown, errno);
  return std::nullopt;
}

std::pair<UniqueFd, std::optional<TreeError>> SafeTree::CreateFile(const std::vector<std::string>& comps,
                                                                   std::optional<util::Error>* parent_err) {
  if (comps.empty())
    return {UniqueFd(), TreeError{util::Error("create " + root_ + ": is a directory"), false}};
  const std::size_t n = comps.size() - 1;
  auto [dir, err] = openDir(comps, n, true, 0755);
  if (err) {
    if (!err->refused && parent_err) *parent_err = err->err;
    return {UniqueFd(), err};
  }
  const std::string& name = comps.back();
  const std::string rel = relPath(comps, comps.size());
  const std::string shown = (in_place_ ? "/" : root_ + "/") + rel;
  // O_NONBLOCK: a FIFO in the way fails instead of blocking the restore.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
  int fd = ::openat(dir.get(), name.c_str(), kFlags | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP) {
    if (!trustedLink(dir.get(), name, rel)) return {UniqueFd(), refusal(shown)};
    fd = ::openat(dir.get(), name.c_str(), kFlags, 0666);
  }
  if (fd < 0) return {UniqueFd(), failure("open " + shown, errno)};
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {UniqueFd(), failure("stat " + shown, errno)};
  if (!S_ISREG(st.st_mode))
    return {UniqueFd(), TreeError{util::Error("open " + shown + ": not a regular file"), false}};
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {std::move(file), std::nullopt};
}

std::optional<TreeError> SafeTree::Symlink(const std::vector<std::string>& comps, const std::string& dest,
                                           const std::optional<Owner>& owner,
                                           std::optional<util::Error>* parent_err) {
  if (comps.empty()) return TreeError{util::Error("symlink " + root_ + ": file exists"), false};
  auto [dir, err] = openDir(comps, comps.size() - 1, true, 0755);
  if (err) {
    if (!err->refused && parent_err) *parent_err = err->err;
    return err;
  }
  const std::string rel = relPath(comps, comps.size());
  int rc;
  do {
    rc = ::symlinkat(dest.c_str(), dir.get(), comps.back().c_str());
  } while (rc != 0 && errno == EINTR);
  const std::string shown = (in_place_ ? "/" : root_ + "/") + rel;
  if (rc == 0) {
    created_links_.insert(rel);
  } else {
    const int e = errno;
    // Restoring in place over the same link is no failure.
    if (e != EEXIST || !sameLink(dir.get(), comps.back(), dest)) return failure("symlink " + dest + " " + shown, e);
  }
  if (owner && ::fchownat(dir.get(), comps.back().c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0)
    return failure("chown " + shown, errno);
  return std::nullopt;
}

}  // namespace restore
