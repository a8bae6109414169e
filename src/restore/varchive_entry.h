// The header record of a restore archive entry: one struct for the writer and the reader.
#pragma once

#include <cstdint>
#include <string>

namespace restore {

inline constexpr std::uint8_t kBlocHeader = 0, kBlocData = 1, kBlocEnd = 9;
inline constexpr std::uint8_t kEntryFile = 0, kEntryLink = 2, kEntryDir = 5;

struct VArchiveEntry {
  std::uint8_t Type = kEntryFile;  // any value other than a link or a directory is a file
  std::string Path;
  std::int64_t Mode = 0, Size = 0;
  std::int32_t Uid = 0, Gid = 0;
  std::int64_t Mtime = 0, Ctime = 0;
  std::string LinkDest;

  bool IsDir() const { return Type == kEntryDir; }
  bool IsLink() const { return Type == kEntryLink; }
};

// "File", "Link" or "Dir", the way logs and listings name an entry.
inline const char* EntryTypeName(std::uint8_t t) {
  return t == kEntryLink ? "Link" : t == kEntryDir ? "Dir" : "File";
}

}  // namespace restore
