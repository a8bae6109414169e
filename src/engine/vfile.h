// One scanned entry (a file on disk or a module's virtual entry), its metadata record, the
// browse-tree node, the big-file rule and the read-priority setting.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/entry_meta.h"
#include "util/error.h"
#include "util/io.h"

namespace engine {

using BackupPath = std::string;

inline constexpr std::int64_t kBigFileThreshold = 10485760;
// Files up to this size keep the bytes their digest was taken of, for their upload: one read of
// each instead of two, at a few megabytes at most for the files in flight.
inline constexpr std::int64_t kKeptContentMax = 16384;

struct BackupNodeInfo {
  std::string Name, Path, Icon;
  bool Checkable = false, Openable = false, Backuped = false;
  std::string State;
  // Members in this order: name, path, icon, checkable, openable, backuped, state.
  void AppendJson(std::string& out) const;
  std::string ToJson() const;
};

// Appends s as a JSON text, byte for byte as nlohmann's compact dump with error_handler_t::replace
// writes it, so the answers built with it stay what they were: '"', '\\' and control bytes escaped
// (\b \t \n \f \r, others as \u00xx), valid UTF-8 and DEL copied, bytes that are not UTF-8
// replaced by U+FFFD.
void AppendJsonText(std::string& out, std::string_view s);

struct VFile {
  std::string Type;  // "File", "Dir", "Link", "Device", or empty
  BackupPath FullPath;
  std::string LabelPath;
  std::string OsPath;
  std::string _Sha;
  // The bytes _Sha was taken of, for files of at most kKeptContentMax bytes (else null).
  std::shared_ptr<const std::string> Content;
  std::optional<struct stat> Fileinfo;
  protocol::EntryMeta Meta;  // Mode holds the permission bits only
  std::shared_ptr<util::ReadCloser> Reader;
  bool ShouldCheckParent = false;

  // Fills Meta from Fileinfo; a link whose target cannot be read (removed since it was listed)
  // is an error, and Meta then lacks only the target.
  util::Status SetMeta();
  std::int64_t Size() const;
  bool IsBigfile() const;
  std::string GetOsPath() const { return OsPath.empty() ? FullPath : OsPath; }
  util::Result<std::string> Sha();
  // The entry's bytes: its module reader, else its file. uncached: a file is read past the page
  // cache where it can be (a large file read once, whose pages would only push others out).
  util::Result<std::shared_ptr<util::ReadCloser>> Stream(bool uncached = false) const;
  util::Result<std::unique_ptr<util::FileReader>> FileStream() const;
  std::string MetaStr() const { return protocol::EncodeEntryMeta(Meta); }
  std::string Base64Path() const;
  void SetSize(std::int64_t n) { Meta.St_size = n; }
};

// Fails when the entry's metadata cannot be completed (a link gone between lstat and readlink).
util::Result<VFile> NewVFileForOsFile(const std::string& path, const struct stat& info);

// Size of the block device a stat record stands for, through /sys/dev/block.
util::Result<std::int64_t> BlockDeviceSize(const struct stat& info);

using IOPriority = std::int32_t;
std::string IOPriorityName(IOPriority p);
IOPriority ParseIOPriority(const std::string& text);
void SetIOPriority(IOPriority level);
IOPriority CurrentIOPriority();

util::Result<std::unique_ptr<util::FileReader>> OpenForBackup(const std::string& path, bool uncached = false);
// SHA-1 of the whole file as 40 lower-case hex digits.
util::Result<std::string> ShaFile(const std::string& path);
// The same, and the bytes hashed in *kept when they are at most keep_max.
// size, when known (else -1), is what the scan saw: a read shorter than asked that ends there is
// taken as the end of the file, which saves a read per small file.
util::Result<std::string> ShaFile(const std::string& path, std::string* kept, std::size_t keep_max,
                                  std::int64_t size = -1);

std::string Base64(const std::string& data);

}  // namespace engine
