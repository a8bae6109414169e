// Writes restore archives: typed little-endian blocks (0 header, 1 data, 9 end). The reference
// server builds its /restore2 answers with it and the tests build their archives with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compression/compression.h"
#include "compression/io.h"
#include "util/error.h"

namespace restore {

inline constexpr std::uint8_t kEntryFile = 0, kEntryLink = 2, kEntryDir = 5;

struct VArchiveEntry {
  std::uint8_t Type = kEntryFile;
  std::string Path;
  std::int64_t Mode = 0, Size = 0;
  std::int32_t Uid = 0, Gid = 0;
  std::int64_t Mtime = 0, Ctime = 0;
  std::string LinkDest;
};

// Writes a restore archive (little-endian blocks: 0 header, 1 data, 9 end) to a compression::Writer.
class VArchiveWriter {
 public:
  explicit VArchiveWriter(compression::Writer& out);
  util::Status WriteHeader(const VArchiveEntry& e);
  // Encodes `raw` with codec (compression::kGzip 0, kLz4 1, kNone 9) and writes one data block.
  util::Status WriteData(std::int8_t codec, std::string_view raw);
  // Writes one data block with an already-encoded payload as is (tests build odd archives with it).
  util::Status WriteRawBlock(std::int8_t codec, std::string_view payload);
  util::Status WriteEnd();

 private:
  compression::Writer& out_;
  compression::Converter conv_;
  std::string buf_;
};

}  // namespace restore
