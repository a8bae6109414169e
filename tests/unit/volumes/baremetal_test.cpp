// Bare-metal volumes on image files: the path scheme and restore names, the aligned reader, the
// module's hooks, the chunkdisk statistics, and a volume that shrinks while it is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <unordered_set>

#include "engine/vfile.h"  // before the fake client, which uses it
#include "../backup/fake_client.h"
#include "backup/bigstream_runner.h"
#include "chunker/chunker.h"
#include "modules/baremetal/chunkdisk.h"
#include "modules/baremetal/module.h"
#include "modules/baremetal/volume.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace volumestest {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;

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
    bool owned;                         // SupportScheme
    std::optional<std::string> restore; // ExtractRestore's name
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
  const std::string content = Noise((3 << 20) + 5, 1);
  testsupport::WriteFile(dir / "img", content);
  for (std::size_t ask : {std::size_t{3} << 20, std::size_t{4096}, std::size_t{1}}) {
    auto v = baremetal::OpenVolume((dir / "img").string(), false);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->Size(), static_cast<std::int64_t>(content.size()));
    std::string got, buf(ask, '\0');
    std::vector<std::size_t> pieces;
    for (int i = 0; i < (8 << 20); ++i) {
      auto n = (*v)->Read(buf.data(), ask);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      pieces.push_back(*n);
      got.append(buf.data(), *n);
      if (ask == 1 && got.size() > 3000) break;  // byte by byte: the first pieces tell enough
    }
    if (ask == 1) {
      EXPECT_EQ(got, content.substr(0, got.size()));
      continue;
    }
    EXPECT_EQ(got, content) << ask;
    if (ask > baremetal::kAlignedReadSize) {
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

  testsupport::WriteFile(dir / "img", Noise(3 << 20, 2));
  auto v = baremetal::OpenVolume((dir / "img").string(), false);
  ASSERT_TRUE(v);
  std::string buf(1 << 20, '\0');
  ASSERT_EQ(*(*v)->Read(buf.data(), buf.size()), std::size_t{1} << 20);
  fs::resize_file(dir / "img", (1 << 20) + (1 << 19));
  ASSERT_EQ(*(*v)->Read(buf.data(), buf.size()), std::size_t{1} << 19);
  auto end = (*v)->Read(buf.data(), buf.size());
  ASSERT_FALSE(end) << "a volume cut short must not read as a complete one";
  EXPECT_EQ(end.error().message(), "read " + (dir / "img").string() +
                                       ": the volume ended at byte 1572864 of 3145728 (it shrank while it was read)");
}

TEST(BaremetalVolume, HumanBytes) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},   {1048576, "1.00 MiB"},    {(std::int64_t{1} << 30) * 3 / 2, "1.50 GiB"},
      {std::int64_t{1} << 40, "1.00 TiB"}, {std::int64_t{1} << 62, "4.00 EiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(baremetal::humanBytes(n), want) << n;
}

TEST(BaremetalModule, OneDeviceEntryPerVolumeReadThroughItsReader) {
  testsupport::TempDir dir;
  const std::string content = Noise(5000, 3);
  testsupport::WriteFile(dir / "img", content);
  const std::string spec = (dir / "img").string();
  baremetal::BaremetalModule m;
  config::JobConfig job;
  job.Files.Include = {"baremetal://" + spec, "/home", "baremetal://" + spec + "/disk.img"};
  LogCapture log;
  ASSERT_TRUE(m.StartBackup(job));
  EXPECT_EQ(log.Count("baremetal: snapshot \"" + spec + "\" -> " + spec), 1) << log.Text();
  EXPECT_TRUE(log.Has("baremetal: metadata unavailable for \"" + spec +
                      "\": disk metadata capture is only available on Windows"));

  auto it = m.GetIterator(job);
  ASSERT_TRUE(it && *it);
  std::vector<engine::VFile> seen;
  ASSERT_TRUE((*it)->Scan("baremetal://" + spec, [&](engine::VFile f) { seen.push_back(std::move(f)); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, "Device");
  EXPECT_EQ(seen[0].FullPath, "baremetal://" + spec + "/disk.img");
  EXPECT_EQ(seen[0].LabelPath, "[bare-metal] " + spec);
  EXPECT_FALSE((*it)->Scan("baremetal://", [&](engine::VFile) { ADD_FAILURE() << "no entry without a volume"; }));

  engine::VFile f = seen[0];
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(m.FileDecorate(f));
  EXPECT_EQ(f.Size(), static_cast<std::int64_t>(content.size()));
  EXPECT_GE(f.Meta.St_mtime, before);
  EXPECT_TRUE(f.IsBigfile());
  ASSERT_TRUE(f.Reader);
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
  ASSERT_TRUE(m.StartBackup(job));
  engine::VFile f = m.entries(spec)[0];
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
    auto rabin = chunker::NewRabinMinMax(&cut, (1 << 20) / 3, 1 << 20, (1 << 20) + (1 << 19));
    rabin.WithData();
    rabin.WithLz4();
    if (c.opts.lz4_level >= 0) rabin.SetLz4Level(c.opts.lz4_level);
    auto chunks = chunker::CollectChunks(rabin);
    ASSERT_TRUE(chunks);
    std::unordered_set<std::string> shas;
    std::int64_t unique = 0, stored = 0;
    for (const auto& ch : *chunks) {
      if (shas.insert(ch.Sha).second) {
        unique += ch.End - ch.Start;
        stored += static_cast<std::int64_t>(ch.Bytes.size());
      }
    }
    ASSERT_LT(shas.size(), chunks->size()) << "the fixture repeats a block: some chunks must repeat";
    auto pct = [&](std::int64_t n) { return fmt::format("{:.1f}", 100.0 * n / c.length); };
    std::vector<std::string> want = {"Source     : " + (dir / "img").string(),
                                     fmt::format("Size       : 9.00 MiB ({} bytes)", content.size())};
    if (!c.limit_line.empty()) want.push_back(c.limit_line);
    want.push_back(fmt::format("lz4 level  : {} (0=Fast, 1..9=HC)", c.opts.lz4_level >= 0 ? c.opts.lz4_level : 1));
    want.push_back("---");
    want.push_back(fmt::format("Read       : {} ({} bytes)", baremetal::humanBytes(c.length), c.length));
    want.push_back(fmt::format("Chunks     : {} total, {} unique", chunks->size(), shas.size()));
    want.push_back(fmt::format("Unique     : {} ({}% of read)", baremetal::humanBytes(unique), pct(unique)));
    want.push_back(fmt::format("Stored     : {} lz4 ({}% of read)", baremetal::humanBytes(stored), pct(stored)));
    auto lines = util::Split(out.str(), "\n");
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(want.size())),
              want);
    EXPECT_TRUE(out.str().find("\nElapsed    : ") != std::string::npos) << out.str();
  }
}

TEST(ChunkDisk, EmptyFileAndFailures) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "empty", "");
  std::ostringstream out;
  ASSERT_TRUE(baremetal::ChunkDisk((dir / "empty").string(), {}, out));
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
    if (!sha.empty()) finals.push_back(path);
    protocol::BigFileResponse r;
    r.Fid = "f1";
    for (const auto& c : chunks) r.Segments.push_back({.Res = sha.empty() ? "send" : "ok", .Sha = c.Sha});
    return r;
  }
  util::Result<std::int64_t> BigFullSegBuffer(const chunker::Chunk& c, const std::string&, const std::string&,
                                              const std::string&) override {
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
  for (const Case& c : {Case{"whole", -1, 1}, Case{"shrunk", 12 << 20, 0}}) {
    baremetal::BaremetalModule m;
    config::JobConfig job;
    job.Files.Include = {"baremetal://" + (dir / "img").string()};
    ASSERT_TRUE(m.StartBackup(job));
    engine::VFile f = m.entries((dir / "img").string())[0];
    ASSERT_TRUE(m.FileDecorate(f));
    ASSERT_TRUE(f.Reader);
    if (c.cut_to >= 0) fs::resize_file(dir / "img", static_cast<std::uintmax_t>(c.cut_to));
    client.finals.clear();
    const auto failed_before = stats->Values().FailedFiles;
    backup::VFileChan big(1);
    util::WaitGroup wg;
    wg.Add();
    big.send(f);
    big.close();
    backup::BigstreamRunner(ctx, "bigstream0: ", big, wg);
    EXPECT_EQ(client.finals.size(), c.finals) << c.name;
    EXPECT_EQ(stats->Values().FailedFiles - failed_before, c.finals == 1 ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace volumestest
