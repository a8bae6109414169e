/*
 * Closes a folder tree to other users: the top folder first, which already bars the way in, then
 * the entries below it one by one.
 */
#include "data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace refserver {

util::Status MakePrivate(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::Fail("create " + dir + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return util::Fail("chmod " + dir + ": " + std::strerror(errno));
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // Files keep only their owner bits, so 0755 becomes 0700, and set-id bits go as well.
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700);
    if ((st.st_mode & 07777) != want && ::chmod(it->path().c_str(), want) != 0)
      return util::Fail("chmod " + it->path().string() + ": " + std::strerror(errno));
  }
  // Catches errors of both the first listing and any step.
  if (ec) return util::Fail("list " + dir + ": " + ec.message());
  return {};
}

}  // namespace refserver
