/*
 * Tests chunking from reader to finished chunk: cutting a stream, hashing it, compressing it if
 * asked and passing the chunks through a channel. ChunkAll runs the producer on its own thread and
 * gathers chunks until the channel closes, and CheckStream then compares offsets and digests with
 * the source data. Options such as WithData and WithLz4 are set on the Rabin object before the run
 * starts. The input comes from memory as random, text-like or zero bytes.
 */
#include "chunker/chunker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "chunker/sha1.h"
#include "chunker/zero.h"
#include "compression/lz4.h"
#include "reference_chunker.h"
#include "support/test_support.h"
#include "test_streams.h"

namespace {

using chunker::Chunk;
using chunktest::MemReader;

struct Run {
  std::vector<Chunk> chunks;
  // Written by the producer thread, so it may be read only after the join.
  util::Status status;
};

// Runs ChunkChannel on its own task, as the big-file sender does, and drains the channel.
Run ChunkAll(chunker::Rabin& r, std::size_t capacity = 4) {
  // The channel is bounded: a full one makes the producer wait, so sending and receiving must run
  // side by side.
  util::Chan<Chunk> ch(capacity);
  Run run;
  std::jthread producer([&] { run.status = r.ChunkChannel(ch); });
  while (auto c = ch.recv()) run.chunks.push_back(std::move(*c));
  // The loop ends when the channel is closed and empty, but the status is stored only once
  // ChunkChannel has returned, which can be later. Joining first makes sure that it is set.
  producer.join();
  return run;
}

chunker::Rabin FileStream(util::Reader* rd) {
  return chunker::NewRabinMinMax(rd, chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
}

std::string Lz4Decode(const std::string& frame) {
  compression::StringReader src(frame);
  auto rd = compression::Lz4Reader::New(&src);
  EXPECT_TRUE(rd.has_value());
  std::string out;
  compression::StringWriter sink(&out);
  auto st = compression::Copy(sink, **rd);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// Stream invariants: contiguous offsets from 0 to the stream's length, Sha of each chunk's bytes,
// FullSha of the prefix up to each chunk's end.
void CheckStream(const std::vector<Chunk>& chunks, std::string_view data) {
  // The offset at which the next chunk must start. Comparing it with each Start rules out both
  // gaps and overlaps.
  std::int64_t at = 0;
  auto prefix = chunker::NewSha1();
  for (const auto& c : chunks) {
    EXPECT_EQ(c.Start, at);
    EXPECT_GT(c.End, c.Start);
    const auto bytes = data.substr(c.Start, c.End - c.Start);
    EXPECT_EQ(c.Sha, reference::Sha1Hex(bytes));
    // The running hash is never restarted, so after each chunk its sum covers everything from
    // offset 0 to c.End.
    prefix->Write(bytes.data(), bytes.size());
    EXPECT_EQ(c.FullSha, chunker::Hex(prefix->Sum()));
    EXPECT_EQ(c.FullSize, 0);
    at = c.End;
  }
  EXPECT_EQ(at, static_cast<std::int64_t>(data.size()));
  if (!chunks.empty()) {
    EXPECT_EQ(chunks.back().FullSha, reference::Sha1Hex(data));
  }
}

TEST(ZeroBlocks, TableHoldsTheDigestsOfZeroBlocks) {
  const auto& t = chunker::ZeroBlockShas();
  ASSERT_EQ(t.size(), 5u);
  for (std::int64_t len : {3495253, 1048576, 2097152, 4194304, 8388608}) {
    ASSERT_TRUE(t.contains(len)) << len;
    EXPECT_EQ(t.at(len), reference::Sha1Hex(std::string(len, '\0'))) << len;
  }
  // A fixed digest also catches a mistake that the table and the reference hash might share.
  EXPECT_EQ(t.at(1048576), "3b71f43ff30f4b15b5cd85dd9e95ebc7e84eb5a3");
}

TEST(ChunkStream, ZeroFileIsCutIntoZeroBlocks) {
  struct Case {
    // For the second case, 20 << 20 is 20971520 bytes; six blocks of 3495253 make 20971518, which
    // leaves a final chunk of 2.
    std::size_t size;
    std::vector<std::int64_t> lengths;
    std::vector<bool> zeroes;
  } cases[] = {
      {3 * 3495253, {3495253, 3495253, 3495253}, {true, true, true}},
      // 20 MiB: the last two bytes have no table entry, so they are not reported as zeros.
      {20 << 20,
       {3495253, 3495253, 3495253, 3495253, 3495253, 3495253, 2},
       {true, true, true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    const std::string zeros(c.size, '\0');
    MemReader rd(zeros);
    auto r = FileStream(&rd);
    auto run = ChunkAll(r);
    ASSERT_TRUE(run.status.has_value()) << run.status.error().message();
    ASSERT_EQ(run.chunks.size(), c.lengths.size()) << c.size;
    for (std::size_t i = 0; i < run.chunks.size(); ++i) {
      EXPECT_EQ(run.chunks[i].End - run.chunks[i].Start, c.lengths[i]);
      EXPECT_EQ(run.chunks[i].IsZeroes(), c.zeroes[i]) << i;
      // WithData was not called, so the chunks carry offsets and digests but no payload.
      EXPECT_TRUE(run.chunks[i].Bytes.empty());
    }
    CheckStream(run.chunks, zeros);
  }
}

// IsZeroes decides from the length and Sha, without needing Bytes. Both halves use the same
// length, 1048676 - 100 = 1048576, so the digest alone makes the difference.
TEST(ChunkStream, NonZeroChunkOfATableLengthIsNotZeroes) {
  Chunk c;
  c.Start = 100;
  c.End = 100 + 1048576;
  c.Sha = reference::Sha1Hex(std::string(1048575, '\0') + "\x01");
  EXPECT_FALSE(c.IsZeroes());
  c.Sha = "3b71f43ff30f4b15b5cd85dd9e95ebc7e84eb5a3";
  EXPECT_TRUE(c.IsZeroes());
}

TEST(ChunkStream, EmptyStreamClosesTheChannelWithoutAChunk) {
  MemReader rd("");
  auto r = FileStream(&rd);
  // Even with compression on, an empty stream must not yield a frame without content. That
  // ChunkAll returns at all shows the channel was closed, since its loop would otherwise wait
  // forever.
  r.WithData();
  r.WithLz4();
  auto run = ChunkAll(r);
  EXPECT_TRUE(run.status.has_value());
  EXPECT_TRUE(run.chunks.empty());
}

TEST(ChunkStream, DigestsAndOffsets) {
  const std::string data = chunktest::RandomBytes(24 << 20, 41) + chunktest::TextLike(9 << 20, 42);
  MemReader rd(data);
  auto r = FileStream(&rd);
  r.WithData();
  auto run = ChunkAll(r);
  ASSERT_TRUE(run.status.has_value());
  // Several chunks are required, so that the offsets and running digests are tested across cuts.
  ASSERT_GE(run.chunks.size(), 3u);
  CheckStream(run.chunks, data);
  for (const auto& c : run.chunks) {
    EXPECT_FALSE(c.IsL4z);
    EXPECT_EQ(c.Bytes, data.substr(c.Start, c.End - c.Start));
  }
}

// Compressed payloads are LZ4 frames of exactly the chunk's bytes, and the same frames whether the
// blocks are compressed one after the other (one kept writer) or at once.
TEST(ChunkStream, CompressedChunksAreLz4Frames) {
  // The mix covers text that shrinks, zeros that shrink far more and random bytes that hardly
  // shrink at all.
  const std::string data =
      chunktest::TextLike(5 << 20, 51) + std::string(3 << 20, '\0') + chunktest::RandomBytes(3 << 20, 52);
  struct Case {
    int level, concurrency;
  } cases[] = {{0, 1}, {0, 4}, {1, 1}, {1, 4}};
  // Indexed by level. The first run at a level stores its frames, and the run with the other
  // concurrency must match them byte for byte.
  std::vector<std::vector<std::string>> frames_by_level(2);
  for (const auto& c : cases) {
    MemReader rd(data);
    auto r = chunker::NewRabinMinMax(&rd, 1 << 20, 2 << 20, 3 << 20);
    r.WithData();
    r.WithLz4();
    r.SetLz4Level(c.level);
    r.SetLz4Concurrency(c.concurrency);
    auto run = ChunkAll(r);
    ASSERT_TRUE(run.status.has_value()) << run.status.error().message();
    ASSERT_GE(run.chunks.size(), 4u);
    // Offsets and digests describe the raw bytes and not the frame, so the same check serves
    // compressed chunks.
    CheckStream(run.chunks, data);
    std::vector<std::string> frames;
    for (const auto& ch : run.chunks) {
      EXPECT_TRUE(ch.IsL4z);
      const std::string raw = Lz4Decode(ch.Bytes);
      EXPECT_EQ(raw.size(), static_cast<std::size_t>(ch.End - ch.Start));
      EXPECT_EQ(reference::Sha1Hex(raw), ch.Sha);
      frames.push_back(ch.Bytes);
    }
    auto& seen = frames_by_level[c.level];
    if (seen.empty()) {
      seen = frames;
    } else {
      EXPECT_EQ(frames, seen) << "level " << c.level << " concurrency " << c.concurrency;
    }
  }
  // If both levels gave equal frames, the level setting would have no visible effect.
  EXPECT_NE(frames_by_level[0], frames_by_level[1]);
}

TEST(ChunkStream, FrameDecodesWithTheLz4Tool) {
  const std::string data = chunktest::TextLike(3 << 20, 61);
  MemReader rd(data);
  auto r = chunker::NewRabinMinMax(&rd, 1 << 20, 2 << 20, 3 << 20);
  r.WithData();
  r.WithLz4();
  auto run = ChunkAll(r);
  ASSERT_TRUE(run.status.has_value());
  ASSERT_FALSE(run.chunks.empty());
  const Chunk& c = run.chunks.front();
  EXPECT_LT(c.Bytes.size(), static_cast<std::size_t>(c.End - c.Start));
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "chunk.lz4", c.Bytes);
  testsupport::ProcOptions opts;
  opts.args = {"-d", "-f", (dir / "chunk.lz4").string(), (dir / "chunk").string()};
  // Decoding with a separate program shows that the frames follow the common LZ4 format and aren't
  // just readable by Lz4Reader. It needs the lz4 tool at this path.
  auto res = testsupport::RunProcess("/usr/bin/lz4", opts);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // The first chunk starts at 0, so its End is also its length.
  EXPECT_EQ(testsupport::ReadFile(dir / "chunk"), data.substr(0, c.End));
}

TEST(ChunkStream, ReadErrorEndsTheStream) {
  const std::string data = chunktest::RandomBytes(12 << 20, 71);
  for (bool compress : {false, true}) {
    // The reader is set to fail at 9 MiB of 12. Chunks are at most 3 MiB, so some must have been
    // cut by then.
    MemReader rd(data, SIZE_MAX, 9 << 20, "i/o error");
    auto r = chunker::NewRabinMinMax(&rd, 1 << 20, 2 << 20, 3 << 20);
    r.WithData(compress);
    r.WithLz4(compress);
    auto run = ChunkAll(r);
    ASSERT_FALSE(run.status.has_value());
    EXPECT_EQ(run.status.error().message(), "i/o error");
    ASSERT_FALSE(run.chunks.empty());
    std::int64_t at = 0;
    for (const auto& c : run.chunks) {
      EXPECT_EQ(c.Start, at);
      at = c.End;
      EXPECT_EQ(c.Sha, reference::Sha1Hex(data.substr(c.Start, c.End - c.Start)));
    }
    // Bytes read after the last cut may never become a chunk, so the total can fall short of 9 MiB
    // but can't exceed it.
    EXPECT_LE(at, 9 << 20);
  }
}

TEST(ChunkStream, ReaderClosingTheChannelStopsTheProducer) {
  const std::string data = chunktest::RandomBytes(8 << 20, 81);
  MemReader rd(data);
  // Chunks of at most 256 KiB turn 8 MiB into at least 32, far more than a channel of capacity 1
  // can hold, so the producer can't have finished when the channel is closed.
  auto r = chunker::NewRabinMinMax(&rd, 64 << 10, 128 << 10, 256 << 10);
  r.WithData();
  r.WithLz4();
  util::Chan<Chunk> ch(1);
  util::Status st;
  std::jthread producer([&] { st = r.ChunkChannel(ch); });
  ASSERT_TRUE(ch.recv().has_value());
  ch.close();
  producer.join();  // returns instead of blocking on a channel nobody reads
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "chunk channel closed by its reader");
}

TEST(ChunkStream, NextBytesGivesRawBytesAndBothDigests) {
  const std::string data = chunktest::RandomBytes(5 << 20, 91) + chunktest::TextLike(1 << 20, 92);
  MemReader rd(data);
  auto r = chunker::NewRabinMinMax(&rd, 1 << 20, 2 << 20, 3 << 20);
  std::string joined;
  std::string last_full;
  // The bound keeps a missing end of stream from hanging the test. With a minimum of 1 MiB, 6 MiB
  // give at most six chunks.
  for (int i = 0; i < 100; ++i) {
    auto next = r.NextBytes();
    ASSERT_TRUE(next.has_value());
    // A result holding an empty value marks the end of the stream; an error would have failed the
    // check above.
    if (!*next) break;
    EXPECT_EQ(chunker::Hex((*next)->Digest), reference::Sha1Hex((*next)->Data));
    joined += (*next)->Data;
    last_full = chunker::Hex((*next)->FullDigest);
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(last_full, reference::Sha1Hex(data));
}

TEST(ChunkStream, Lz4LevelOption) {
  MemReader rd("");
  auto r = FileStream(&rd);
  EXPECT_EQ(r.lz4_level(), 512);  // the default
  // Pairs of a requested level and the resulting code. Levels are held to the range 0 to 9, so -3
  // acts as 0 and 40 as 9. From 1 up the code is 512 doubled n - 1 times: level 8 gives 512 * 128
  // = 65536.
  const std::pair<int, int> cases[] = {{-3, 0},    {0, 0},      {1, 512},    {2, 1024},
                                       {8, 65536}, {9, 131072}, {40, 131072}};
  for (auto [n, code] : cases) {
    r.SetLz4Level(n);
    EXPECT_EQ(r.lz4_level(), code) << n;
    EXPECT_TRUE(compression::Lz4LibLevel(code).has_value()) << code;
  }
}

TEST(ChunkJson, ExactlyStartEndSha) {
  Chunk c;
  c.Start = 3495253;
  c.End = 6990506;
  c.Sha = "0123456789abcdef0123456789abcdef01234567";
  // This and the next three fields must stay out of the JSON, so they get values that would show
  // up if written.
  c.FullSha = "ffff";
  c.Bytes = "payload";
  c.FullSize = 77;
  c.IsL4z = true;
  EXPECT_EQ(c.ToJson(),
            R"({"start":3495253,"end":6990506,"sha":"0123456789abcdef0123456789abcdef01234567"})");
  // ordered_json keeps the order in which keys were added. Plain nlohmann::json sorts them, which
  // would put end first and break the comparison.
  nlohmann::ordered_json list = std::vector<Chunk>{c, c};
  EXPECT_EQ(list.dump(), "[" + c.ToJson() + "," + c.ToJson() + "]");
  const Chunk back = nlohmann::json::parse(c.ToJson()).get<Chunk>();
  EXPECT_EQ(back.Start, c.Start);
  EXPECT_EQ(back.End, c.End);
  EXPECT_EQ(back.Sha, c.Sha);
}

}  // namespace
