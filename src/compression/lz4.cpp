#include "compression/lz4.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "compression/parallel.h"

namespace compression {

namespace {

constexpr std::uint32_t kFrameMagic = 0x184D2204;
constexpr std::uint32_t kRawBlockFlag = 0x80000000u;
// A batch compressed from the caller's bytes never needs more scratch than this.
constexpr std::size_t kMaxBatchBytes = 16 << 20;

util::Error Lz4Error(std::size_t code) { return util::Error(std::string("lz4: ") + LZ4F_getErrorName(code)); }

void PutLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// The frames built here: header (magic, FLG: version 01, independent blocks, content checksum; BD;
// header checksum) and trailer (end mark, content checksum).
constexpr std::size_t kOwnHeader = 7, kOwnTrailer = 8;
void PutOwnHeader(char* p, LZ4F_blockSizeID_t block_id) {
  PutLE32(p, kFrameMagic);
  p[4] = 0x64;
  p[5] = static_cast<char>(block_id << 4);
  p[6] = static_cast<char>((Xxh32(p + 4, 2) >> 8) & 0xFF);
}

// ---- XXH32, seed 0 ----

constexpr std::uint32_t kP1 = 0x9E3779B1u, kP2 = 0x85EBCA77u, kP3 = 0xC2B2AE3Du, kP4 = 0x27D4EB2Fu,
                        kP5 = 0x165667B1u;

inline std::uint32_t Read32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint32_t XxhRound(std::uint32_t acc, std::uint32_t lane) {
  acc = std::rotl(acc + lane * kP2, 13) * kP1;
  // Keeps the four lanes in scalar registers: vectorised, the multiplications get slower.
  __asm__("" : "+r"(acc));
  return acc;
}

template <typename State>
void XxhInit(State& s) {
  s.v[0] = kP1 + kP2;
  s.v[1] = kP2;
  s.v[2] = 0;
  s.v[3] = 0u - kP1;
  s.total = 0;
  s.memsize = 0;
}

template <typename State>
void XxhStripes(State& s, const unsigned char* p, std::size_t stripes) {
  std::uint32_t v0 = s.v[0], v1 = s.v[1], v2 = s.v[2], v3 = s.v[3];
  for (std::size_t i = 0; i < stripes; ++i, p += 16) {
    v0 = XxhRound(v0, Read32(p));
    v1 = XxhRound(v1, Read32(p + 4));
    v2 = XxhRound(v2, Read32(p + 8));
    v3 = XxhRound(v3, Read32(p + 12));
  }
  s.v[0] = v0, s.v[1] = v1, s.v[2] = v2, s.v[3] = v3;
}

template <typename State>
void XxhUpdate(State& s, const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  s.total += n;
  if (s.memsize + n < 16) {
    std::memcpy(s.mem + s.memsize, p, n);
    s.memsize += n;
    return;
  }
  if (s.memsize > 0) {
    std::size_t k = 16 - s.memsize;
    std::memcpy(s.mem + s.memsize, p, k);
    XxhStripes(s, s.mem, 1);
    p += k, n -= k;
    s.memsize = 0;
  }
  XxhStripes(s, p, n / 16);
  p += n / 16 * 16;
  n %= 16;
  std::memcpy(s.mem, p, n);
  s.memsize = n;
}

template <typename State>
std::uint32_t XxhDigest(const State& s) {
  std::uint32_t h = s.total >= 16 ? std::rotl(s.v[0], 1) + std::rotl(s.v[1], 7) + std::rotl(s.v[2], 12) +
                                        std::rotl(s.v[3], 18)
                                  : s.v[2] + kP5;
  h += static_cast<std::uint32_t>(s.total);
  const unsigned char* p = s.mem;
  std::size_t n = s.memsize;
  for (; n >= 4; p += 4, n -= 4) h = std::rotl(h + Read32(p) * kP3, 17) * kP4;
  for (; n > 0; ++p, --n) h = std::rotl(h + *p * kP5, 11) * kP1;
  h ^= h >> 15;
  h *= kP2;
  h ^= h >> 13;
  h *= kP3;
  h ^= h >> 16;
  return h;
}

// The high-compression search is slow on bytes it cannot compress (random, already compressed or
// encrypted data) where the fast mode gives up at once: a block that the fast mode cannot shrink at
// all is stored as it is. A sample of the block decides first; the whole block only when the
// sample does not shrink.
constexpr std::size_t kProbeSample = 64 << 10;

bool WorthHighCompression(void* fast_state, const char* src, std::size_t n, char* scratch) {
  const std::size_t sample = std::min(n, kProbeSample);
  const int s = static_cast<int>(sample);
  if (LZ4_compress_fast_extState(fast_state, src, scratch, s, s - 1, 1) > 0) return true;
  if (sample == n) return false;
  const int whole = static_cast<int>(n);
  return LZ4_compress_fast_extState(fast_state, src, scratch, whole, whole - 1, 1) > 0;
}

// Compresses one block the way liblz4's frame compressor does with independent blocks: at most
// n - 1 compressed bytes, else the block is stored raw. out has room for 4 + n bytes; returns the
// bytes written, block header included.
std::size_t CompressBlock(void* fast_state, void* hc_state, int lib_level, const char* src, std::size_t n,
                          char* out) {
  int c = 0;
  if (n > 1) {
    const int len = static_cast<int>(n), cap = len - 1;
    if (lib_level < LZ4HC_CLEVEL_MIN) {
      c = LZ4_compress_fast_extState(fast_state, src, out + 4, len, cap, 1);
    } else if (WorthHighCompression(fast_state, src, n, out + 4)) {
      c = LZ4_compress_HC_extStateHC(hc_state, src, out + 4, len, cap, lib_level);
    }
  }
  if (c <= 0) {
    std::memcpy(out + 4, src, n);
    PutLE32(out, static_cast<std::uint32_t>(n) | kRawBlockFlag);
    return 4 + n;
  }
  PutLE32(out, static_cast<std::uint32_t>(c));
  return 4 + static_cast<std::size_t>(c);
}

}  // namespace

std::uint32_t Xxh32(const void* p, std::size_t n) {
  Xxh32Stream s;
  s.Update(p, n);
  return s.Digest();
}

void Xxh32Stream::Reset() { XxhInit(s_); }
void Xxh32Stream::Update(const void* p, std::size_t n) { XxhUpdate(s_, p, n); }
std::uint32_t Xxh32Stream::Digest() const { return XxhDigest(s_); }

// ---- frame decoder ----

FrameDecoder::FrameDecoder(Checks checks) : checks_(checks) {
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) dctx_ = nullptr;
}

FrameDecoder::~FrameDecoder() {
  if (dctx_ != nullptr) LZ4F_freeDecompressionContext(dctx_);
}

void FrameDecoder::Reset() {
  if (dctx_ != nullptr) LZ4F_resetDecompressionContext(dctx_);
  head_len_ = 0;
  decided_ = own_ = false;
}

util::Result<std::size_t> FrameDecoder::Decode(char* dst, std::size_t* out, const char* src,
                                               std::size_t* in) {
  if (dctx_ == nullptr) return util::Fail("lz4: no decompression context");
  if (!decided_ && head_len_ + *in >= sizeof head_) {
    // Decided before liblz4 has decoded anything of the frame: its header is longer than this.
    unsigned char h[sizeof head_];
    std::memcpy(h, head_, head_len_);
    if (head_len_ < sizeof head_) std::memcpy(h + head_len_, src, sizeof head_ - head_len_);
    const unsigned char flags = h[4];
    own_ = Read32(h) == kFrameMagic && (flags & 0x04) != 0 && (flags & 0x10) == 0;
    decided_ = true;
    xxh_.Reset();
  }
  LZ4F_decompressOptions_t opts{};
  // liblz4 keeps a skip for the rest of the frame.
  opts.skipChecksums = (checks_ == Checks::kSkip || own_) ? 1 : 0;
  const std::size_t hint = LZ4F_decompress(dctx_, dst, out, src, in, &opts);
  if (LZ4F_isError(hint)) {
    Reset();
    return util::Fail(Lz4Error(hint));
  }
  const auto* taken = reinterpret_cast<const unsigned char*>(src);
  const std::size_t n = *in;
  for (std::size_t i = 0; head_len_ < sizeof head_ && i < n; ++i) head_[head_len_++] = taken[i];
  if (n >= sizeof tail_) {
    std::memcpy(tail_, taken + n - sizeof tail_, sizeof tail_);
  } else if (n > 0) {
    std::memmove(tail_, tail_ + n, sizeof tail_ - n);
    std::memcpy(tail_ + sizeof tail_ - n, taken, n);
  }
  if (own_ && checks_ == Checks::kVerify && *out > 0) xxh_.Update(dst, *out);
  if (hint == 0 && (n > 0 || *out > 0)) {
    // The frame ended with this step: its last four bytes are the content checksum.
    const bool bad = own_ && checks_ == Checks::kVerify && Read32(tail_) != xxh_.Digest();
    head_len_ = 0;
    decided_ = own_ = false;
    if (bad) {
      Reset();
      return util::Fail("lz4: ERROR_contentChecksum_invalid");  // liblz4's own words
    }
  }
  return hint;
}

util::Result<int> Lz4LibLevel(int code) {
  if (code == kLz4Fast) return 0;
  for (int n = 1; n <= 9; ++n) {
    if (code == kLz4Level1 << (n - 1)) return n + 2;
  }
  return util::Fail("lz4: invalid compression level");
}

util::Result<LZ4F_blockSizeID_t> Lz4BlockSizeId(int block_size) {
  switch (block_size) {
    case 64 << 10:
      return LZ4F_max64KB;
    case 256 << 10:
      return LZ4F_max256KB;
    case 1 << 20:
      return LZ4F_max1MB;
    case 4 << 20:
      return LZ4F_max4MB;
  }
  return util::Fail("lz4: invalid block size");
}

// ---- writer ----

util::Result<std::unique_ptr<Lz4Writer>> Lz4Writer::New(Writer* dst, const Lz4Options& opts) {
  auto level = Lz4LibLevel(opts.level);
  if (!level) return util::Fail(level.error());
  auto id = Lz4BlockSizeId(opts.block_size);
  if (!id) return util::Fail(id.error());

  std::unique_ptr<Lz4Writer> w(new Lz4Writer());
  w->lib_level_ = *level;
  w->block_size_ = opts.block_size;
  w->block_id_ = *id;
  w->concurrency_ = opts.concurrency > 0 ? opts.concurrency : HardwareThreads();
  w->eager_ = opts.eager;
  if (w->concurrency_ == 1 && !w->eager_) {
    std::size_t r = LZ4F_createCompressionContext(&w->cctx_, LZ4F_VERSION);
    if (LZ4F_isError(r)) return util::Fail(Lz4Error(r));
    w->prefs_ = LZ4F_preferences_t{};
    w->prefs_.frameInfo.blockSizeID = *id;
    w->prefs_.frameInfo.blockMode = LZ4F_blockIndependent;
    w->prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    w->prefs_.compressionLevel = *level;
  }
  w->Reset(dst);
  return w;
}

Lz4Writer::~Lz4Writer() {
  if (cctx_ != nullptr) LZ4F_freeCompressionContext(cctx_);
}

void Lz4Writer::growOut(std::size_t cap) {
  if (out_cap_ >= cap) return;
  out_ = std::make_unique_for_overwrite<char[]>(cap);
  out_cap_ = cap;
}

void Lz4Writer::Reset(Writer* dst) {
  dst_ = dst;
  started_ = false;
  closed_ = false;
  pending_.clear();
  xxh_.Reset();
}

util::Status Lz4Writer::begin() {
  started_ = true;
  char hdr[LZ4F_HEADER_SIZE_MAX];
  std::size_t n;
  if (cctx_ != nullptr) {
    n = LZ4F_compressBegin(cctx_, hdr, sizeof hdr, &prefs_);
    if (LZ4F_isError(n)) return util::Fail(Lz4Error(n));
  } else {
    PutOwnHeader(hdr, block_id_);
    n = kOwnHeader;
  }
  return dst_->Write(hdr, n);
}

util::Status Lz4Writer::Write(const char* p, std::size_t n) {
  if (closed_) return util::Fail("lz4: write to a closed writer");
  if (!started_) {
    if (auto st = begin(); !st) return st;
  }
  if (cctx_ != nullptr) return writeSequential(p, n);

  xxh_.Update(p, n);
  if (eager_) return n == 0 ? util::Status{} : compressBlocks(p, n);
  const std::size_t block = static_cast<std::size_t>(block_size_);
  const std::size_t batch = block * static_cast<std::size_t>(concurrency_);
  while (n > 0) {
    if (pending_.empty() && n >= block) {
      // Whole blocks straight from the caller's bytes.
      std::size_t max_blocks = std::max<std::size_t>(concurrency_, kMaxBatchBytes / block);
      std::size_t k = std::min(n / block, max_blocks) * block;
      if (auto st = compressBlocks(p, k); !st) return st;
      p += k, n -= k;
      continue;
    }
    std::size_t k = std::min(n, batch - pending_.size());
    pending_.append(p, k);
    p += k, n -= k;
    if (pending_.size() == batch) {
      if (auto st = flushPending(); !st) return st;
    }
  }
  return {};
}

util::Status Lz4Writer::writeSequential(const char* p, std::size_t n) {
  // Pieces of a few blocks keep the output buffer small.
  const std::size_t piece_max = 4 * static_cast<std::size_t>(block_size_);
  while (n > 0) {
    std::size_t piece = std::min(n, piece_max);
    std::size_t cap = LZ4F_compressBound(piece, &prefs_);
    growOut(cap);
    std::size_t r = LZ4F_compressUpdate(cctx_, out_.get(), cap, p, piece, nullptr);
    if (LZ4F_isError(r)) return util::Fail(Lz4Error(r));
    if (r > 0) {
      if (auto st = dst_->Write(out_.get(), r); !st) return st;
    }
    p += piece, n -= piece;
  }
  return {};
}

void Lz4Writer::ensureStates(int workers, bool hc) {
  while (states_.size() < static_cast<std::size_t>(workers)) {
    WorkerState st;
    st.fast = std::make_unique_for_overwrite<char[]>(LZ4_sizeofState());
    if (hc) st.hc = std::make_unique_for_overwrite<char[]>(LZ4_sizeofStateHC());
    states_.push_back(std::move(st));
  }
}

util::Status Lz4Writer::compressBlocks(const char* p, std::size_t n) {
  const std::size_t block = static_cast<std::size_t>(block_size_);
  const std::size_t blocks = (n + block - 1) / block;
  const std::size_t slot = std::min(block, n) + 4;  // a block never takes more than its bytes + 4
  const int workers = static_cast<int>(std::min<std::size_t>(concurrency_, blocks));
  const bool hc = lib_level_ >= LZ4HC_CLEVEL_MIN;
  ensureStates(workers, hc);
  slots_.Grow(blocks * slot, 0);
  sizes_.resize(blocks);
  ParallelFor(blocks, workers, [&](std::size_t i, int w) {
    std::size_t len = std::min(block, n - i * block);
    sizes_[i] = CompressBlock(states_[w].fast.get(), states_[w].hc.get(), lib_level_, p + i * block, len,
                              slots_.data() + i * slot);
  });
  for (std::size_t i = 0; i < blocks; ++i) {
    if (auto st = dst_->Write(slots_.data() + i * slot, sizes_[i]); !st) return st;
  }
  return {};
}

util::Result<std::string> Lz4Writer::Frame(std::string_view data) {
  if (cctx_ != nullptr) {
    frame_.Reset();
    Reset(&frame_);
    auto st = Write(data.data(), data.size());
    if (st) st = Close();
    if (!st) return util::Fail(st.error());
    return std::string(frame_.view());
  }

  Reset(nullptr);
  closed_ = true;
  const std::size_t block = static_cast<std::size_t>(block_size_);
  const std::size_t n = data.size();
  const std::size_t blocks = (n + block - 1) / block;
  const std::size_t slot = block + 4;
  const bool hc = lib_level_ >= LZ4HC_CLEVEL_MIN;
  const int workers = static_cast<int>(std::min<std::size_t>(concurrency_, blocks + 1));
  ensureStates(workers, hc);
  sizes_.resize(blocks);
  std::size_t total = 0;
  std::string out;
  // Blocks are compressed straight into slots of the result, then moved down over the room they
  // did not use: no second buffer of the chunk's size. The result is fresh memory; the workers
  // spread its first writes (page faults) too.
  out.resize_and_overwrite(kOwnHeader + blocks * slot + kOwnTrailer, [&](char* p, std::size_t) {
    std::uint32_t checksum = 0;
    // Task `blocks` is the content checksum, computed while the blocks are compressed.
    ParallelFor(blocks + 1, workers, [&](std::size_t i, int w) {
      if (i == blocks) {
        checksum = Xxh32(data.data(), n);
        return;
      }
      const std::size_t len = std::min(block, n - i * block);
      sizes_[i] = CompressBlock(states_[w].fast.get(), states_[w].hc.get(), lib_level_,
                                data.data() + i * block, len, p + kOwnHeader + i * slot);
    });
    PutOwnHeader(p, block_id_);
    // In order: a block's new place ends before the next block's slot begins.
    std::size_t at = kOwnHeader;
    for (std::size_t i = 0; i < blocks; ++i) {
      const char* from = p + kOwnHeader + i * slot;
      if (from != p + at) std::memmove(p + at, from, sizes_[i]);
      at += sizes_[i];
    }
    PutLE32(p + at, 0);
    PutLE32(p + at + 4, checksum);
    total = at + kOwnTrailer;
    return total;
  });
  // A well compressed chunk would otherwise keep the room of the raw one until it is sent.
  if (total < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

util::Status Lz4Writer::FrameInPlace(std::string& data) {
  if (cctx_ != nullptr) {
    auto frame = Frame(data);
    if (!frame) return util::Fail(frame.error());
    data = std::move(*frame);
    return {};
  }
  Reset(nullptr);
  closed_ = true;
  const std::size_t block = static_cast<std::size_t>(block_size_);
  const std::size_t n = data.size();
  const std::size_t blocks = (n + block - 1) / block;
  const std::size_t slot = std::min(block, n) + 4;
  // A slot per worker: no more workers than cores, which more would not make faster.
  const int workers = static_cast<int>(
      std::max<std::size_t>(1, std::min<std::size_t>(std::min(concurrency_, HardwareThreads()), blocks)));
  ensureStates(workers, lib_level_ >= LZ4HC_CLEVEL_MIN);
  sizes_.resize(blocks);
  // A batch's outputs go to slots, then down into data. An incompressible batch ends up to
  // 4 bytes per block (and the header) past where it began, over the next block's first bytes:
  // that block is set aside first, in `spare`.
  slots_.Grow(static_cast<std::size_t>(workers) * slot + block, 0);
  char* const spare = slots_.data() + static_cast<std::size_t>(workers) * slot;
  const std::uint32_t checksum = Xxh32(data.data(), n);
  data.resize(n + Lz4FrameRoom(n, block));
  char* const p = data.data();
  // Over block 0's first bytes: only once they are compressed.
  if (blocks == 0) PutOwnHeader(p, block_id_);
  std::size_t at = kOwnHeader;
  bool set_aside = false;  // the batch's first block is in `spare`
  for (std::size_t first = 0; first < blocks; first += static_cast<std::size_t>(workers)) {
    const std::size_t count = std::min<std::size_t>(workers, blocks - first);
    ParallelFor(count, workers, [&](std::size_t k, int w) {
      const std::size_t i = first + k;
      const std::size_t len = std::min(block, n - i * block);
      const char* src = k == 0 && set_aside ? spare : p + i * block;
      sizes_[i] = CompressBlock(states_[w].fast.get(), states_[w].hc.get(), lib_level_, src, len,
                                slots_.data() + k * slot);
    });
    if (first == 0) PutOwnHeader(p, block_id_);
    std::size_t end = at;
    for (std::size_t k = 0; k < count; ++k) end += sizes_[first + k];
    const std::size_t next = first + count;
    set_aside = next < blocks && end > next * block;
    if (set_aside) std::memcpy(spare, p + next * block, std::min(block, n - next * block));
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(p + at, slots_.data() + k * slot, sizes_[first + k]);
      at += sizes_[first + k];
    }
  }
  PutLE32(p + at, 0);
  PutLE32(p + at + 4, checksum);
  data.resize(at + kOwnTrailer);
  // As Frame: a well compressed chunk would otherwise keep the room of the raw one until it is sent.
  if (data.size() < data.capacity() / 2) data.shrink_to_fit();
  return {};
}

util::Status Lz4Writer::flushPending() {
  if (pending_.empty()) return {};
  auto st = compressBlocks(pending_.data(), pending_.size());
  pending_.clear();
  return st;
}

util::Status Lz4Writer::Close() {
  if (closed_) return {};
  if (!started_) {
    if (auto st = begin(); !st) return st;
  }
  closed_ = true;
  if (cctx_ != nullptr) {
    std::size_t cap = LZ4F_compressBound(0, &prefs_);
    growOut(cap);
    std::size_t r = LZ4F_compressEnd(cctx_, out_.get(), cap, nullptr);
    if (LZ4F_isError(r)) return util::Fail(Lz4Error(r));
    return dst_->Write(out_.get(), r);
  }
  if (auto st = flushPending(); !st) return st;
  char tail[8];
  PutLE32(tail, 0);  // end mark
  PutLE32(tail + 4, xxh_.Digest());
  return dst_->Write(tail, sizeof tail);
}

// ---- reader ----

util::Result<std::unique_ptr<Lz4Reader>> Lz4Reader::New(util::Reader* src) {
  std::unique_ptr<Lz4Reader> r(new Lz4Reader());
  r->src_ = src;
  r->in_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  return r;
}

void Lz4Reader::Reset(util::Reader* src) {
  dec_.Reset();
  src_ = src;
  in_pos_ = in_len_ = 0;
  src_done_ = in_frame_ = false;
}

Lz4Reader::~Lz4Reader() = default;

util::Result<std::size_t> Lz4Reader::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  while (true) {
    if (in_pos_ == in_len_ && !src_done_) {
      auto r = src_->Read(in_.get(), kReadSize);
      if (!r) return util::Fail(r.error());
      in_pos_ = 0;
      in_len_ = *r;
      if (*r == 0) src_done_ = true;
    }
    if (in_pos_ == in_len_ && src_done_) {
      if (in_frame_) return util::Fail("lz4: unexpected EOF");
      return 0;
    }
    std::size_t out_n = n, in_n = in_len_ - in_pos_;
    auto hint = dec_.Decode(buf, &out_n, in_.get() + in_pos_, &in_n);
    if (!hint) return util::Fail(hint.error());
    in_pos_ += in_n;
    in_frame_ = *hint != 0;
    if (out_n > 0) return out_n;
  }
}

}  // namespace compression
