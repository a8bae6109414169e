#include "chunker/rabin/chunker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chunker/chunker.h"
#include "chunker/sha1.h"
#include "platform/log.h"
#include "reference_chunker.h"
#include "support/test_support.h"
#include "test_streams.h"

namespace {

using chunker::rabin::Chunker;
using chunker::rabin::Pol;
using chunker::rabin::Scanner;
using chunktest::MemReader;

constexpr std::uint64_t kPol = 0x3DF305DFB2A805;

struct Params {
  std::uint64_t min, avg, max;
};

Chunker NewChunker(util::Reader* rd, Params p) {
  return Chunker::New(rd, Pol(kPol), chunker::NewSha1(), chunker::NewSha1(), p.avg, p.min, p.max);
}

// Every chunk of the stream, with the checks that hold for any stream: chunks are contiguous, the
// data matches its digest, and the stream digest of the last chunk is the digest of everything.
std::vector<reference::Chunk> Drain(Chunker& c, std::string_view data) {
  std::vector<reference::Chunk> out;
  std::uint64_t next_start = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = c.Next();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r || !*r) break;
    const auto& ch = **r;
    EXPECT_EQ(ch.Start, next_start);
    EXPECT_EQ(ch.Data.size(), ch.Length);
    EXPECT_EQ(ch.Data, data.substr(ch.Start, ch.Length));
    if (ch.Start + ch.Length == data.size()) {
      EXPECT_EQ(ch.FullDigest, chunker::Sha1Of(data));
    }
    next_start += ch.Length;
    out.push_back({ch.Start, ch.Length, ch.Cut.value(), chunker::Hex(ch.Digest)});
  }
  EXPECT_EQ(next_start, data.size());
  return out;
}

// ---- polynomials and tables ----

TEST(Pol, DivModReconstructsTheDividend) {
  struct Case {
    std::uint64_t a, b;
  } cases[] = {
      {0b101, 0b11},   // x^2+1 = (x+1)^2
      {0b1000, 0b11},  // x^3 by x+1
      {0x3DF305DFB2A805, 0x3DF305DFB2A805},
      {0xFFFFFFFFFFFFFFFF, 0x3DF305DFB2A805},
      {0x8000000000000000, 0x3DF305DFB2A805},
      {0x123456789ABCDEF, 0x1B},
      {0x5, 0x3DF305DFB2A805},  // dividend of lower degree
      {0x1234, 1},              // divisor of degree 0
  };
  for (const auto& c : cases) {
    auto [q, r] = Pol(c.a).DivMod(Pol(c.b));
    EXPECT_EQ(reference::Mul(q.value(), c.b) ^ r.value(), c.a) << std::hex << c.a << " / " << c.b;
    EXPECT_LT(r.Deg(), Pol(c.b).Deg()) << std::hex << c.a << " / " << c.b;
    EXPECT_EQ(r.value(), reference::Mod(c.a, c.b));
    EXPECT_EQ(Pol(c.a).Mod(Pol(c.b)), r);
  }
  EXPECT_EQ(Pol(0b101).DivMod(Pol(0b11)), std::make_pair(Pol(0b11), Pol(0)));
  EXPECT_EQ(Pol(0).DivMod(Pol(kPol)), std::make_pair(Pol(0), Pol(0)));
  EXPECT_EQ(Pol(0).Deg(), -1);
  EXPECT_EQ(Pol(kPol).Deg(), 53);
}

TEST(Pol, DivisionByZeroIsFatal) {
  logging::SetFatalHandler([](const std::string& msg) { throw logging::FatalExit{msg}; });
  std::string msg;
  try {
    (void)Pol(0x1234).DivMod(Pol(0));
  } catch (const logging::FatalExit& e) {
    msg = e.message;
  }
  logging::SetFatalHandler(nullptr);
  EXPECT_NE(msg.find("division by zero"), std::string::npos) << msg;
}

TEST(Tables, SystemPolynomialEntries) {
  const auto* t = chunker::rabin::TablesFor(Pol(kPol));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->out[0].value(), 0u);
  EXPECT_EQ(t->mod[0].value(), 0u);
  EXPECT_EQ(t->mod[1].value(), kPol);
  EXPECT_EQ(t->shift, 45);
  reference::Chunker ref(kPol, 1, 1, 1);
  for (int v = 0; v < 256; ++v) {
    ASSERT_EQ(t->out[v].value(), ref.out(v)) << v;
    ASSERT_EQ(t->mod[v].value(), ref.mod(v)) << v;
  }
  // Shared: a second chunker of the same polynomial gets the same tables.
  EXPECT_EQ(chunker::rabin::TablesFor(Pol(kPol)), t);
}

TEST(Tables, UnusablePolynomials) {
  MemReader empty("");
  struct Case {
    std::uint64_t pol;
    const char* error;
  } cases[] = {
      {0, "polynomial is not set"},
      {0x1B, "polynomial degree must be between 8 and 56"},
      {0x8000000000000001, "polynomial degree must be between 8 and 56"},
  };
  for (const auto& c : cases) {
    auto ch = Chunker::New(&empty, Pol(c.pol), nullptr, nullptr, 1024, 64, 4096);
    auto r = ch.Next();
    ASSERT_FALSE(r.has_value()) << std::hex << c.pol;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Chunker, SizeMask) {
  MemReader empty("");
  struct Case {
    std::uint64_t avg, mask;
  } cases[] = {
      {10485760, 8388607}, {1 << 20, (1 << 20) - 1}, {(1 << 20) + 1, (1 << 20) - 1}, {3, 1}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    auto ch = NewChunker(&empty, {64, c.avg, 4096});
    EXPECT_EQ(ch.size_mask(), c.mask) << c.avg;
  }
}

// ---- boundaries ----

TEST(Chunker, EmptyStreamGivesNoChunk) {
  MemReader empty("");
  auto ch = NewChunker(&empty, {64, 256, 1024});
  for (int i = 0; i < 2; ++i) {
    auto r = ch.Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(Chunker, StreamShorterThanMinimumIsOneChunk) {
  const std::string data = chunktest::RandomBytes(1000, 7);
  MemReader rd(data);
  auto ch = NewChunker(&rd, {4096, 8192, 16384});
  auto r = ch.Next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& c = **r;
  EXPECT_EQ(c.Start, 0u);
  EXPECT_EQ(c.Length, data.size());
  EXPECT_EQ(c.Data, data);
  EXPECT_EQ(chunker::Hex(c.Digest), reference::Sha1Hex(data));
  EXPECT_EQ(c.FullDigest, c.Digest);
  auto end = ch.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Chunker, ZeroRunsAreCutAtExactlyTheMinimum) {
  for (std::uint64_t min : {16u, 100u, 4096u, 70000u}) {
    const std::string zeros(5 * min + 7, '\0');
    MemReader rd(zeros);
    auto ch = NewChunker(&rd, {min, 1 << 20, 4 << 20});
    auto chunks = Drain(ch, zeros);
    ASSERT_EQ(chunks.size(), 6u) << min;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(chunks[i].length, min);
      EXPECT_EQ(chunks[i].cut, 0u);  // the window is all zeros
    }
    EXPECT_EQ(chunks[5].length, 7u);
  }
}

TEST(Chunker, ChunksStayWithinTheBounds) {
  // An average above the maximum makes both kinds of cut common.
  const Params p{8192, 32768, 40000};
  const std::string data = chunktest::RandomBytes(3 << 20, 11);
  MemReader rd(data);
  auto ch = NewChunker(&rd, p);
  auto chunks = Drain(ch, data);
  ASSERT_GT(chunks.size(), 10u);
  int by_mask = 0, by_max = 0;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].length, p.min);
    EXPECT_LE(chunks[i].length, p.max);
    if (chunks[i].length < p.max) {
      EXPECT_EQ(chunks[i].cut & 32767, 0u);
      ++by_mask;
    } else {
      ++by_max;
    }
  }
  EXPECT_GT(by_mask, 0);
  EXPECT_GT(by_max, 0);
}

// The chunker against the reference, over every scanner this CPU runs and over parameters at the
// edges: minimums under the window size, a zero mask, a minimum above the maximum.
TEST(Chunker, MatchesTheReference) {
  auto mix = [](std::size_t unit) {
    return chunktest::RandomBytes(4 * unit, 1) + std::string(unit, '\0') + chunktest::TextLike(3 * unit, 2) +
           chunktest::RandomBytes(2 * unit, 3);
  };
  const std::string big = mix(250000), small = mix(25000);  // small chunks get a smaller stream
  const struct Case {
    Params p;
    const std::string& data;
  } cases[] = {
      {{16384, 65536, 131072}, big},
      {{8192, 1 << 20, 32768}, big},
      {{5, 64, 1000}, small},
      {{64, 1, 1000}, small},
      {{4096, 4096, 100}, big},
      {{16, 256, 16}, small},
      {{100000, 1ull << 40, 1ull << 62}, big},
  };
  std::vector<Scanner::Impl> impls;
  for (auto impl : {Scanner::Impl::kPortable, Scanner::Impl::kAvx2Gfni, Scanner::Impl::kAvx512Gfni,
                    Scanner::Impl::kAvx512Bw}) {
    if (Scanner::Supported(impl)) impls.push_back(impl);
  }
  for (const auto& [p, data] : cases) {
    const auto want = reference::Chunker(kPol, p.avg, p.min, p.max).Run(data);
    for (auto impl : impls) {
      MemReader rd(data);
      auto ch = NewChunker(&rd, p);
      ch.UseScanner(impl);
      const auto got = Drain(ch, data);
      EXPECT_EQ(got, want) << "min " << p.min << " avg " << p.avg << " max " << p.max << " scanner "
                           << static_cast<int>(impl);
    }
  }
}

TEST(Chunker, ReadSizesDoNotMoveBoundaries) {
  const std::string data = chunktest::RandomBytes(2 << 20, 5) + chunktest::TextLike(300000, 6);
  const Params p{16384, 65536, 131072};
  MemReader whole(data);
  auto ch = NewChunker(&whole, p);
  const auto want = Drain(ch, data);
  ASSERT_GT(want.size(), 5u);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4099}, std::size_t{(512 << 10) + 1},
                            std::size_t{1 << 20}}) {
    MemReader rd(data, piece);
    auto c = NewChunker(&rd, p);
    EXPECT_EQ(Drain(c, data), want) << "reads of " << piece;
  }
}

TEST(Chunker, InsertedByteChangesOnlyTheFirstChunks) {
  const std::string data = chunktest::RandomBytes(8 << 20, 21);
  std::string edited = data;
  edited.insert(edited.begin() + 1000, 'x');
  const Params p{16384, 65536, 262144};
  MemReader a(data), b(edited);
  auto ca = NewChunker(&a, p);
  auto cb = NewChunker(&b, p);
  const auto before = Drain(ca, data);
  const auto after = Drain(cb, edited);
  ASSERT_GT(before.size(), 20u);
  // Count how many chunks from the end keep their digest.
  std::size_t same = 0;
  while (same < before.size() && same < after.size() &&
         before[before.size() - 1 - same].sha1 == after[after.size() - 1 - same].sha1) {
    ++same;
  }
  EXPECT_NE(before.front().sha1, after.front().sha1);
  EXPECT_GE(same + 3, before.size());  // at most the first three differ
}

TEST(Chunker, ReadErrorIsReturnedAndKept) {
  const std::string data = chunktest::RandomBytes(3 << 20, 9);
  MemReader rd(data, SIZE_MAX, (2 << 20) + 12345, "disk on fire");
  auto ch = NewChunker(&rd, {16384, 65536, 131072});
  std::uint64_t delivered = 0;
  std::string error;
  for (int i = 0; i < 10000 && error.empty(); ++i) {
    auto r = ch.Next();
    if (!r) {
      error = r.error().message();
      break;
    }
    ASSERT_TRUE(r->has_value()) << "the stream must not end cleanly";
    EXPECT_EQ((*r)->Data, data.substr((*r)->Start, (*r)->Length));
    delivered += (*r)->Length;
  }
  EXPECT_EQ(error, "disk on fire");
  EXPECT_LE(delivered, (2u << 20) + 12345);
  EXPECT_GT(delivered, 1u << 20);
  // The chunk in progress is lost; asking again gives the same error, never a chunk with a gap.
  auto again = ch.Next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "disk on fire");
}

TEST(Chunker, ResetStartsANewStream) {
  const std::string first = chunktest::RandomBytes(700000, 31);
  const std::string second = chunktest::TextLike(900000, 32);
  const Params p{16384, 65536, 131072};
  MemReader r1(first);
  auto ch = NewChunker(&r1, p);
  auto one = ch.Next();  // leave the first stream half read
  ASSERT_TRUE(one.has_value() && one->has_value());
  MemReader r2(second);
  ch.Reset(&r2);
  MemReader fresh_rd(second);
  auto fresh = NewChunker(&fresh_rd, p);
  EXPECT_EQ(Drain(ch, second), Drain(fresh, second));
}

// A regular file is read through a mapping, a few MiB at a time, or, opened uncached, past the page
// cache in blocks that land on block boundaries of the buffer: either way the chunks, their bytes
// and digests are those of the same bytes read, whatever the chunk sizes against the steps.
TEST(Chunker, MappedOrUncachedFileGivesTheChunksOfItsBytes) {
  const std::string data = chunktest::RandomBytes(5 << 20, 41) + std::string(3 << 20, '\0') +
                           chunktest::TextLike((2 << 20) + 4097, 42);  // the last block is short
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", data);
  for (const bool uncached : {false, true}) {
    for (const Params p : {Params{16384, 65536, 131072}, Params{1 << 20, 3 << 20, 5 << 20},
                           Params{100000, 1ull << 40, 1ull << 62}}) {
      MemReader mem(data);
      auto want_ch = NewChunker(&mem, p);
      const auto want = Drain(want_ch, data);
      auto f = util::FileReader::Open((dir / "f").string(), uncached);
      ASSERT_TRUE(f);
      const bool direct = (*f)->direct();  // not every file system has uncached reads
      auto ch = NewChunker(f->get(), p);
      EXPECT_EQ(ch.mapped(), !direct) << uncached;
      EXPECT_EQ(Drain(ch, data), want) << "uncached " << uncached << " min " << p.min << " max " << p.max;
      if (!direct) continue;
      // Up to the last block the mode holds: no read was off a block boundary.
      auto again = util::FileReader::Open((dir / "f").string(), true);
      ASSERT_TRUE(again);
      auto ch2 = NewChunker(again->get(), p);
      ch2.set_keep_data(false);
      for (int i = 0; i < 10000; ++i) {
        auto c = ch2.Next();
        ASSERT_TRUE(c);
        if (!*c || (*c)->Start + (*c)->Length + (1 << 20) > data.size()) break;
        EXPECT_TRUE((*again)->direct()) << "chunk at " << (*c)->Start;
      }
    }
  }
  // Read from somewhere else than the start, the file is read, not mapped.
  auto f = util::FileReader::Open((dir / "f").string());
  ASSERT_TRUE(f);
  char skip[10];
  ASSERT_EQ(*(*f)->Read(skip, sizeof skip), sizeof skip);
  auto ch = NewChunker(f->get(), {16384, 65536, 131072});
  EXPECT_FALSE(ch.mapped());
  const std::string_view rest = std::string_view(data).substr(sizeof skip);
  MemReader mem(rest);
  auto want_ch = NewChunker(&mem, {16384, 65536, 131072});
  EXPECT_EQ(Drain(ch, rest), Drain(want_ch, rest));
}

// A mapped file cut short while it is read: whether the chunker or its caller meets the missing
// pages, they read as zeros and the stream stops with an error; no chunk handed out holds them.
TEST(Chunker, MappedFileThatShrinksStopsTheStream) {
  const std::string data = chunktest::RandomBytes(8 << 20, 43);
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", data);
  const std::string want = "read: the file shrank while it was read";
  for (bool caller_reads : {false, true}) {
    ASSERT_EQ(::truncate((dir / "f").c_str(), 0), 0);
    testsupport::WriteFile(dir / "f", data);
    auto f = util::FileReader::Open((dir / "f").string());
    ASSERT_TRUE(f);
    auto ch = NewChunker(f->get(), {16384, 65536, 131072});
    ch.set_keep_data(false);
    ASSERT_TRUE(ch.mapped());
    auto first = ch.Next();
    ASSERT_TRUE(first && *first);
    const std::uint64_t first_len = (*first)->Length;
    std::string error;
    std::uint64_t delivered = first_len;
    if (caller_reads) {
      ASSERT_EQ(::truncate((dir / "f").c_str(), 0), 0);
      const std::string_view last = ch.LastBytes();
      EXPECT_EQ(std::string(last), std::string(first_len, '\0'));  // zeros, not a crash
      auto dropped = ch.DropLast();
      ASSERT_FALSE(dropped);
      EXPECT_EQ(dropped.error().message(), want);
    } else {
      ASSERT_EQ(::truncate((dir / "f").c_str(), 1 << 20), 0);
    }
    for (int i = 0; i < 10000; ++i) {
      auto r = ch.Next();
      if (!r) {
        error = r.error().message();
        break;
      }
      ASSERT_TRUE(*r) << "the stream must not end cleanly";
      EXPECT_EQ(std::string(ch.LastBytes()), data.substr((*r)->Start, (*r)->Length));
      ASSERT_TRUE(ch.DropLast());
      delivered += (*r)->Length;
    }
    EXPECT_EQ(error, want) << "caller reads " << caller_reads;
    EXPECT_LE(delivered, caller_reads ? first_len : 1u << 20);
    auto again = ch.Next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), want);
  }
}

TEST(Chunker, WithoutHashesDigestsAreEmpty) {
  const std::string data = chunktest::RandomBytes(100000, 4);
  MemReader rd(data);
  auto ch = Chunker::New(&rd, Pol(kPol), nullptr, nullptr, 8192, 4096, 16384);
  auto r = ch.Next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE((*r)->Digest.empty());
  EXPECT_TRUE((*r)->FullDigest.empty());
  EXPECT_EQ((*r)->Data, data.substr(0, (*r)->Length));
}

// ---- fixed vector ----

// 64 MiB from SplitMix64 seeded 0x7665786F, cut with the file parameters. The table was produced
// once by reference::Chunker; the test below keeps the reference honest against it.
struct FixedChunk {
  std::uint64_t start, length;
  const char* sha1;
};
constexpr FixedChunk kFixed[] = {
    {0, 15728640, "57ef9d41a183bc859179754b21bcb0a190e9bb7f"},
    {15728640, 15728640, "abc3b681afea75d0d7cbdb4a10bb12a450dd25fa"},
    {31457280, 15080340, "7fee704415f5a8e702a388326c13a109324aee4d"},
    {46537620, 10687518, "ea501dd486289e22ddd40813288ade109e5e0a5a"},
    {57225138, 6306792, "4f4777f2b9d9f693cb3b533c4abf96dfa8a960bc"},
    {63531930, 3576934, "e3529de1a4d6d2580a62138f6dba841a40b4ce83"},  // the rest of the stream
};
constexpr const char* kFixedStreamSha1 = "4a8f4e1c9aff090785641e26ca44b9ae63cb2e45";

std::string FixedStream() { return chunktest::RandomBytes(64 << 20, 0x7665786F); }

TEST(FixedVector, ChunkerMatches) {
  const std::string data = FixedStream();
  MemReader rd(data);
  auto ch = NewChunker(&rd, {chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize});
  std::vector<FixedChunk> got;
  std::string last_full;
  for (int i = 0; i < 100; ++i) {
    auto r = ch.Next();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (!*r) break;
    got.push_back({(*r)->Start, (*r)->Length, nullptr});
    ASSERT_LT(got.size(), std::size(kFixed) + 1);
    const auto& want = kFixed[got.size() - 1];
    EXPECT_EQ((*r)->Start, want.start);
    EXPECT_EQ((*r)->Length, want.length);
    EXPECT_EQ(chunker::Hex((*r)->Digest), want.sha1);
    last_full = chunker::Hex((*r)->FullDigest);
  }
  EXPECT_EQ(got.size(), std::size(kFixed));
  EXPECT_EQ(last_full, kFixedStreamSha1);
}

TEST(FixedVector, ReferenceMatches) {
  const std::string data = FixedStream();
  const auto chunks =
      reference::Chunker(kPol, chunker::kFileAvgSize, chunker::kFileMinSize, chunker::kFileMaxSize).Run(data);
  ASSERT_EQ(chunks.size(), std::size(kFixed));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].start, kFixed[i].start);
    EXPECT_EQ(chunks[i].length, kFixed[i].length);
    EXPECT_EQ(chunks[i].sha1, kFixed[i].sha1);
  }
  EXPECT_EQ(reference::Sha1Hex(data), kFixedStreamSha1);
}

}  // namespace
