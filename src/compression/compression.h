// Compression formats named by a one-byte code, and conversion of a buffer between them.
//
//   0  gzip       written at level 1 with parallel workers; read with read-ahead
//   1  LZ4 frame  block maximum size 4 MiB, content checksum on, fast mode
//   9  none       bytes as they are
//
// Any other code fails with "unknown compression algorithm: <code>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compression/io.h"
#include "compression/lz4.h"
#include "util/error.h"
#include "util/io.h"

namespace compression {

inline constexpr std::int8_t kGzip = 0;
inline constexpr std::int8_t kLz4 = 1;
inline constexpr std::int8_t kNone = 9;

// A writer of the code's format over dst. Closing a gzip or LZ4 writer ends its stream and leaves
// dst open; for code 9 the writer is dst itself, so closing it closes dst. dst must outlive it.
util::Result<std::unique_ptr<WriteCloser>> NewCompressionWriter(std::int8_t code, WriteCloser& dst);

// A reader of the code's format over src, which must outlive it. Fails at once when a gzip source
// does not start with a gzip header.
util::Result<std::unique_ptr<util::Reader>> NewCompressionReader(std::int8_t code, util::Reader& src);

// Re-encodes buffers in place. Keeps one scratch buffer across conversions; belongs to one task.
class Converter {
 public:
  // Re-encodes buf from one code to another; equal codes leave buf untouched. On failure buf keeps
  // its original contents.
  util::Status Convert(std::int8_t from, std::int8_t to, std::string& buf);

 private:
  std::string scratch_;
  std::string copy_buf_;
  StringWriter sink_{&scratch_};
  // liblz4 clears megabytes when a new context starts its first frame: one writer serves every
  // conversion to LZ4.
  std::unique_ptr<Lz4Writer> lz4_;
};

}  // namespace compression
