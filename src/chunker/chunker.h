// The chunk stream: a byte stream (big file, disk image, raw volume) cut into content-defined
// chunks with their SHA-1 digests, optionally with their bytes as LZ4 frames, delivered on a channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunker/rabin/chunker.h"
#include "compression/lz4.h"
#include "util/byte_budget.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/io.h"

namespace chunker {

// The polynomial of every chunk the system cuts; the server deduplicates on chunks cut with it.
inline constexpr rabin::Pol kPolynomial{0x3DF305DFB2A805};

// Chunk sizes of files.
inline constexpr std::uint64_t kFileMinSize = 3495253;  // a third of the average, rounded down
inline constexpr std::uint64_t kFileAvgSize = 10485760;
inline constexpr std::uint64_t kFileMaxSize = 15728640;

struct Chunk {
  std::int64_t Start = 0;  // offset of the first byte in the uncompressed stream
  std::int64_t End = 0;    // offset just past the last byte
  std::string Sha;         // SHA-1 of the chunk's bytes, lower-case hex
  // Not serialised:
  std::string FullSha;        // SHA-1 of the stream from its start to End, lower-case hex
  std::string Bytes;          // payload when requested: the LZ4 frame with compression on, else raw
  std::int64_t FullSize = 0;  // not filled by the chunk stream
  bool IsL4z = false;         // Bytes holds an LZ4 frame

  // True when the chunk's length has an entry in the zero-block table equal to Sha.
  bool IsZeroes() const;
  // {"start":…,"end":…,"sha":…}, members in that order and no other.
  std::string ToJson() const;
};

// Members start, end and sha (in this order with ordered_json).
template <typename BasicJson>
void to_json(BasicJson& j, const Chunk& c) {
  j = BasicJson::object();
  j["start"] = c.Start;
  j["end"] = c.End;
  j["sha"] = c.Sha;
}
template <typename BasicJson>
void from_json(const BasicJson& j, Chunk& c) {
  j.at("start").get_to(c.Start);
  j.at("end").get_to(c.End);
  j.at("sha").get_to(c.Sha);
}

// Produces the chunks of one stream. Created by NewRabinMinMax, drained by one ChunkChannel run.
class Rabin {
 public:
  Rabin(Rabin&&) noexcept = default;
  Rabin& operator=(Rabin&&) noexcept = default;

  void WithData(bool on = true) { with_data_ = on; }
  void WithLz4(bool on = true) { with_lz4_ = on; }
  // Payload bytes on their way to the reader of the channel count against budget (not owned): a
  // chunk waits to be sent until its bytes fit; the reader releases them.
  void WithBudget(util::ByteBudget* budget) { budget_ = budget; }
  // n <= 0: fast mode; 1..8: high-compression level n (512 << (n - 1)); 9 and above: 131072.
  void SetLz4Level(int n);
  // Blocks of one chunk compressed at once (on that many threads).
  void SetLz4Concurrency(int n) {
    lz4_concurrency_ = n;
    compressor_.reset();
  }
  // Starts over on a new stream.
  void ResetReader(util::Reader* rd) { r_.Reset(rd); }

  int lz4_level() const { return lz4_level_; }
  // The cutting engine, for tests and benchmarks.
  rabin::Chunker& engine() { return r_; }

  // One chunk of the engine: raw bytes, chunk digest and stream digest (Data, Digest, FullDigest);
  // nullopt at the end of the stream.
  util::Result<std::optional<rabin::Chunk>> NextBytes();

  // Sends every chunk of the stream on ch, then closes ch, on every way out. Returns the first read
  // or compression error; chunks sent before it stay valid. The reader of ch must drain it until it
  // is closed. With payloads, the next chunk is cut while the previous one is compressed and sent.
  util::Status ChunkChannel(util::Chan<Chunk>& ch);

  // raw as one LZ4 frame with the stream's level, block size (1 MiB) and concurrency.
  util::Result<std::string> compressChunk(std::string_view raw);

 private:
  friend Rabin NewRabinMinMax(util::Reader* rd, std::uint64_t min_size, std::uint64_t avg_size,
                              std::uint64_t max_size);
  explicit Rabin(rabin::Chunker r) : r_(std::move(r)) {}
  Chunk build(rabin::Chunk&& raw, std::int64_t& offset) const;
  util::Status chunkChannelPiped(util::Chan<Chunk>& ch);

  rabin::Chunker r_;
  bool with_data_ = false;
  bool with_lz4_ = false;
  util::ByteBudget* budget_ = nullptr;
  int lz4_level_ = compression::kLz4Level1;
  int lz4_concurrency_ = 4;
  int lz4_block_size_ = 1 << 20;
  // One frame writer kept across chunks: a fresh one would allocate its states and scratch again
  // for every chunk.
  std::unique_ptr<compression::Lz4Writer> compressor_;
};

// A chunk stream over rd (not owned; it must outlive the stream) with the system polynomial and
// two fresh SHA-1 states. Files use kFileMinSize, kFileAvgSize and kFileMaxSize; the chunkdisk
// command uses average A, minimum A / 3 and maximum A + A / 2.
Rabin NewRabinMinMax(util::Reader* rd, std::uint64_t min_size, std::uint64_t avg_size,
                     std::uint64_t max_size);

// Every chunk of r's stream in order, the whole stream held in memory (tools and tests); the first
// read or compression error otherwise.
util::Result<std::vector<Chunk>> CollectChunks(Rabin& r);

}  // namespace chunker
