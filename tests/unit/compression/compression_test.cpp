/*
 * Checks the LZ4 and gzip writers and readers, the streams chosen by a numeric code and the
 * converter between formats. Two repeatable generators supply the input: one gives bytes that do
 * not compress, the other text that does, so raw and compressed blocks both occur. Data goes
 * through a writer into a string and back through the command-line tool as well as the library's
 * reader, so a mistake shared by writer and reader still shows. Parallel LZ4 frames are compared
 * byte for byte with sequential ones. Damage tests flip or cut bytes at known distances from the
 * end and check the error.
 */
#include "compression/compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compression/gzip.h"
#include "compression/lz4.h"
#include "support/test_support.h"

namespace {

using compression::StringReader;
using compression::StringWriter;

// The same n and seed give the same bytes on every run, so a failure repeats. The bytes have no
// pattern that LZ4 or gzip could use, which is how tests reach the path for blocks stored raw.
std::string Random(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top byte of the state: the low bits of a generator modulo 2^64 repeat after short
    // periods, and a short period would make the data compressible.
    s[i] = static_cast<char>(seed >> 56);
  }
  return s;
}

// Compressible text, built from whole words and then cut to exactly n bytes. The index (i * 7 + i
// / 5) % 8 picks words 0, 7, 6, 5, 4 and, at i = 5, word 4 again (36 % 8), so the order shifts
// instead of repeating every eight words.
std::string Text(std::size_t n) {
  static const char* kWords[] = {"restore ", "chunk ", "the ", "backup\n", "of ", "server ", "volume ", "a "};
  std::string s;
  for (std::uint64_t i = 0; s.size() < n; ++i) s += kWords[(i * 7 + i / 5) % 8];
  s.resize(n);
  return s;
}

// Compresses data in writes of at most `piece` bytes; the default sends it in one write. Empty
// data causes no Write at all, so the frame then comes from Close alone.
std::string Lz4Frame(const std::string& data, compression::Lz4Options opts, std::size_t piece = SIZE_MAX) {
  std::string out;
  StringWriter sink(&out);
  auto w = compression::Lz4Writer::New(&sink, opts);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  // The step is the smaller of the piece and what is left, so `at` lands exactly on the end.
  // Adding a piece of SIZE_MAX directly would wrap around.
  for (std::size_t at = 0; at < data.size(); at += std::min(piece, data.size() - at)) {
    EXPECT_TRUE((*w)->Write(data.data() + at, std::min(piece, data.size() - at)).has_value());
  }
  EXPECT_TRUE((*w)->Close().has_value());
  return out;
}

// Unlike the LZ4 helper this calls Write for empty data too, with length 0. Blocks are 64 KiB, so
// longer inputs give several workers something to share.
std::string Gzip(const std::string& data, int workers) {
  std::string out;
  StringWriter sink(&out);
  auto w = compression::GzipWriter::New(&sink, {.level = 1, .workers = workers, .block_size = 64 << 10});
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->Write(data.data(), data.size()).has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  return out;
}

// Everything a reader gives, or its error.
util::Result<std::string> ReadAll(util::Reader& r) {
  // Bytes already copied are dropped when the reader fails: the caller gets the whole content or
  // the error.
  std::string out;
  StringWriter sink(&out);
  if (auto st = compression::Copy(sink, r); !st) return util::Fail(st.error());
  return out;
}

// Errors from making the reader and from reading come back the same way, so callers need not know
// at which stage bad input was noticed. `src` outlives the reader, which is declared after it.
util::Result<std::string> Lz4Decode(const std::string& frame) {
  StringReader src(frame);
  auto r = compression::Lz4Reader::New(&src);
  if (!r) return util::Fail(r.error());
  return ReadAll(**r);
}

// The gzip counterpart, with the same two places where an error can arise.
util::Result<std::string> GzipDecode(const std::string& stream) {
  StringReader src(stream);
  auto r = compression::GzipReader::New(&src);
  if (!r) return util::Fail(r.error());
  return ReadAll(**r);
}

// Decodes with the command-line tool ("lz4" or "gzip").
std::string ToolDecode(const std::string& tool, const std::string& encoded) {
  testsupport::TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  testsupport::WriteFile(in, encoded);
  testsupport::ProcOptions opts;
  // lz4 is given an output file, with -f to overwrite it; gzip -c writes to standard output, so
  // its input needs no .gz ending. The result is fetched from the matching place below.
  opts.args = tool == "lz4" ? std::vector<std::string>{"-d", "-f", in, out}
                            : std::vector<std::string>{"-d", "-c", in};
  auto res = testsupport::RunProcess("/usr/bin/" + tool, opts);
  // gzip exits with 2 for a mere warning, such as trailing garbage, so asking for 0 rejects those
  // streams too.
  EXPECT_EQ(res.exit_code, 0) << tool << ": " << res.err;
  return tool == "lz4" ? testsupport::ReadFile(out) : res.out;
}

// ---- LZ4 ----

TEST(Lz4, LevelCodesAndBlockSizes) {
  std::string out;
  StringWriter sink(&out);
  // Accepted codes are 0 and the powers of two from 512 to 131072. The rejected list below has the
  // neighbours 511 and 513, 768 between two codes, and 256 and 262144 one doubling outside the
  // range; plain levels such as 1, 3 or 9 are no codes either.
  for (int code : {0, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072}) {
    EXPECT_TRUE(compression::Lz4Writer::New(&sink, {.level = code}).has_value()) << code;
  }
  for (int code : {-1, 1, 3, 9, 256, 511, 513, 768, 262144}) {
    auto w = compression::Lz4Writer::New(&sink, {.level = code});
    ASSERT_FALSE(w.has_value()) << code;
    EXPECT_EQ(w.error().message(), "lz4: invalid compression level");
  }
  // The frame format knows four block sizes, each four times the one before. 128 KiB and 2 MiB are
  // powers of two as well, but lie between them and must fail.
  for (int size : {64 << 10, 256 << 10, 1 << 20, 4 << 20}) {
    EXPECT_TRUE(compression::Lz4Writer::New(&sink, {.block_size = size}).has_value()) << size;
  }
  for (int size : {0, 1, (64 << 10) - 1, 128 << 10, 2 << 20, 8 << 20}) {
    auto w = compression::Lz4Writer::New(&sink, {.block_size = size});
    ASSERT_FALSE(w.has_value()) << size;
    EXPECT_EQ(w.error().message(), "lz4: invalid block size");
  }
}

TEST(Lz4, FramesDecodeWithTheLz4Tool) {
  // The cases mix levels, block sizes and concurrency with text, random bytes and both in one
  // frame, so compressed and raw blocks can follow each other. The last has no data, leaving a
  // frame without blocks.
  const struct Case {
    compression::Lz4Options opts;
    std::string data;
  } cases[] = {
      {{.level = 0, .block_size = 64 << 10, .concurrency = 1}, Text(300000)},
      {{.level = 512, .block_size = 64 << 10, .concurrency = 4}, Text(300000) + Random(70000, 1)},
      {{.level = 4096, .block_size = 256 << 10, .concurrency = 2}, Random(600000, 2) + Text(100)},
      {{.level = 131072, .block_size = 64 << 10, .concurrency = 3}, Text(100000)},
      {{.level = 0, .block_size = 4 << 20, .concurrency = 2}, ""},
  };
  for (const auto& c : cases) {
    const std::string frame = Lz4Frame(c.data, c.opts);
    // The tool judges the frame independently; if this passes and the next check fails, the fault
    // lies in our reader.
    EXPECT_EQ(ToolDecode("lz4", frame), c.data) << c.opts.level << " " << c.opts.concurrency;
    auto ours = Lz4Decode(frame);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    EXPECT_EQ(*ours, c.data);
  }
}

// Lengths of the data blocks of a frame with a 7-byte header (no content size, no dictionary).
std::vector<std::size_t> BlockLengths(const std::string& frame) {
  std::vector<std::size_t> out;
  // The header is 4 bytes of magic number, then one byte each for flags, block size and header
  // checksum.
  std::size_t at = 7;
  for (int i = 0; i < 100000 && at + 4 <= frame.size(); ++i) {
    // Copied with memcpy because the word can start at any offset. The format stores it
    // little-endian, which the host's order must match.
    std::uint32_t word;
    std::memcpy(&word, frame.data() + at, 4);
    if (word == 0) break;  // end mark
    // The top bit marks a block stored raw and is not part of the length: 0x80010000 is a raw
    // block of 65536 bytes. The next word follows the data directly, which holds only for frames
    // without block checksums.
    const std::size_t len = word & 0x7FFFFFFFu;
    out.push_back(len);
    at += 4 + len;
  }
  return out;
}

// An eager writer sends each write out as blocks of its own (several when a write is longer than
// a block): what it holds never exceeds one write, and the frame still decodes, by the tool too.
TEST(Lz4, EagerWriterSendsEachWriteAsItsOwnBlocks) {
  // The segments have the lengths listed in `pieces`, in the same order, so each write carries one
  // kind of data. Change both together.
  const std::string data = Random(1, 3) + Text(100) + Random(70000, 4) + Text(300000) + Random(5, 5);
  const std::vector<std::size_t> pieces = {1, 100, 70000, 300000, 5};
  // Concurrency 1 and 2 take different paths through the writer, and both must split the data in
  // the same way.
  for (int concurrency : {1, 2}) {
    std::string frame;
    StringWriter sink(&frame);
    auto w = compression::Lz4Writer::New(&sink,
                                         {.block_size = 64 << 10, .concurrency = concurrency, .eager = true});
    ASSERT_TRUE(w);
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      ASSERT_TRUE((*w)->Write(data.data() + at, n));
      at += n;
    }
    ASSERT_TRUE((*w)->Close());
    // 1, 100, 65536 + 4464, 4 × 65536 + 37856 and 5 bytes: ten blocks.
    EXPECT_EQ(BlockLengths(frame).size(), 10u) << concurrency;
    EXPECT_EQ(ToolDecode("lz4", frame), data) << concurrency;
    auto ours = Lz4Decode(frame);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    EXPECT_EQ(*ours, data);
  }
  // Gathered into whole blocks, the same bytes make six.
  EXPECT_EQ(BlockLengths(Lz4Frame(data, {.block_size = 64 << 10, .concurrency = 2}, 100)).size(), 6u);
}

// Blocks compressed in parallel and assembled here give the very bytes of liblz4's frame writer,
// whatever the sizes of the writes (random blocks are stored raw by both).
TEST(Lz4, ParallelFramesEqualTheFrameWriters) {
  const std::size_t block = 64 << 10;
  // The sizes sit around the block border: one byte less, exactly one block, one byte more, and
  // three and a half blocks. The very short inputs give blocks too small to compress.
  const std::vector<std::string> inputs = {"", "a", "ab", Text(100), Random(block - 1, 3), Text(block),
                                           Random(block + 1, 4),
                                           Text(2 * block) + Random(block + block / 2, 5),
                                           // Batches that grow as they are stored raw, over the
                                           // first bytes of the next batch, compressible or not.
                                           Random(7 * block + 3, 6), Random(3 * block, 7) + Text(2 * block)};
  for (int level : {0, 512, 8192}) {
    for (const auto& data : inputs) {
      // The reference is a concurrency 1 writer given all the data in one write. The variants
      // below must match it byte for byte.
      const std::string want = Lz4Frame(data, {.level = level, .block_size = int(block), .concurrency = 1});
      for (int concurrency : {1, 2, 3}) {
        // Whole frames in one call, by a writer that wrote another frame before.
        auto w = compression::Lz4Writer::New(
            nullptr, {.level = level, .block_size = int(block), .concurrency = concurrency});
        ASSERT_TRUE(w.has_value());
        // Round 0 writes an unrelated 3000-byte frame and is checked just for success; round 1
        // then shows that nothing of it remains in the writer.
        for (int round = 0; round < 2; ++round) {
          auto frame = (*w)->Frame(round == 0 ? Text(3000) : data);
          ASSERT_TRUE(frame.has_value());
          if (round == 1) {
            EXPECT_EQ(*frame, want) << "Frame: level " << level << " size " << data.size();
          }
        }
        // The same frame written over the data, which above concurrency 1 moves only to give a small
        // frame back its room.
        std::string in_place;
        // A raw frame is longer than its data. The 7 * 65536 + 3 random bytes fill 8 blocks and
        // gain 7 header bytes, 8 length words of 4 bytes, a 4-byte end mark and a 4-byte checksum:
        // 47 bytes. Reserving that room first lets the string grow without a new allocation.
        in_place.reserve(data.size() + compression::Lz4FrameRoom(data.size(), block));
        in_place = data;
        // Taken after the assignment, since the comparison below is about whether FrameInPlace
        // itself moves the buffer.
        const char* at = in_place.data();
        ASSERT_TRUE((*w)->FrameInPlace(in_place).has_value());
        EXPECT_EQ(in_place, want) << "FrameInPlace: level " << level << " size " << data.size()
                                  << " concurrency " << concurrency;
        // Frames of at most half the data may be moved to release memory, and inputs of up to 100
        // bytes are left out, so the address is compared only where it has to stay.
        if (concurrency > 1 && want.size() > data.size() / 2 && data.size() > 100) {
          EXPECT_EQ(in_place.data(), at) << "moved: size " << data.size();
        }
      }
      for (int concurrency : {2, 3}) {
        // Pieces of 1000 bytes do not divide a 65536-byte block, so writes straddle block borders
        // and the writer has to gather them; SIZE_MAX sends everything at once.
        for (std::size_t piece : {SIZE_MAX, std::size_t{1000}}) {
          EXPECT_EQ(
              Lz4Frame(data, {.level = level, .block_size = int(block), .concurrency = concurrency}, piece),
              want)
              << "level " << level << " size " << data.size() << " concurrency " << concurrency << " piece "
              << piece;
        }
      }
    }
  }
}

// Reset drops a frame that was never closed. Nothing of it may reach the second destination,
// whether already compressed or still held back.
TEST(Lz4, ResetStartsAFreshFrameOnANewDestination) {
  for (int concurrency : {1, 2}) {
    std::string first, second;
    StringWriter a(&first), b(&second);
    auto w = compression::Lz4Writer::New(&a, {.block_size = 64 << 10, .concurrency = concurrency});
    ASSERT_TRUE(w.has_value());
    const std::string x = Text(200000), y = Random(90000, 6);
    // 200000 bytes are three whole 64 KiB blocks and 3392 bytes of a fourth, so the writer is in
    // the middle of a block when it is reset.
    ASSERT_TRUE((*w)->Write(x.data(), x.size()).has_value());
    (*w)->Reset(&b);
    ASSERT_TRUE((*w)->Write(y.data(), y.size()).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
    auto got = Lz4Decode(second);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, y);
  }
}

TEST(Lz4, ReaderTakesConcatenatedFramesAndRejectsDamage) {
  const std::string a = Text(150000), b = Random(50000, 7);
  const std::string fa = Lz4Frame(a, {}), fb = Lz4Frame(b, {});
  auto both = Lz4Decode(fa + fb);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(*both, a + b);

  // The last 9 bytes are the 4-byte checksum, the 4-byte end mark and one byte of the last block,
  // so the input ends inside block data.
  auto truncated = Lz4Decode(fa.substr(0, fa.size() - 9));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "lz4: unexpected EOF");

  std::string bad_checksum = fa;
  // The frame ends with its content checksum, so this leaves the blocks intact and damages just
  // the checksum.
  bad_checksum.back() ^= 1;
  auto checked = Lz4Decode(bad_checksum);
  ASSERT_FALSE(checked.has_value());
  // rfind with position 0 tests for a prefix. The rest of the text is left open here.
  EXPECT_EQ(checked.error().message().rfind("lz4: ", 0), 0u) << checked.error().message();

  auto garbage = Lz4Decode("this is not an lz4 frame");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message().rfind("lz4: ", 0), 0u);
}

TEST(Lz4, ReaderResetStartsOverOnANewSource) {
  const std::string a = Text(300000), b = Random(70000, 3);
  const std::string fa = Lz4Frame(a, {}), fb = Lz4Frame(b, {});
  std::string damaged = fa;
  damaged[damaged.size() / 2] ^= 0x5a;
  compression::StringReader first(damaged);
  auto r = compression::Lz4Reader::New(&first);
  ASSERT_TRUE(r.has_value());
  std::string out;
  compression::StringWriter sink(&out);
  EXPECT_FALSE(compression::Copy(sink, **r).has_value());  // leaves the context mid-frame, in error

  // A small frame, a large one and the small one again: each Reset must clear what the previous
  // source left, first the error and later a finished frame of another length.
  const struct {
    const std::string* frame;
    const std::string* want;
  } sources[] = {{&fb, &b}, {&fa, &a}, {&fb, &b}};
  for (const auto& src : sources) {
    compression::StringReader in(*src.frame);
    (*r)->Reset(&in);
    out.clear();
    auto st = compression::Copy(sink, **r);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(out == *src.want);
  }
}

// A frame as liblz4's own frame compressor makes it, with the given checksums and block mode.
std::string LibFrame(const std::string& data, bool content_sum, bool block_sum, bool linked) {
  // Zeroed preferences mean the default level and no content size in the header; the fields set
  // below are the ones the decoder tests vary.
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = content_sum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = block_sum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  // The bound covers the worst case for these preferences, so the frame fits in one call. The
  // string is cut to the real length afterwards.
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// Decodes input handed over `piece` bytes at a time into a small output buffer, as a stream would.
util::Result<std::string> DecodePieces(const std::string& input, std::size_t piece,
                                       compression::FrameDecoder::Checks checks) {
  compression::FrameDecoder dec(checks);
  std::string out;
  char buf[1000];
  // `hint` is the last value Decode returned, 0 meaning that a frame is complete. Starting at 1
  // makes empty input count as truncated.
  std::size_t pos = 0, hint = 1;
  // The bound ends the loop if the decoder stops making progress before the input is used up; it
  // is far above the number of calls needed even for single bytes.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    // Both lengths go in as room and come back as use: `in` becomes the bytes consumed, `n` the
    // bytes written to buf. The decoder may take less than offered, so the position moves by what
    // it reports.
    std::size_t in = std::min(piece, input.size() - pos), n = sizeof buf;
    auto h = dec.Decode(buf, &n, input.data() + pos, &in);
    if (!h) return util::Fail(h.error());
    pos += in;
    out.append(buf, n);
    // A call that moves nothing keeps the earlier hint. The loop ends on such a call, and its
    // answer must not replace the 0 that the end of the last frame gave.
    if (in > 0 || n > 0) hint = *h;
    // Running out of input is not enough to stop: with a 1000-byte buffer the decoder may still
    // hold output, so calls go on until one yields nothing.
    if (pos == input.size() && in == 0 && n == 0) break;
  }
  if (hint != 0) return util::Fail("truncated");
  return out;
}

TEST(Lz4, FrameDecoderChecksEveryKindOfFrameWhateverThePieces) {
  const std::string text = Text(200000), rnd = Random(90000, 11);
  // Six frames back to back: content checksum alone, both checksums with linked blocks, no
  // checksum, block checksums alone, one from our own writer, and one without content. The last
  // adds nothing to `want` but must still be read to its end.
  const std::string frames = LibFrame(text, true, false, false) + LibFrame(rnd, true, true, true) +
                             LibFrame(text.substr(0, 5000), false, false, true) +
                             LibFrame(rnd.substr(0, 70000), false, true, false) + Lz4Frame(text, {}) +
                             LibFrame("", true, false, false);
  const std::string want = text + rnd + text.substr(0, 5000) + rnd.substr(0, 70000) + text;
  // Pieces of 1, 3 and 7 bytes split the 4-byte magic numbers, lengths and checksums at varying
  // places. With the whole input at once, one call can meet the end of a frame and the start of
  // the next.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, frames.size()}) {
    auto got = DecodePieces(frames, piece, compression::FrameDecoder::Checks::kVerify);
    ASSERT_TRUE(got.has_value()) << piece << ": " << got.error().message();
    EXPECT_TRUE(*got == want) << piece;
  }

  const std::string bad_content = "lz4: ERROR_contentChecksum_invalid";
  const struct {
    const char* name;
    std::string frame;
    std::size_t at;     // byte flipped, from the end
    std::string error;  // with the checks on; with them off the frame decodes
  } damaged[] = {
      // Random bytes are stored raw: the content checksum is the only thing that sees the damage.
      {"content checksum checked here", LibFrame(rnd, true, false, false), 4, bad_content},
      {"stored byte under a content checksum", LibFrame(rnd, true, false, false), 5000, bad_content},
      {"content checksum under block checksums", LibFrame(rnd, true, true, false), 4, bad_content},
      {"block checksum", LibFrame(rnd, false, true, false), 9, "lz4: ERROR_blockChecksum_invalid"},
  };
  for (const auto& d : damaged) {
    std::string f = d.frame;
    // From the end, 4 is the first byte of the content checksum and 5000 lies in the raw data of
    // the last block. In the frame with block checksums alone, 4 bytes of end mark and 4 of
    // checksum follow the data, so 9 is the last data byte.
    f[f.size() - d.at] ^= 0x20;
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, f.size()}) {
      auto got = DecodePieces(f, piece, compression::FrameDecoder::Checks::kVerify);
      ASSERT_FALSE(got.has_value()) << d.name << " " << piece;
      EXPECT_EQ(got.error().message(), d.error) << d.name << " " << piece;
      // The flips leave lengths and structure alone, so without checks decoding succeeds. The
      // content is not compared, as one byte of it may differ.
      auto skipped = DecodePieces(f, piece, compression::FrameDecoder::Checks::kSkip);
      EXPECT_TRUE(skipped.has_value()) << d.name << " " << piece;
    }
  }
}

TEST(Lz4, Xxh32KnownValues) {
  EXPECT_EQ(compression::Xxh32("", 0), 0x02CC5D05u);
  // Every length through the stripe boundary: the frames above check these against liblz4.
  const std::string data = Random(100, 8);
  // XXH32 works in stripes of 16 bytes, then words and single bytes for the rest. Lengths 0 to 40
  // cover no stripe, one and two, with every remainder; 40 is two stripes and 8 bytes.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string frame = Lz4Frame(data.substr(0, n), {.block_size = 64 << 10, .concurrency = 2});
    std::uint32_t stored;
    std::memcpy(&stored, frame.data() + frame.size() - 4, 4);
    EXPECT_EQ(stored, compression::Xxh32(data.data(), n)) << n;
    // Equality with the concurrency 1 frame ties our checksum to that writer's, so a hash wrong in
    // both the frame and the function cannot pass.
    EXPECT_EQ(frame, Lz4Frame(data.substr(0, n), {.block_size = 64 << 10, .concurrency = 1})) << n;
  }
}

// ---- gzip ----

TEST(Gzip, OutputDecodesWithTheGzipTool) {
  // The last input is 3 MiB, or 48 blocks of 64 KiB, enough to keep four workers busy; the first
  // two leave them almost nothing.
  const std::vector<std::string> inputs = {"", "x", Text(100000), Random(1 << 20, 9) + Text(2 << 20)};
  for (const auto& data : inputs) {
    for (int workers : {1, 4}) {
      const std::string gz = Gzip(data, workers);
      // A gzip member has at least a 10-byte header and an 8-byte trailer, even when it holds no
      // data.
      ASSERT_GE(gz.size(), 18u);
      EXPECT_EQ(ToolDecode("gzip", gz), data) << data.size() << " " << workers;
      auto ours = GzipDecode(gz);
      ASSERT_TRUE(ours.has_value()) << ours.error().message();
      EXPECT_EQ(*ours, data);
    }
  }
  EXPECT_LT(Gzip(Text(1 << 20), 2).size(), (1u << 20) / 3);  // it does compress
}

TEST(Gzip, ReadsTheToolsConcatenatedMembers) {
  testsupport::TempDir dir;
  const std::string a = Text(300000), b = Random(200000, 10);
  testsupport::WriteFile(dir / "a", a);
  testsupport::WriteFile(dir / "b", b);
  std::string members;
  // gzip members may follow one another in a stream, and decoding gives their contents joined. The
  // reader must therefore go on after the first trailer.
  for (const char* name : {"a", "b"}) {
    testsupport::ProcOptions opts;
    opts.args = {"-c", (dir / name).string()};
    auto res = testsupport::RunProcess("/usr/bin/gzip", opts);
    ASSERT_EQ(res.exit_code, 0) << res.err;
    members += res.out;
  }
  auto got = GzipDecode(members);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, a + b);
}

TEST(Gzip, RejectsDamage) {
  const std::string gz = Gzip(Text(200000), 2);
  // The trailer is a CRC followed by the length, 4 bytes each. Zeroing the last four leaves the
  // CRC right and the length wrong (0 instead of 200000). Their string needs an explicit size, as
  // a plain literal would end at its first zero byte. Bytes after a complete member are read as
  // another header and give a different error from a bad start.
  struct Case {
    std::string input, error;
  } cases[] = {
      {"", "gzip: invalid header"},
      {"plain text", "gzip: invalid header"},
      {gz.substr(0, gz.size() / 2), "gzip: unexpected EOF"},
      {gz.substr(0, gz.size() - 4) + std::string("\x00\x00\x00\x00", 4), "gzip: incorrect length check"},
      {gz + "junk", "gzip: incorrect header check"},
  };
  std::string bad_crc = gz;
  // Six bytes from the end lies in the CRC, which takes up the eighth to the fifth.
  bad_crc[gz.size() - 6] ^= 0x40;
  for (const auto& c : cases) {
    auto got = GzipDecode(c.input);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto crc = GzipDecode(bad_crc);
  ASSERT_FALSE(crc.has_value());
  EXPECT_EQ(crc.error().message(), "gzip: incorrect data check");
}

// ---- codes and converter ----

class RecordingCloser final : public compression::WriteCloser {
 public:
  // Appends by length, so zero bytes in compressed output are kept.
  util::Status Write(const char* p, std::size_t n) override {
    data.append(p, n);
    return {};
  }
  // Counts calls and leaves `data` readable, so a test can tell a forwarded Close from one that
  // was held back.
  util::Status Close() override {
    ++closes;
    return {};
  }
  std::string data;
  int closes = 0;
};

TEST(Codes, ClosingAWriterClosesOnlyCodeNinesDestination) {
  // For gzip and LZ4, Close finishes the stream but leaves the destination open for its owner;
  // without compression the Close is passed on.
  const struct Case {
    std::int8_t code;
    int closes;
  } cases[] = {{compression::kGzip, 0}, {compression::kLz4, 0}, {compression::kNone, 1}};
  for (const auto& c : cases) {
    RecordingCloser dst;
    auto w = compression::NewCompressionWriter(c.code, dst);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write("hello", 5).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
    EXPECT_EQ(dst.closes, c.closes) << int(c.code);
    StringReader src(dst.data);
    auto r = compression::NewCompressionReader(c.code, src);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReadAll(**r).value_or("?"), "hello");
  }
  RecordingCloser inner;
  // NopCloser passes writes through and swallows Close, which protects a destination from a writer
  // that would close it.
  compression::NopCloser nop(inner);
  ASSERT_TRUE(nop.Write("abc", 3).has_value());
  ASSERT_TRUE(nop.Close().has_value());
  EXPECT_EQ(inner.closes, 0);
  EXPECT_EQ(inner.data, "abc");
}

TEST(Codes, Lz4WritesFramesWithFourMiBBlocksAndAContentChecksum) {
  RecordingCloser dst;
  auto w = compression::NewCompressionWriter(compression::kLz4, dst);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  ASSERT_GE(dst.data.size(), 7u);
  // Nothing was written, so these bytes also show that closing an empty writer still emits the
  // header. The magic number 0x184D2204 is stored little-endian.
  EXPECT_EQ(dst.data.substr(0, 4), std::string("\x04\x22\x4d\x18", 4));
  EXPECT_EQ(static_cast<unsigned char>(dst.data[4]) & 0x04, 0x04);  // content checksum flag
  EXPECT_EQ(static_cast<unsigned char>(dst.data[5]), 0x70);         // 4 MiB blocks
}

TEST(Codes, UnknownCodesFail) {
  RecordingCloser dst;
  StringReader src("");
  // The codes lie next to valid ones: 2 and 3 after LZ4, 10 after 9, and -1 below 0. to_string
  // promotes them to int, so the message holds digits, not a character.
  for (std::int8_t code : {std::int8_t{3}, std::int8_t{2}, std::int8_t{-1}, std::int8_t{10}}) {
    auto w = compression::NewCompressionWriter(code, dst);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "unknown compression algorithm: " + std::to_string(code));
    auto r = compression::NewCompressionReader(code, src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unknown compression algorithm: " + std::to_string(code));
  }
}

// Equal codes return before the data or the code is looked at. That is why invalid content passes,
// and why 3 succeeds here though it is unknown everywhere else.
TEST(Converter, EqualCodesLeaveTheBufferUntouched) {
  compression::Converter conv;
  for (std::int8_t code : {std::int8_t{0}, std::int8_t{1}, std::int8_t{9}, std::int8_t{3}}) {
    std::string buf = "not a valid stream of any kind";
    ASSERT_TRUE(conv.Convert(code, code, buf).has_value()) << int(code);
    EXPECT_EQ(buf, "not a valid stream of any kind");
  }
}

// The reader is at fault in the first call and the writer in the second, and the message prefix
// tells them apart. Neither failure touches the buffer.
TEST(Converter, CodeThreeFails) {
  compression::Converter conv;
  std::string buf = "payload";
  auto from = conv.Convert(3, 9, buf);
  ASSERT_FALSE(from.has_value());
  EXPECT_EQ(from.error().message(),
            "failed to create decompression reader: unknown compression algorithm: 3");
  auto to = conv.Convert(9, 3, buf);
  ASSERT_FALSE(to.has_value());
  EXPECT_EQ(to.error().message(), "failed to create compression writer: unknown compression algorithm: 3");
  EXPECT_EQ(buf, "payload");
}

TEST(Converter, RoundTripsThroughEveryFormat) {
  const std::string original = Text(3 << 20) + Random(1 << 20, 11);
  compression::Converter conv;  // one converter: its scratch buffer is reused throughout
  std::string buf = original;
  // The steps form a chain: each starts from the format the previous one left in `buf`, so their
  // order matters. Together they cover the six ordered pairs of codes 0, 1 and 9.
  const struct Step {
    std::int8_t from, to;
    std::string magic;
  } steps[] = {
      {9, 0, "\x1f\x8b"}, {0, 1, std::string("\x04\x22\x4d\x18", 4)}, {1, 0, "\x1f\x8b"},
      {0, 9, ""},         {9, 1, std::string("\x04\x22\x4d\x18", 4)}, {1, 9, ""},
  };
  for (const auto& s : steps) {
    auto st = conv.Convert(s.from, s.to, buf);
    ASSERT_TRUE(st.has_value()) << int(s.from) << "->" << int(s.to) << ": " << st.error().message();
    if (s.to == 9) {
      EXPECT_EQ(buf, original);
    } else {
      EXPECT_EQ(buf.substr(0, s.magic.size()), s.magic);
      // Holds because 3 MiB of the 4 MiB are text; the random part alone would not shrink.
      EXPECT_LT(buf.size(), original.size());
    }
  }
}

TEST(Converter, Lz4FramesEqualAFreshWritersAcrossConversions) {
  // One converter serves every conversion; each result must be the frame a new default writer
  // makes, whatever came before (a failed conversion included).
  compression::Converter conv;
  const std::size_t block = 4 << 20;
  // Includes exactly one full block of random bytes and one byte more than a block of text, which
  // needs a second block.
  const std::string inputs[] = {"", "x", Text(70000), Random(block, 5), Text(block + 1), Random(300, 9)};
  // The second round repeats the inputs after the failed conversion that ends the first, so
  // leftovers of a half-written frame would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& in : inputs) {
      std::string buf = in;
      auto st = conv.Convert(9, 1, buf);
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_TRUE(buf == Lz4Frame(in, {})) << in.size() << " bytes";
      auto back = Lz4Decode(buf);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == in);
    }
    std::string cut = Gzip(Text(3 << 20), 1);  // fails once the LZ4 frame is under way
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(conv.Convert(0, 1, cut).has_value());
  }
}

TEST(Converter, CorruptInputKeepsTheBuffer) {
  compression::Converter conv;
  std::string gz = Gzip(Text(500000), 2);
  // Damage in the middle is met after part of the output has been produced, so the converter must
  // not have put any of it into the caller's buffer.
  gz[gz.size() / 2] ^= 0x55;
  std::string buf = gz;
  auto st = conv.Convert(0, 9, buf);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("gzip: ", 0), 0u) << st.error().message();
  EXPECT_EQ(buf, gz);
  // The partial result left in the scratch buffer does not leak into the next conversion.
  std::string good = Gzip("fine", 1);
  ASSERT_TRUE(conv.Convert(0, 9, good).has_value());
  EXPECT_EQ(good, "fine");
}

}  // namespace
