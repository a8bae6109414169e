// LZ4 frames (the published frame format) on top of liblz4.
//
// Level codes: 0 is liblz4's fast mode; 512 << (n - 1), n = 1..9, is high-compression level n.
// High-compression level n runs liblz4's HC level n + 2: level 1 is liblz4's cheapest HC level (3)
// so the default code 512 stays fast, and liblz4 doubles its match search from one level to the
// next (levels 3..9), as the codes double; codes 65536 and 131072 reach the optimal parser (10, 11).
//
// Blocks are always independent, so that a frame's blocks can be compressed at once: with
// concurrency 1 the writer is liblz4's frame compressor; above 1 the blocks of each batch are
// compressed in parallel with liblz4's block compressors and assembled here into the same bytes,
// but for one shortcut: at the high-compression levels a block that the fast mode cannot shrink
// at all is stored raw without the (slow) high-compression search.
#pragma once

#include <lz4frame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compression/buffer.h"
#include "compression/io.h"
#include "util/error.h"
#include "util/io.h"

namespace compression {

inline constexpr int kLz4Fast = 0;
inline constexpr int kLz4Level1 = 512;  // the chunk stream's default
inline constexpr int kLz4Level9 = 131072;

// liblz4 compression level for a level code; "lz4: invalid compression level" for anything else.
util::Result<int> Lz4LibLevel(int code);
// The frame descriptor's block size id for 64 KiB, 256 KiB, 1 MiB or 4 MiB;
// "lz4: invalid block size" for anything else.
util::Result<LZ4F_blockSizeID_t> Lz4BlockSizeId(int block_size);

// XXH32 with seed 0, the frame format's checksum, over bytes given in pieces.
class Xxh32Stream {
 public:
  Xxh32Stream() { Reset(); }
  void Reset();
  void Update(const void* p, std::size_t n);
  std::uint32_t Digest() const;

  struct State {
    std::uint32_t v[4];
    std::uint64_t total;
    unsigned char mem[16];
    std::size_t memsize;
  };

 private:
  State s_{};
};

// liblz4's frame decoder, with each frame's content checksum checked by Xxh32Stream: the XXH32 that
// liblz4 is commonly built with runs several times slower, and decoding costs less than checking.
// Frames with block checksums are checked by liblz4 whole.
class FrameDecoder {
 public:
  enum class Checks { kVerify, kSkip };
  explicit FrameDecoder(Checks checks = Checks::kVerify);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Forgets any frame in progress.
  void Reset();
  // One step of LZ4F_decompress: takes up to *in bytes of src, writes up to *out bytes to dst and
  // sets both to what it did. The hint: 0 when a frame has just ended, else the input it expects.
  util::Result<std::size_t> Decode(char* dst, std::size_t* out, const char* src, std::size_t* in);

 private:
  LZ4F_dctx* dctx_ = nullptr;
  Checks checks_;
  unsigned char head_[5] = {};  // the current frame's magic number and flags, as far as taken
  std::size_t head_len_ = 0;
  unsigned char tail_[4] = {};  // the last four bytes taken
  bool decided_ = false;        // whether own_ is known for the current frame
  bool own_ = false;            // the content checksum is checked here
  Xxh32Stream xxh_;
};

// The most a frame of n bytes in blocks of block_size (own-block writers) needs beyond n.
constexpr std::size_t Lz4FrameRoom(std::size_t n, std::size_t block_size) {
  return 7 + 8 + 4 * ((n + block_size - 1) / block_size);
}

struct Lz4Options {
  int level = kLz4Fast;
  int block_size = 4 << 20;
  // Blocks compressed at once; 0 or less means one per hardware thread.
  int concurrency = 1;
  // Every write goes out at once as blocks of at most block_size, the last one short, instead of
  // being gathered into whole blocks: a writer fed whole files or large pieces then holds no
  // block's worth of them. The frame is as valid; its blocks follow the writes.
  bool eager = false;
};

// Writes one LZ4 frame (content checksum on) to dst; Close ends the frame and leaves dst open.
class Lz4Writer final : public WriteCloser {
 public:
  static util::Result<std::unique_ptr<Lz4Writer>> New(Writer* dst, const Lz4Options& opts);
  ~Lz4Writer() override;

  util::Status Write(const char* p, std::size_t n) override;
  util::Status Close() override;
  // Drops any frame in progress and starts a new one on dst with the same options.
  void Reset(Writer* dst);

  // data as one whole frame in a string of exactly its size, made for chunks: above concurrency 1
  // the blocks, the checksum and the copies into the result all run in parallel. Drops any frame
  // in progress; the writer must then be Reset before it writes to a destination again.
  util::Result<std::string> Frame(std::string_view data);
  // Frame's bytes written over data itself, one batch of blocks after the other: no second buffer
  // of the chunk's size. data grows by at most Lz4FrameRoom bytes; with that much spare capacity
  // it is not moved. At concurrency 1 (liblz4's frame compressor) it is Frame's result moved in.
  util::Status FrameInPlace(std::string& data);

 private:
  Lz4Writer() = default;
  util::Status begin();
  util::Status writeSequential(const char* p, std::size_t n);
  void growOut(std::size_t cap);
  util::Status compressBlocks(const char* p, std::size_t n);
  util::Status flushPending();

  Writer* dst_ = nullptr;
  int lib_level_ = 0;
  int block_size_ = 0;
  LZ4F_blockSizeID_t block_id_{};
  int concurrency_ = 1;
  bool eager_ = false;
  bool started_ = false;
  bool closed_ = false;

  // concurrency 1: liblz4's frame compressor
  LZ4F_cctx* cctx_ = nullptr;
  LZ4F_preferences_t prefs_{};
  // Megabytes, and writers are made per small file: left uninitialised, without huge pages.
  std::unique_ptr<char[]> out_;
  std::size_t out_cap_ = 0;

  // concurrency above 1: batches of whole blocks
  Xxh32Stream xxh_;
  std::string pending_;
  struct WorkerState {
    std::unique_ptr<char[]> fast, hc;
  };
  std::vector<WorkerState> states_;  // compression states of each worker, kept across batches
  void ensureStates(int workers, bool hc);
  LargeBuffer slots_;  // one output slot per block of a batch
  std::vector<std::size_t> sizes_;
  BufferWriter frame_;  // Frame's output with concurrency 1
};

// Reads the content of one or more concatenated LZ4 frames from src.
class Lz4Reader final : public util::Reader {
 public:
  static util::Result<std::unique_ptr<Lz4Reader>> New(util::Reader* src);
  ~Lz4Reader() override;
  // Starts over on another source, keeping the buffers.
  void Reset(util::Reader* src);
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  Lz4Reader() = default;
  static constexpr std::size_t kReadSize = 256 << 10;
  util::Reader* src_ = nullptr;
  FrameDecoder dec_;
  std::unique_ptr<char[]> in_;  // uninitialised: a reader is made per restored block
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool src_done_ = false;
  bool in_frame_ = false;  // a frame has started and not ended
};

// XXH32 with seed 0, the frame format's checksum; exposed for tests.
std::uint32_t Xxh32(const void* p, std::size_t n);

}  // namespace compression
