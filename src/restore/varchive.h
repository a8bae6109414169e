// Reads restore archives ("varchive"): typed little-endian blocks, each entry a header block
// followed, for files, by data blocks compressed one by one. The stream comes from the network, so
// the reader bounds what it accepts and extraction never writes outside its destination nor
// through a symbolic link it does not trust.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compression/io.h"
#include "compression/lz4.h"
#include "restore/varchive_entry.h"
#include "util/error.h"
#include "util/io.h"

namespace restore {

// Largest string (paths, link destinations) and data block payload accepted from a stream.
inline constexpr std::int64_t kMaxStringLen = 65536;
inline constexpr std::int64_t kMaxBlockLen = 64 << 20;

// Rename: the name under which an entry is restored. Progress: (entries, bytes, steps, target).
using RenameFn = std::function<std::string(const std::string& path)>;
using ProgressFn = std::function<void(std::int64_t entries, std::int64_t bytes, std::int64_t steps,
                                      const std::string& target)>;

class VArchiveReader {
 public:
  // Reads the first block type. None when the stream fails before giving anything (not an
  // archive); an empty stream gives a reader at the end. src must outlive the reader.
  static std::unique_ptr<VArchiveReader> New(util::Reader& src);

  // Reads the next type byte; the end of the stream reads as an end block.
  util::Status ReadNextBlocType();
  util::Result<VArchiveEntry> ReadHeader();
  // Decodes one data block into w (discarded when w is null); the decoded byte count, 0 without w.
  // An entry's blocks never decode to more than its header's size: past it, w gets nothing more
  // and the block fails.
  util::Result<std::int64_t> ReadBloc(compression::Writer* w);
  util::Result<std::string> readString();
  // The next entry header, skipping data blocks left over; nullopt at the end of the archive.
  util::Result<std::optional<VArchiveEntry>> Next();

  // Writes every entry under prefix (see restore/varchive.cpp for the rules). Entries that cannot
  // be written do not stop it, but it then ends with an error counting them.
  util::Status Extract(const std::string& prefix, const RenameFn& rename, const ProgressFn& progress);
  // Prints one line per entry (names through EscapeName) and the totals.
  util::Status List(std::ostream& out);

  std::uint8_t nextBlocType() const { return nextBlocType_; }

 private:
  explicit VArchiveReader(util::Reader& src);
  // Fills the whole of p or fails; `what` names the field for the error.
  util::Status readFull(char* p, std::size_t n, const char* what);
  template <typename T>
  util::Result<T> readLE(const char* what);
  // 0 at the end of the stream.
  util::Result<std::size_t> fill();

  util::Reader& src_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::uint8_t nextBlocType_ = kBlocEnd;
  std::string payload_;
  std::string copy_buf_;
  std::unique_ptr<compression::Lz4Reader> lz4_;  // reused from block to block
  std::string entry_path_;                       // of the last header read
  std::int64_t entry_size_ = 0, entry_left_ = 0;  // its announced size, and what is left of it
};

// NewVArchiveReader of the format description: the reader, or null when src is not an archive.
inline std::unique_ptr<VArchiveReader> NewVArchiveReader(util::Reader& src) {
  return VArchiveReader::New(src);
}

// proxmox:/a/b -> /a/b; a path without ":" or with a drive letter (C:/x) is kept.
std::string stripSchemePrefix(const std::string& path);

// A name as printed for people: control bytes, C1 controls and bytes that are not UTF-8 become
// \xNN and a backslash becomes \\, so a name can neither break its line nor drive the terminal.
std::string EscapeName(std::string_view name);

}  // namespace restore
