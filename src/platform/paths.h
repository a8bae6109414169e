// Containment of paths in the backup namespace.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace platform {

// True when path equals container or lies below it ("/home/a" in "/home"; "vm:100/disk0" in
// "vm:100"; "/homes" not in "/home"). Different schemes never contain each other. A relative path
// compared with an absolute one cannot be related: PathInPath gives the error, IsPathInPath false.
util::Result<bool> PathInPath(std::string_view path, std::string_view container);
bool IsPathInPath(std::string_view path, std::string_view container);

// IsPathInPath against every path of a list at once, in time linear in the depth of the path
// asked about instead of in the length of the list.
class PathSet {
 public:
  explicit PathSet(const std::vector<std::string>& containers);
  // True when IsPathInPath(path, c) for some c of the list.
  bool Contains(std::string_view path) const { return contains(path, true); }
  // The same for the c other than path itself. Of several spellings of one path ("/home",
  // "/home/"), which contain each other, only those before path in byte order count: reducing a
  // list by ContainsOther keeps the first spelling instead of dropping them all.
  bool ContainsOther(std::string_view path) const { return contains(path, false); }

 private:
  bool contains(std::string_view path, bool self_counts) const;
  // Texts of the list by their containment key.
  std::unordered_map<std::string, std::vector<std::string>> byKey_;
};

// The absolute folder of the running executable followed by "/".
util::Result<std::string> GetResourcePath();

// Creates dir and its missing parents; dir itself, when created here, gets exactly 0700. With
// tighten_existing, an existing dir owned by this user loses any group and other permissions.
util::Status MakePrivateDir(const std::string& dir, bool tighten_existing);

// Absolute path of the running executable, empty when unknown.
std::string ExecutablePath();

}  // namespace platform
