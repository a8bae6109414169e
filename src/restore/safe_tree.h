// File creation below a destination directory that never leaves it and never goes through a
// symbolic link it does not trust.
//
// Every path is resolved one component at a time from a descriptor of the destination with
// O_NOFOLLOW (after a single openat2 RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS attempt where the kernel
// has it), so a link planted by the archive itself, or found in a folder destination, stops the
// entry. The one exception is a restore to "/" (in place): there a link owned by root that this
// extraction did not create is followed, because systems keep such links on ordinary paths
// (/lib -> usr/lib, /var/run -> /run) and only root could have made them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace restore {

// An owned descriptor, closed at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Why an operation failed: Refused for a path that crosses an untrusted link.
struct TreeError {
  util::Error err;
  bool refused = false;
};

// The recorded owner of an entry, applied only when the caller may give files away (root).
struct Owner {
  uid_t uid;
  gid_t gid;
};

class SafeTree {
 public:
  // root: the destination as given (created with its parents when missing, at first use).
  explicit SafeTree(std::string root);

  // Creates the directory comps with mode (missing parents with 0755); an existing directory is
  // kept as is.
  std::optional<TreeError> MkdirAll(const std::vector<std::string>& comps, mode_t mode);
  // Whether this tree created the directory comps.
  bool CreatedDir(const std::vector<std::string>& comps) const;
  // Gives the directory comps its owner (when set), mode and modification time.
  std::optional<TreeError> SetDirAttrs(const std::vector<std::string>& comps, mode_t mode, std::int64_t mtime,
                                       const std::optional<Owner>& owner);
  // Creates or truncates the regular file comps for writing (parents created with 0755, a
  // failure there reported in *parent_err and the creation attempted anyway).
  std::pair<UniqueFd, std::optional<TreeError>> CreateFile(const std::vector<std::string>& comps,
                                                           std::optional<util::Error>* parent_err);
  // Creates the symbolic link comps -> dest (parents created with 0755, see CreateFile), owned by
  // owner when set. A link already there with the same destination counts as made.
  std::optional<TreeError> Symlink(const std::vector<std::string>& comps, const std::string& dest,
                                   const std::optional<Owner>& owner, std::optional<util::Error>* parent_err);

 private:
  std::optional<TreeError> openRoot();
  // The directory of comps[0, n), created where missing when create is set: comps[n-1] with
  // leaf_mode, the others with 0755.
  std::pair<UniqueFd, std::optional<TreeError>> openDir(const std::vector<std::string>& comps, std::size_t n,
                                                        bool create, mode_t leaf_mode);
  // Whether the link name in dirfd (at relative path rel) may be followed.
  bool trustedLink(int dirfd, const std::string& name, const std::string& rel) const;
  std::string relPath(const std::vector<std::string>& comps, std::size_t n) const;

  std::string root_;
  bool in_place_ = false;
  UniqueFd root_fd_;
  std::set<std::string> created_links_;
  std::set<std::string> created_dirs_;
};

}  // namespace restore
