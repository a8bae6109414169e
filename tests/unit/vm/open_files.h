// How many descriptors of this process are open on a file.
#pragma once

#include <filesystem>

namespace vmtest {

inline int OpenCount(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) == path) ++n;
  }
  return n;
}

}  // namespace vmtest
