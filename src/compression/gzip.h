// gzip streams (RFC 1952) on top of zlib.
//
// The writer compresses at level 1 in the manner of pigz: the input is cut into 256 KiB blocks
// compressed independently on several threads, each ended on a byte boundary with a sync flush,
// so their concatenation is one deflate stream; the CRC-32 is combined from the blocks' CRCs.
// The reader accepts concatenated members, as gzip -d does.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compression/io.h"
#include "util/error.h"
#include "util/io.h"

namespace compression {

struct GzipOptions {
  int level = 1;
  // Threads compressing blocks; 0 or less means one per hardware thread.
  int workers = 0;
  std::size_t block_size = 256 << 10;
};

// Writes one gzip member to dst; Close ends it and leaves dst open.
class GzipWriter final : public WriteCloser {
 public:
  static util::Result<std::unique_ptr<GzipWriter>> New(Writer* dst, const GzipOptions& opts = {});
  ~GzipWriter() override;

  util::Status Write(const char* p, std::size_t n) override;
  util::Status Close() override;

 private:
  GzipWriter() = default;
  util::Status compressBatch(bool last);

  Writer* dst_ = nullptr;
  GzipOptions opts_;
  bool header_written_ = false;
  bool closed_ = false;
  std::string pending_;  // a batch of whole blocks, the last one possibly partial at Close
  std::size_t batch_bytes_ = 0;
  std::vector<z_stream*> streams_;  // one deflate state per worker, reused
  std::vector<std::string> outs_;   // one output per block of a batch
  std::uint32_t crc_ = 0;
  std::uint64_t total_ = 0;
};

// Reads the content of a gzip stream; New fails ("gzip: invalid header") when src does not start
// with a gzip header.
class GzipReader final : public util::Reader {
 public:
  static util::Result<std::unique_ptr<GzipReader>> New(util::Reader* src);
  ~GzipReader() override;
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  GzipReader() = default;
  util::Status fill();

  util::Reader* src_ = nullptr;
  z_stream zs_{};
  bool zs_init_ = false;
  std::string in_;
  bool src_done_ = false;
  bool member_done_ = false;
};

}  // namespace compression
