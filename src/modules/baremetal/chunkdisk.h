// The chunkdisk test command's work: a whole volume streamed through the chunker, with statistics.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "util/error.h"

namespace baremetal {

struct ChunkDiskOptions {
  bool vss = false;
  int avg_mib = 10;        // average chunk size
  std::int64_t limit = 0;  // stop after this many bytes; 0 reads the whole volume
  int lz4_level = -1;      // -1 keeps the chunker's default
};

// Prints the source, the chunking settings and the statistics to out. Fails when the volume
// cannot be opened or read.
util::Status ChunkDisk(const std::string& volume, const ChunkDiskOptions& opts, std::ostream& out);

// diskmeta: disk metadata is captured on Windows only.
util::Status DiskMeta(const std::string& drive, std::ostream& out);

}  // namespace baremetal
