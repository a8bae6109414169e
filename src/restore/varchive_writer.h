// Writes restore archives: typed little-endian blocks (0 header, 1 data, 9 end). The reference
// server builds its /restore2 answers with it and the tests build their archives with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compression/compression.h"
#include "compression/io.h"
#include "restore/varchive_entry.h"
#include "util/error.h"

namespace restore {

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
