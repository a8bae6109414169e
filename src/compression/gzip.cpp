/*
 * Compresses to gzip with several threads and reads gzip back on one. Written bytes collect in a
 * batch; a full batch is cut into blocks, compressed in parallel, then written in input order
 * while the blocks' CRCs are folded into one. Closing flushes the rest with the final deflate
 * block and adds the trailer, so a stream is complete only after Close succeeds. The reader checks
 * the first two bytes itself, then lets zlib parse members from a refillable input buffer.
 */
#include "compression/gzip.h"

#include <algorithm>
#include <cstring>

#include "compression/parallel.h"

namespace compression {

namespace {

constexpr std::size_t kReadAhead = 1 << 20;

void PutLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

util::Error ZlibError(const char* what, const z_stream& zs, int code) {
  const char* msg = zs.msg != nullptr ? zs.msg : zError(code);
  return util::Error(std::string("gzip: ") + what + msg);
}

}  // namespace

// ---- writer ----

util::Result<std::unique_ptr<GzipWriter>> GzipWriter::New(Writer* dst, const GzipOptions& opts) {
  if (opts.level < Z_BEST_SPEED || opts.level > Z_BEST_COMPRESSION)
    return util::Fail("gzip: invalid compression level");
  if (opts.block_size == 0) return util::Fail("gzip: invalid block size");
  std::unique_ptr<GzipWriter> w(new GzipWriter());
  w->dst_ = dst;
  w->opts_ = opts;
  if (w->opts_.workers <= 0) w->opts_.workers = HardwareThreads();
  // A few blocks per worker per batch keeps every thread busy while the batch lasts.
  w->batch_bytes_ = opts.block_size * static_cast<std::size_t>(w->opts_.workers) * 4;
  w->crc_ = crc32(0, nullptr, 0);
  return w;
}

GzipWriter::~GzipWriter() {
  for (z_stream* zs : streams_) {
    deflateEnd(zs);
    delete zs;
  }
}

util::Status GzipWriter::Write(const char* p, std::size_t n) {
  if (closed_) return util::Fail("gzip: write to a closed writer");
  while (n > 0) {
    // Never overfills the batch: with 256 KiB blocks and 8 workers it holds 8 MiB, and a longer
    // write goes round the loop again.
    std::size_t k = std::min(n, batch_bytes_ - pending_.size());
    pending_.append(p, k);
    p += k, n -= k;
    total_ += k;
    if (pending_.size() == batch_bytes_) {
      if (auto st = compressBatch(false); !st) return st;
    }
  }
  return {};
}

util::Status GzipWriter::compressBatch(bool last) {
  if (!header_written_) {
    // ID1 ID2 CM=deflate FLG=0 MTIME=0 XFL=4 (fastest) OS=3 (Unix)
    static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 4, 3};
    if (auto st = dst_->Write(kHeader, sizeof kHeader); !st) return st;
    header_written_ = true;
  }
  const std::size_t block = opts_.block_size;
  // Rounds up: 600 KiB in 256 KiB blocks gives 3, the last of 88 KiB.
  std::size_t blocks = (pending_.size() + block - 1) / block;
  if (blocks == 0 && !last) return {};
  if (blocks == 0) blocks = 1;  // the empty final block that ends the deflate stream
  const int workers = static_cast<int>(std::min<std::size_t>(opts_.workers, blocks));
  while (streams_.size() < static_cast<std::size_t>(workers)) {
    auto* zs = new z_stream{};
    // Negative window bits select raw deflate: the gzip header and trailer are written by hand,
    // once around all the blocks.
    if (deflateInit2(zs, opts_.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete zs;
      return util::Fail("gzip: cannot initialise the compressor");
    }
    streams_.push_back(zs);
  }
  if (outs_.size() < blocks) outs_.resize(blocks);
  std::vector<std::uint32_t> crcs(blocks);
  std::vector<int> results(blocks, Z_OK);

  // Each task writes only the entries of its own block i and uses the stream of its worker w. That
  // needs no lock as long as no two running tasks share a w.
  ParallelFor(blocks, workers, [&](std::size_t i, int w) {
    z_stream* zs = streams_[w];
    const std::size_t off = i * block;
    const std::size_t len = std::min(block, pending_.size() - std::min(off, pending_.size()));
    const bool final_block = last && i + 1 == blocks;
    auto* in = reinterpret_cast<Bytef*>(pending_.data() + off);
    crcs[i] = crc32(0, in, static_cast<uInt>(len));
    std::string& out = outs_[i];
    // The bound covers the sync flush's empty stored block too.
    out.resize(deflateBound(zs, static_cast<uLong>(len)) + 16);
    // Forgets the previous block's history, so no block refers back to another and they can be
    // compressed in any order.
    deflateReset(zs);
    zs->next_in = in;
    zs->avail_in = static_cast<uInt>(len);
    zs->next_out = reinterpret_cast<Bytef*>(out.data());
    zs->avail_out = static_cast<uInt>(out.size());
    // Only the very last block may be finished: that sets deflate's final marker, and a decoder
    // stops there.
    int r = deflate(zs, final_block ? Z_FINISH : Z_SYNC_FLUSH);
    bool ok = final_block ? r == Z_STREAM_END : (r == Z_OK && zs->avail_in == 0);
    // Z_OK here means that output room ran out, so it is recorded as an error instead of passing
    // for success.
    results[i] = ok ? Z_OK : (r == Z_OK ? Z_BUF_ERROR : r);
    out.resize(out.size() - zs->avail_out);
  });

  for (std::size_t i = 0; i < blocks; ++i) {
    if (results[i] != Z_OK) return util::Fail(std::string("gzip: ") + zError(results[i]));
    const std::size_t off = i * block;
    const std::size_t len = std::min(block, pending_.size() - std::min(off, pending_.size()));
    // Combining needs the length of the appended piece and depends on order, hence the walk from
    // the first block to the last.
    crc_ = crc32_combine(crc_, crcs[i], static_cast<z_off_t>(len));
    if (auto st = dst_->Write(outs_[i].data(), outs_[i].size()); !st) return st;
  }
  pending_.clear();
  return {};
}

util::Status GzipWriter::Close() {
  if (closed_) return {};
  // Set before the work: later calls do nothing even if this one fails, so the first result is the
  // one to check.
  closed_ = true;
  // Runs even with nothing pending, since an empty input still needs the header and a final block.
  if (auto st = compressBatch(true); !st) return st;
  char trailer[8];
  PutLE32(trailer, crc_);
  // The format keeps the length modulo 2^32: 5 GiB is stored as 1 GiB.
  PutLE32(trailer + 4, static_cast<std::uint32_t>(total_));
  return dst_->Write(trailer, sizeof trailer);
}

// ---- reader ----

util::Result<std::unique_ptr<GzipReader>> GzipReader::New(util::Reader* src) {
  std::unique_ptr<GzipReader> r(new GzipReader());
  r->src_ = src;
  r->in_.resize(kReadAhead);
  r->zs_.next_in = reinterpret_cast<Bytef*>(r->in_.data());
  r->zs_.avail_in = 0;
  // A source may hand over a single byte at a time, so one read is not enough to see both magic
  // bytes.
  while (r->zs_.avail_in < 2 && !r->src_done_) {
    if (auto st = r->fill(); !st) return util::Fail(st.error());
  }
  if (r->zs_.avail_in < 2 || r->zs_.next_in[0] != 0x1f || r->zs_.next_in[1] != 0x8b) {
    return util::Fail("gzip: invalid header");
  }
  // Adding 16 makes zlib parse the gzip header and verify the trailer's CRC and length, so the
  // reader has no checks of its own.
  if (inflateInit2(&r->zs_, MAX_WBITS + 16) != Z_OK)
    return util::Fail("gzip: cannot initialise the decompressor");
  r->zs_init_ = true;
  return r;
}

GzipReader::~GzipReader() {
  if (zs_init_) inflateEnd(&zs_);
}

// Moves the unread input to the front of the buffer and reads more after it.
util::Status GzipReader::fill() {
  auto* base = reinterpret_cast<Bytef*>(in_.data());
  if (zs_.avail_in > 0 && zs_.next_in != base) std::memmove(base, zs_.next_in, zs_.avail_in);
  zs_.next_in = base;
  // There must be room left in the buffer: a read of 0 bytes would be taken for the end of the
  // source. Both callers come with fewer than 2 unread bytes.
  auto r = src_->Read(in_.data() + zs_.avail_in, in_.size() - zs_.avail_in);
  if (!r) return util::Fail(r.error());
  if (*r == 0) src_done_ = true;
  zs_.avail_in += static_cast<uInt>(*r);
  return {};
}

util::Result<std::size_t> GzipReader::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  while (true) {
    // Refills before the member check below, which can tell the last member from one with a
    // successor only by whether more input arrives.
    if (zs_.avail_in == 0 && !src_done_) {
      if (auto st = fill(); !st) return util::Fail(st.error());
    }
    if (member_done_) {
      if (zs_.avail_in == 0) return 0;  // end of the last member
      inflateReset(&zs_);               // another member follows
      member_done_ = false;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in 32 bits, so one call yields at most 1 GiB.
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    const uInt before_in = zs_.avail_in, before_out = zs_.avail_out;
    int r = inflate(&zs_, Z_NO_FLUSH);
    std::size_t produced = before_out - zs_.avail_out;
    // Only noted here: bytes produced by the same step go to the caller first, and the next round
    // looks for another member. Z_BUF_ERROR merely means no progress was possible.
    if (r == Z_STREAM_END) {
      member_done_ = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return util::Fail(ZlibError("", zs_, r));
    }
    if (produced > 0) return produced;
    // No output, no input taken and no more to come in the middle of a member: the stream was cut
    // short.
    if (!member_done_ && zs_.avail_in == before_in && src_done_) return util::Fail("gzip: unexpected EOF");
  }
}

}  // namespace compression
