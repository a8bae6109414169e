// Bare-metal volumes on image files: the path scheme and restore names, the aligned reader, the
// module's hooks, the chunkdisk statistics, and a volume that shrinks while it is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <random>
#include <sstream>
#include <unordered_set>

#include "../backup/fake_client.h"
#include "backup/bigstream_runner.h"
#include "chunker/chunker.h"
#include "chunker/sha1.h"
#include "compression/io.h"
#include "compression/lz4.h"
#include "engine/vfile.h"
#include "modules/baremetal/chunkdisk.h"
#include "modules/baremetal/module.h"
#include "modules/baremetal/volume.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace volumestest {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;

// One seed gives the same bytes on every run, since the generator is deterministic, so a failure
// can be repeated. Different seeds give unrelated content.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

TEST(BaremetalPaths, VolumeSpecSupportAndRestoreNames) {
  struct Case {
    std::string path;
    std::optional<std::string> spec;
    bool owned;                          // SupportScheme
    std::optional<std::string> restore;  // ExtractRestore's name
  };
  const std::vector<Case> cases = {
      {"baremetal:///dev/sda1", "/dev/sda1", true, "dev/sda1/disk.img"},
      {"baremetal:///dev/sda1/disk.img", "/dev/sda1", true, "dev/sda1/disk.img"},
      {"baremetal:///dev/sda1/meta.json", "/dev/sda1", true, "dev/sda1/meta.json"},
      {"baremetal:///dev/sda1/disk-head.bin", "/dev/sda1", true, "dev/sda1/disk-head.bin"},
      {"baremetal://C:/meta.json", "C:", true, "C/meta.json"},
      {"baremetal://C:\\vol\\", "C:\\vol\\", true, "C/vol/disk.img"},
      {"baremetal://x", "x", true, "x/disk.img"},
      // Nothing after the scheme: owned, so that its scan reports it, but no volume.
      {"baremetal://", std::nullopt, true, std::nullopt},
      {"baremetal:///disk.img", std::nullopt, true, std::nullopt},
      {"", std::nullopt, false, std::nullopt},
      {"/dev/sda1", std::nullopt, false, std::nullopt},
      {"proxmox:/pve/1", std::nullopt, false, std::nullopt},
  };
  baremetal::BaremetalModule m;
  for (const auto& c : cases) {
    EXPECT_EQ(baremetal::volumeSpec(c.path), c.spec) << c.path;
    EXPECT_EQ(m.SupportScheme(c.path), c.owned) << c.path;
    auto a = m.ExtractRestore(c.path, nullptr);
    EXPECT_EQ(a.name, c.restore) << c.path;
    EXPECT_FALSE(a.flag) << c.path;
  }
}

TEST(BaremetalVolume, ReadsInMiBPiecesWhateverTheCallerAsks) {
  testsupport::TempDir dir;
  // The five odd bytes after 3 MiB make the last piece a short one, so the end of the volume falls
  // inside a piece.
  const std::string content = Noise((3 << 20) + 5, 1);
  testsupport::WriteFile(dir / "img", content);
  // The requests lie above, below and far below the piece size; the bytes must be the same for
  // each.
  for (std::size_t ask : {std::size_t{3} << 20, std::size_t{4096}, std::size_t{1}}) {
    auto v = baremetal::OpenVolume((dir / "img").string(), false);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->Size(), static_cast<std::int64_t>(content.size()));
    std::string got, buf(ask, '\0');
    std::vector<std::size_t> pieces;
    // The bound only stops a reader that never reports its end; reading with 4096 bytes at a time
    // needs fewer than a thousand rounds.
    for (int i = 0; i < (8 << 20); ++i) {
      auto n = (*v)->Read(buf.data(), ask);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      pieces.push_back(*n);
      got.append(buf.data(), *n);
      if (ask == 1 && got.size() > 3000) break;  // byte by byte: the first pieces tell enough
    }
    // Only a prefix was read here, so only that much is compared. The volume then goes out of
    // scope without Close and with data still unread.
    if (ask == 1) {
      EXPECT_EQ(got, content.substr(0, got.size()));
      continue;
    }
    EXPECT_EQ(got, content) << ask;
    if (ask > baremetal::kAlignedReadSize) {
      // A request for 3 MiB is not filled in one call: a read gives at most one piece, so callers
      // must loop until they get 0.
      EXPECT_EQ(pieces, (std::vector<std::size_t>{1 << 20, 1 << 20, 1 << 20, 5}));
    }
    EXPECT_TRUE((*v)->Close());
  }
}

TEST(BaremetalVolume, OpenFailuresAndAVolumeThatShrinks) {
  testsupport::TempDir dir;
  auto missing = baremetal::OpenVolume((dir / "nope").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope").string() + ": No such file or directory");
  auto vss = baremetal::OpenVolume("/dev/sda1", true);
  ASSERT_FALSE(vss);
  EXPECT_EQ(vss.error().message(), "VSS shadow copies are only available on Windows");

  // Larger than what the read-ahead may hold, so that the cut lands where it has not read yet.
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kAhead = static_cast<std::int64_t>(baremetal::kReadAheadPieces) * kMiB;
  // The cut lies two and a half MiB beyond what can be read ahead, and half a MiB into a piece.
  // The bytes of that half piece must still arrive before the error.
  const std::int64_t size = kAhead + 8 * kMiB, cut_to = kAhead + 2 * kMiB + kMiB / 2;
  testsupport::WriteFile(dir / "img", Noise(1 << 20, 2));
  // Growing the file fills the rest with zeros, so the large image need not be written out.
  fs::resize_file(dir / "img", static_cast<std::uintmax_t>(size));
  auto v = baremetal::OpenVolume((dir / "img").string(), false);
  ASSERT_TRUE(v);
  std::string buf(1 << 20, '\0');
  // One piece is read before the cut, so the volume is open with its original size when the file
  // shrinks.
  ASSERT_EQ(*(*v)->Read(buf.data(), buf.size()), std::size_t{1} << 20);
  fs::resize_file(dir / "img", static_cast<std::uintmax_t>(cut_to));
  // The count starts at the MiB already read above, so that it can be compared with the cut's
  // position.
  std::int64_t got = 1 << 20;
  util::Result<std::size_t> n = std::size_t{0};
  for (int i = 0; i < 1000; ++i) {
    n = (*v)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += static_cast<std::int64_t>(*n);
  }
  ASSERT_FALSE(n) << "a volume cut short must not read as a complete one";
  EXPECT_EQ(got, cut_to);
  EXPECT_EQ(n.error().message(),
            fmt::format("read {}: the volume ended at byte {} of {} (it shrank while it was read)",
                        (dir / "img").string(), cut_to, size));
  EXPECT_TRUE((*v)->Close());

  // Closed in the middle of a piece: nothing more comes out of it.
  auto w = baremetal::OpenVolume((dir / "img").string(), false);
  ASSERT_TRUE(w);
  // Ten bytes leave most of a piece unread at the moment of closing.
  ASSERT_EQ(*(*w)->Read(buf.data(), 10), 10u);
  EXPECT_TRUE((*w)->Close());
  auto late = (*w)->Read(buf.data(), buf.size());
  // A read after Close is an error, not 0, which a caller would take for the end of the volume.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "read " + (dir / "img").string() + ": the volume is closed");
}

// The read-ahead hands out the bytes a plain read gives, in pieces that never cross a MiB boundary,
// for sizes around the piece size and beyond what it holds, and for callers that ask for little or
// much; a device that answers with short reads gives the same stream.
TEST(BaremetalVolume, ReadAheadGivesTheBytesOfAPlainRead) {
  constexpr std::size_t kMiB = 1 << 20;
  // The longest content exceeds what the read-ahead holds by more than three pieces, so its
  // buffers must be used again. The shorter sizes are prefixes of the same bytes.
  const std::string longest = Noise((baremetal::kReadAheadPieces + 3) * kMiB + 12345, 7);
  const std::size_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5, longest.size()};
  // 4099 does not divide a MiB: after 255 full reads 3331 bytes of the piece remain, so the next
  // read has to come back short instead of running into the following piece.
  const std::size_t asks[] = {4099, 512 << 10, 3 * kMiB};
  const std::size_t device_pieces[] = {0, 300 << 10};  // 0: whole reads; else at most that per read
  for (std::size_t size : sizes) {
    const std::string_view content(longest.data(), size);
    for (std::size_t ask : asks) {
      for (std::size_t most : device_pieces) {
        // The lock lets the callback run on a thread other than the one that reads the list.
        std::mutex mu;
        std::vector<std::pair<std::int64_t, std::size_t>> preads;  // offset, size asked
        baremetal::alignedReader r(
            [&](void* b, std::size_t n, std::int64_t off) -> ssize_t {
              {
                std::lock_guard lk(mu);
                preads.emplace_back(off, n);
              }
              // This plays a device at its end, which answers 0. The check must come before the
              // subtraction below, which would wrap for an offset past the size.
              if (off >= static_cast<std::int64_t>(size)) return 0;
              n = std::min(n, size - static_cast<std::size_t>(off));
              if (most > 0) n = std::min(n, most);
              std::memcpy(b, content.data() + off, n);
              return static_cast<ssize_t>(n);
            },
            static_cast<std::int64_t>(size), "vol");
        std::string got, buf(ask, '\0');
        bool crossed = false;
        for (int i = 0; i < 100000; ++i) {
          auto n = r.Read(buf.data(), ask);
          ASSERT_TRUE(n) << n.error().message();
          if (*n == 0) break;
          ASSERT_LE(*n, ask);
          // Compares the MiB that holds the first byte of the piece with the one that holds its
          // last: at 1048575 bytes, a read of 2 would give 0 and 1. The end was handled above, so
          // *n is at least 1 and the subtraction cannot wrap.
          if (most == 0 && got.size() / kMiB != (got.size() + *n - 1) / kMiB) crossed = true;
          got.append(buf.data(), *n);
        }
        const std::string where = fmt::format("size {} ask {} device pieces {}", size, ask, most);
        EXPECT_TRUE(got == content) << where << ": got " << got.size() << " bytes";
        EXPECT_FALSE(crossed) << where;
        // The reader is still alive here, so the list is read under the same lock the callback
        // uses.
        std::lock_guard lk(mu);
        for (const auto& [off, n] : preads) {
          // Offsets on MiB boundaries are required only when the device answers in full. After a
          // short answer the next read has to go on from the middle of a piece.
          if (most == 0) {
            EXPECT_EQ(off % static_cast<std::int64_t>(kMiB), 0) << where;
          }
          EXPECT_LE(n, kMiB) << where;
        }
      }
    }
  }
}

// A failing read reaches the caller after every byte before it, and stays; it is never taken for
// the end of the volume.
TEST(BaremetalVolume, ReadAheadErrorsComeAfterTheBytesBeforeThem) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string content = Noise(9 * kMiB, 8);
  struct Case {
    const char* name;
    // No read has the offset -1, so that value turns the failure off.
    std::int64_t fail_at;  // the read at this offset fails with EIO
    std::int64_t size;     // the size the volume had when opened
    std::string error;
  };
  const Case cases[] = {
      {"failing device", 5 * kMiB, 9 * kMiB, "read vol at 5242880: Input/output error"},
      {"failing first read", 0, 9 * kMiB, "read vol at 0: Input/output error"},
      {"device shorter than its size", -1, 9 * kMiB + 7,
       "read vol: the volume ended at byte 9437184 of 9437191 (it shrank while it was read)"},
  };
  for (const Case& c : cases) {
    baremetal::alignedReader r(
        [&](void* b, std::size_t n, std::int64_t off) -> ssize_t {
          // The test is for equality, which works because the reads advance in whole MiB and one
          // of them starts exactly at 5242880, that is 5 MiB.
          if (off == c.fail_at) {
            // errno is set right before the -1, because the reader takes the text of its message
            // from it.
            errno = EIO;
            return -1;
          }
          if (off >= static_cast<std::int64_t>(content.size())) return 0;
          n = std::min(n, content.size() - static_cast<std::size_t>(off));
          std::memcpy(b, content.data() + off, n);
          return static_cast<ssize_t>(n);
        },
        c.size, "vol");
    // 400 KiB does not divide a piece, so the caller is in the middle of its own steps when the
    // failing piece is due.
    std::string got, buf(400 << 10, '\0');
    util::Result<std::size_t> n = std::size_t{0};
    for (int i = 0; i < 1000; ++i) {
      n = r.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.error) << c.name;
    // With a failing offset, everything before it must have arrived; for the short device, that is
    // its whole content.
    const std::size_t before = c.fail_at >= 0 ? static_cast<std::size_t>(c.fail_at) : content.size();
    EXPECT_TRUE(got == content.substr(0, before)) << c.name << ": got " << got.size() << " bytes";
    // The same error must come again: a second call that returned 0 would make the broken volume
    // look complete.
    auto again = r.Read(buf.data(), buf.size());
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), c.error) << c.name;
  }
}

// The units go up by 1024, and plain bytes have no decimals: 1536 / 1024 gives "1.50 KiB". The
// last row, 2^62, is 4 times 2^60 and still fits a signed 64-bit integer.
TEST(BaremetalVolume, HumanBytes) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048576, "1.00 MiB"},
      {(std::int64_t{1} << 30) * 3 / 2, "1.50 GiB"},
      {std::int64_t{1} << 40, "1.00 TiB"},
      {std::int64_t{1} << 62, "4.00 EiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(baremetal::humanBytes(n), want) << n;
}

TEST(BaremetalModule, OneDeviceEntryPerVolumeReadThroughItsReader) {
  testsupport::TempDir dir;
  const std::string content = Noise(5000, 3);
  testsupport::WriteFile(dir / "img", content);
  const std::string spec = (dir / "img").string();
  baremetal::BaremetalModule m;
  config::JobConfig job;
  // The volume is named twice, once with its disk.img, and must be opened as one: the log line
  // below is expected exactly once. "/home" is not a volume and is passed over.
  job.Files.Include = {"baremetal://" + spec, "/home", "baremetal://" + spec + "/disk.img"};
  LogCapture log;
  ASSERT_TRUE(m.StartBackup(job));
  EXPECT_EQ(log.Count("baremetal: snapshot \"" + spec + "\" -> " + spec), 1) << log.Text();
  // Missing disk metadata is only logged; StartBackup has already succeeded and the volume can
  // still be read.
  EXPECT_TRUE(log.Has("baremetal: metadata unavailable for \"" + spec +
                      "\": disk metadata capture is only available on Windows"));

  auto it = m.GetIterator(job);
  ASSERT_TRUE(it && *it);
  std::vector<engine::VFile> seen;
  // The scan is given the bare volume, but the entry it reports carries the full path ending in
  // disk.img.
  ASSERT_TRUE((*it)->Scan("baremetal://" + spec, [&](engine::VFile f) { seen.push_back(std::move(f)); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, "Device");
  EXPECT_EQ(seen[0].FullPath, "baremetal://" + spec + "/disk.img");
  EXPECT_EQ(seen[0].LabelPath, "[bare-metal] " + spec);
  EXPECT_FALSE(
      (*it)->Scan("baremetal://", [&](engine::VFile) { ADD_FAILURE() << "no entry without a volume"; }));

  // Decorating a copy keeps seen[0] without a reader, so that it can be used again after the run
  // has ended.
  engine::VFile f = seen[0];
  // The time is taken before the call, so a modification time set during FileDecorate cannot be
  // smaller.
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(m.FileDecorate(f));
  EXPECT_EQ(f.Size(), static_cast<std::int64_t>(content.size()));
  EXPECT_GE(f.Meta.St_mtime, before);
  EXPECT_TRUE(f.IsBigfile());
  ASSERT_TRUE(f.Reader);
  // The buffer is larger than the 5000 bytes of content, so the room left never drops to 0 and a
  // read of 0 can only mean the end.
  std::string got(8000, '\0');
  std::size_t have = 0;
  for (int i = 0; i < 100; ++i) {
    auto n = f.Reader->Read(got.data() + have, got.size() - have);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    have += *n;
  }
  EXPECT_EQ(got.substr(0, have), content);

  // After the end of the run, and for a volume that was never started, the entry stays unread.
  ASSERT_TRUE(m.EndBackup());
  engine::VFile late = seen[0];
  // Without a snapshot the call still succeeds and only logs the reason; the empty Reader is the
  // sign that there is nothing to send.
  ASSERT_TRUE(m.FileDecorate(late));
  EXPECT_FALSE(late.Reader);
  EXPECT_TRUE(log.Has("baremetal: no snapshot for \"" + spec + "\" (not created in StartBackup?)"));
}

TEST(BaremetalModule, AVolumeThatCannotBeOpenedKeepsNoReader) {
  testsupport::TempDir dir;
  const std::string spec = (dir / "gone").string();
  baremetal::BaremetalModule m;
  config::JobConfig job;
  job.Files.Include = {"baremetal://" + spec};
  // StartBackup does not fail for a volume that does not exist; the failure shows when
  // FileDecorate opens it.
  ASSERT_TRUE(m.StartBackup(job));
  engine::VFile f = m.entries(spec)[0];
  // The capture starts after StartBackup, so it holds only what FileDecorate logs.
  LogCapture log;
  ASSERT_TRUE(m.FileDecorate(f));
  EXPECT_FALSE(f.Reader);
  EXPECT_TRUE(log.Has("baremetal: open snapshot " + spec + ": open " + spec + ": No such file or directory"))
      << log.Text();
}

// chunkdisk's figures, checked against the chunk stream run on its own over the same bytes.
TEST(ChunkDisk, StatisticsMatchTheChunker) {
  testsupport::TempDir dir;
  const std::string block = Noise(3 << 20, 4);
  // Three, two, three and one MiB make 9 MiB. The repeated block and the run of zeros give the
  // statistics duplicates to find.
  const std::string content = block + std::string(2 << 20, '\0') + block + Noise(1 << 20, 5);
  testsupport::WriteFile(dir / "img", content);

  struct Case {
    baremetal::ChunkDiskOptions opts;
    std::int64_t length;  // bytes read
    std::string limit_line;
  };
  const std::vector<Case> cases = {
      {{.avg_mib = 1}, static_cast<std::int64_t>(content.size()), ""},
      {{.avg_mib = 1, .limit = 4 << 20, .lz4_level = 0}, 4 << 20, "Limit      : 4.00 MiB"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto st = baremetal::ChunkDisk((dir / "img").string(), c.opts, out);
    ASSERT_TRUE(st) << st.error().message();

    util::FileReader* raw = nullptr;
    auto f = util::FileReader::Open((dir / "img").string());
    ASSERT_TRUE(f);
    raw = f->get();
    // Limits the reader to the first bytes, as the limit option does for ChunkDisk. Once left is 0
    // it asks for no bytes, so nothing more can come out and the chunker sees the end. A failed
    // read leaves the count alone.
    struct Cut final : util::Reader {
      util::Reader& r;
      std::int64_t left;
      Cut(util::Reader& r, std::int64_t n) : r(r), left(n) {}
      util::Result<std::size_t> Read(char* b, std::size_t n) override {
        n = std::min<std::size_t>(n, static_cast<std::size_t>(left));
        auto got = r.Read(b, n);
        if (got) left -= static_cast<std::int64_t>(*got);
        return got;
      }
    } cut(*raw, c.length);
    // A third, the whole and one and a half times the average of 1 MiB, in that order. These must
    // equal what ChunkDisk derives from avg_mib = 1, or the two sets of chunks would differ and no
    // figure would match.
    auto rabin = chunker::NewRabinMinMax(&cut, (1 << 20) / 3, 1 << 20, (1 << 20) + (1 << 19));
    rabin.WithData();
    rabin.WithLz4();
    // A negative level leaves the chunker's own default in place; the expected report line then
    // shows 1.
    if (c.opts.lz4_level >= 0) rabin.SetLz4Level(c.opts.lz4_level);
    auto chunks = chunker::CollectChunks(rabin);
    ASSERT_TRUE(chunks);
    std::unordered_set<std::string> shas;
    std::int64_t unique = 0, stored = 0;
    for (const auto& ch : *chunks) {
      // insert reports true only for a digest not seen before, so a repeated chunk adds nothing.
      // The unique figure counts bytes as read, the stored one their compressed payload.
      if (shas.insert(ch.Sha).second) {
        unique += ch.End - ch.Start;
        stored += static_cast<std::int64_t>(ch.Bytes.size());
      }
    }
    // The second case stops at 4 MiB, before the block comes round again, so there the repeats
    // have to come from the zeros.
    ASSERT_LT(shas.size(), chunks->size()) << "the fixture repeats a block: some chunks must repeat";
    // 100.0 forces a floating-point division, and both cases have a length above zero.
    auto pct = [&](std::int64_t n) { return fmt::format("{:.1f}", 100.0 * n / c.length); };
    std::vector<std::string> want = {"Source     : " + (dir / "img").string(),
                                     fmt::format("Size       : 9.00 MiB ({} bytes)", content.size())};
    if (!c.limit_line.empty()) want.push_back(c.limit_line);
    want.push_back(
        fmt::format("lz4 level  : {} (0=Fast, 1..9=HC)", c.opts.lz4_level >= 0 ? c.opts.lz4_level : 1));
    want.push_back("---");
    want.push_back(fmt::format("Read       : {} ({} bytes)", baremetal::humanBytes(c.length), c.length));
    want.push_back(fmt::format("Chunks     : {} total, {} unique", chunks->size(), shas.size()));
    want.push_back(fmt::format("Unique     : {} ({}% of read)", baremetal::humanBytes(unique), pct(unique)));
    want.push_back(
        fmt::format("Stored     : {} lz4 ({}% of read)", baremetal::humanBytes(stored), pct(stored)));
    auto lines = util::Split(out.str(), "\n");
    // The range below would run past the end if there were fewer lines, so the test has to stop
    // here.
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(want.size())),
        want);
    // The elapsed time changes from run to run, so only the presence of its line is checked.
    EXPECT_TRUE(out.str().find("\nElapsed    : ") != std::string::npos) << out.str();
  }
}

std::string Lz4Decode(const std::string& frame) {
  compression::StringReader src(frame);
  auto rd = compression::Lz4Reader::New(&src);
  // An ASSERT would need a function that returns nothing, so a failure is noted here and an empty
  // string returned, which then fails the caller's comparison too.
  EXPECT_TRUE(rd.has_value());
  if (!rd) return {};
  std::string out;
  compression::StringWriter sink(&out);
  auto st = compression::Copy(sink, **rd);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// Zero regions take shortcuts in the chunk stream (a zero chunk's digest and frame are made once per
// length, its bytes not copied again): every chunk still carries the digests and the payload of its
// own bytes, whether it is all zeros, starts with zeros held back across a read, or is a shorter
// zero tail.
TEST(ChunkDisk, ZeroChunksKeepTheDigestsAndFramesOfTheirBytes) {
  // 8 zero chunks, then a chunk whose zeros run past the chunker's first 512 KiB read before its
  // first other byte; noise; zero chunks again; a zero tail shorter than the minimum.
  constexpr std::size_t kMin = 60000;
  const std::string noise = Noise(400 << 10, 9);
  // Eight minimum chunks use up 480000 zeros, so the ninth starts there and meets its "x" at
  // 530000, beyond the 524288 bytes of a 512 KiB read. The chunker must carry those zeros over to
  // the next read.
  const std::string content = std::string(8 * kMin + 50000, '\0') + "x" + noise +
                              std::string(4 * kMin, '\0') + noise.substr(0, 1000) +
                              std::string(3 * kMin + 777, '\0');
  // Without lz4 the payload must be the chunk's plain bytes, with it a frame that decodes to them;
  // the digests are those of the plain bytes both times.
  for (bool lz4 : {true, false}) {
    compression::StringReader rd(content);
    auto r = chunker::NewRabinMinMax(&rd, kMin, 3 * kMin, 4 * kMin + 1);
    r.WithData();
    if (lz4) r.WithLz4();
    auto chunks = chunker::CollectChunks(r);
    ASSERT_TRUE(chunks) << chunks.error().message();
    std::int64_t at = 0;
    int zero_chunks = 0, zero_heads = 0;
    auto prefix = chunker::NewSha1();
    for (const auto& c : *chunks) {
      // Each chunk must start where the last one ended, so a gap or an overlap is caught before
      // its bytes are cut from the content.
      ASSERT_EQ(c.Start, at);
      const std::string bytes =
          content.substr(static_cast<std::size_t>(c.Start), static_cast<std::size_t>(c.End - c.Start));
      EXPECT_EQ(c.Sha, chunker::Hex(chunker::Sha1Of(bytes))) << "chunk at " << c.Start << " lz4 " << lz4;
      // The running digest takes in the chunks one after another, so FullSha is checked against
      // everything from the start of the content to the end of this chunk.
      prefix->Write(bytes.data(), bytes.size());
      EXPECT_EQ(c.FullSha, chunker::Hex(prefix->Sum())) << "chunk at " << c.Start << " lz4 " << lz4;
      EXPECT_EQ(c.IsL4z, lz4);
      EXPECT_TRUE((lz4 ? Lz4Decode(c.Bytes) : c.Bytes) == bytes) << "chunk at " << c.Start << " lz4 " << lz4;
      const bool zero = bytes.find_first_not_of('\0') == std::string::npos;
      zero_chunks += zero ? 1 : 0;
      const auto first = static_cast<std::int64_t>(bytes.find_first_not_of('\0'));
      // In a chunk of zeros the search finds nothing and first means nothing, hence the !zero at
      // the front. What is counted is a chunk that starts within the first 512 KiB and has its
      // first other byte after it.
      zero_heads += !zero && c.Start < (512 << 10) && c.Start + first > (512 << 10) ? 1 : 0;
      at = c.End;
    }
    // Together with the check on Start, this shows that the chunks cover the content to its last
    // byte.
    EXPECT_EQ(at, static_cast<std::int64_t>(content.size()));
    // The fixture does what it says.
    EXPECT_GE(zero_chunks, 12);
    EXPECT_EQ(zero_heads, 1);
    ASSERT_FALSE(chunks->empty());
    // The minimum size does not bind the last chunk: what remains at the end is given out even if
    // it is shorter.
    EXPECT_LT(chunks->back().End - chunks->back().Start, static_cast<std::int64_t>(kMin));
    EXPECT_EQ(content.substr(static_cast<std::size_t>(chunks->back().Start)).find_first_not_of('\0'),
              std::string::npos);
  }
}

TEST(ChunkDisk, EmptyFileAndFailures) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "empty", "");
  std::ostringstream out;
  ASSERT_TRUE(baremetal::ChunkDisk((dir / "empty").string(), {}, out));
  // The empty file has no Size line, and its percentages are 0.0 although the length they divide
  // by is zero. Only this beginning is compared, since the elapsed time that can follow would
  // vary.
  const std::string want = "Source     : " + (dir / "empty").string() +
                           "\n"
                           "lz4 level  : 1 (0=Fast, 1..9=HC)\n"
                           "---\n"
                           "Read       : 0 B (0 bytes)\n"
                           "Chunks     : 0 total, 0 unique\n"
                           "Unique     : 0 B (0.0% of read)\n"
                           "Stored     : 0 B lz4 (0.0% of read)\n";
  EXPECT_EQ(out.str().substr(0, want.size()), want);

  std::ostringstream none;
  // The request for a shadow copy fails with the platform's message, not with an error from
  // opening the device.
  auto st = baremetal::ChunkDisk("/dev/sda1", {.vss = true}, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VSS shadow copies are only available on Windows");
  auto meta = baremetal::DiskMeta("C:", none);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "disk metadata capture is only available on Windows");
}

// A stand-in server that stores whatever it is sent and records the final posts.
class StoringClient : public backuptest::UnusedClient {
 public:
  util::Result<protocol::BigFileResponse> BigFullPost(const std::string&, const engine::BackupPath& path,
                                                      const std::string&, const std::string& sha,
                                                      const std::vector<chunker::Chunk>& chunks) override {
    std::lock_guard lk(mu);
    // The digest of the whole file tells the two kinds of post apart. Without it the client is
    // asking which chunks to send, and the answer is "send" for each of them; with it the post is
    // the final one and its path is recorded.
    if (!sha.empty()) finals.push_back(path);
    protocol::BigFileResponse r;
    r.Fid = "f1";
    for (const auto& c : chunks) r.Segments.push_back({.Res = sha.empty() ? "send" : "ok", .Sha = c.Sha});
    return r;
  }
  util::Result<std::int64_t> BigFullSegBuffer(const chunker::Chunk& c, const std::string&, const std::string&,
                                              const std::string&) override {
    // Reports the full payload as received, so an upload never looks cut short.
    return static_cast<std::int64_t>(c.Bytes.size());
  }
  std::mutex mu;
  std::vector<std::string> finals;
};

TEST(BaremetalSend, AVolumeThatShrinksWhileItIsReadIsNotRecorded) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "img", Noise(24 << 20, 6));
  StoringClient client;
  auto stats = engine::NewStats();
  backup::RunContext ctx;
  ctx.Client = &client;
  ctx.Stats = stats.get();
  ctx.Bid = "b1";

  struct Case {
    const char* name;
    std::int64_t cut_to;  // the image's size once opened; -1 leaves it whole
    std::size_t finals;
  };
  // The whole image must come first: the second case cuts the same file down and nothing restores
  // it.
  for (const Case& c : {Case{"whole", -1, 1}, Case{"shrunk", 12 << 20, 0}}) {
    baremetal::BaremetalModule m;
    config::JobConfig job;
    job.Files.Include = {"baremetal://" + (dir / "img").string()};
    ASSERT_TRUE(m.StartBackup(job));
    engine::VFile f = m.entries((dir / "img").string())[0];
    ASSERT_TRUE(m.FileDecorate(f));
    ASSERT_TRUE(f.Reader);
    // The cut comes after FileDecorate has opened the volume, so the reader still expects the 24
    // MiB it saw then.
    if (c.cut_to >= 0) fs::resize_file(dir / "img", static_cast<std::uintmax_t>(c.cut_to));
    client.finals.clear();
    // The statistics are shared by both cases, so only the difference from this value belongs to
    // the current one.
    const auto failed_before = stats->Values().FailedFiles;
    // The runner is called on this same thread, so the entry must be queued and the channel closed
    // before it starts. One slot is enough for send to return without a receiver.
    backup::VFileChan big(1);
    util::WaitGroup wg;
    wg.Add();
    big.send(f);
    big.close();
    backup::BigstreamRunner(ctx, "bigstream0: ", big, wg);
    // The shrunk volume may have sent chunks before the error, but no final post may follow, and
    // it has to count as one failed file.
    EXPECT_EQ(client.finals.size(), c.finals) << c.name;
    EXPECT_EQ(stats->Values().FailedFiles - failed_before, c.finals == 1 ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace volumestest
