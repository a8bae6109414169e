// The VMA writer judged by the independent reader of tests/vm: digests, configuration, device
// table, extents and every byte of every disk, holes included.
#include <gtest/gtest.h>

#include <fstream>

#include "modules/vm/vma.h"
#include "support/test_support.h"
#include "vm/qemu_peer.h"
#include "vm/vma_reader.h"

namespace {

namespace vma = modules::vm::vma;
namespace fs = std::filesystem;

// A stream over bytes, handing out at most `step` bytes per read (a network stream's shape).
class Chunky final : public util::Reader {
 public:
  Chunky(std::string d, std::size_t step = 7777) : d_(std::move(d)), step_(step) {}
  // A read gives the smallest of the room asked for, the step and what is left. With the default
  // step and a large buffer, 10000 bytes come out as 7777, 2223 and then 0, which marks the end.
  // pos_ never passes the size, so the subtraction cannot wrap.
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, step_, d_.size() - pos_});
    std::copy_n(d_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  std::size_t step_, pos_ = 0;
};

class Failing final : public util::Reader {
 public:
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The error comes only after good data: with reads of 1000 bytes or more, the
    // hundred-and-first call fails. The writer has therefore already accepted part of this disk.
    if (given_ >= 100000) return util::Fail("download broke");
    const std::size_t k = std::min<std::size_t>(n, 1000);
    std::fill_n(buf, k, 'x');
    given_ += k;
    return k;
  }

 private:
  std::size_t given_ = 0;
};

// An empty err means that both writing and reading back worked. The "write: " prefix tells a
// writer's failure from one found by the reader.
struct Written {
  std::string err;
  vmtest::VmaArchive a;
};

Written WriteAndRead(const fs::path& p, const std::string& conf, const std::vector<std::pair<std::string, std::string>>& disks) {
  // The disks hold raw pointers into these streams, so the streams must outlive the Write call.
  // Holding them through unique_ptr keeps the pointers valid when the vector grows.
  std::vector<std::unique_ptr<Chunky>> streams;
  std::vector<vma::Disk> in;
  for (const auto& [name, data] : disks) {
    streams.push_back(std::make_unique<Chunky>(data));
    in.push_back({name, static_cast<std::int64_t>(data.size()), streams.back().get()});
  }
  Written w;
  auto st = vma::Write(p.string(), conf, in);
  if (!st) {
    w.err = "write: " + st.error().message();
    return w;
  }
  w.err = vmtest::ReadVma(p.string(), w.a);
  return w;
}

TEST(VmaWriter, DisksConfigAndHolesSurviveTheRoundTrip) {
  testsupport::TempDir dir;
  const std::string conf = "name: web\nscsi0: local-lvm:vm-101-disk-0\n";
  // 4097 is one 4096-byte block plus a single byte, so the last block is almost empty and the
  // exact size must come from the device table.
  const std::string d1 = vmtest::PatternBytes((5 << 20) + 4097, 1);  // ends inside a block
  // An extent covers 59 clusters of 65536 bytes, so this disk fills two extents and puts one more
  // cluster in a third.
  const std::string d2 = vmtest::PatternBytes(59 * 65536 * 2 + 65536, 2);
  auto w = WriteAndRead(dir / "a.vma", conf, {{"drive-scsi0", d1}, {"drive-virtio1", d2}});
  ASSERT_EQ(w.err, "");
  ASSERT_EQ(w.a.configs.size(), 1u);
  EXPECT_EQ(w.a.configs["qemu-server.conf"], conf);
  ASSERT_EQ(w.a.devices.size(), 2u);
  // Device ids start at 1, while the vector counts from 0.
  EXPECT_EQ(w.a.devices[0].id, 1);
  EXPECT_EQ(w.a.devices[0].name, "drive-scsi0");
  EXPECT_EQ(w.a.devices[1].name, "drive-virtio1");
  EXPECT_EQ(w.a.devices[0].size, d1.size());
  EXPECT_TRUE(w.a.devices[0].data == d1);
  EXPECT_TRUE(w.a.devices[1].data == d2);
  // Holes cost only their mask bits: the file is smaller than the data.
  EXPECT_LT(fs::file_size(dir / "a.vma"), d1.size() + d2.size());
  // The configuration sits at blob offset 20 with its exact length; the device names follow it.
  std::ifstream f(dir / "a.vma", std::ios::binary);
  std::string h(65536, '\0');
  f.read(h.data(), 65536);
  // The configuration is 41 bytes long, 0x29, stored low byte first. The explicit length 2 keeps
  // the zero byte in the expected string.
  EXPECT_EQ(h.substr(12288 + 20, 2), std::string("\x29\x00", 2));
  EXPECT_EQ(h.substr(12288 + 22, conf.size()), conf);
  // The 2 skips the next blob's own length field. The name is 11 characters and its terminating
  // zero makes 12.
  EXPECT_EQ(h.substr(12288 + 22 + conf.size() + 2, 12), std::string("drive-scsi0\0", 12));
}

TEST(VmaWriter, ExtentBoundaries) {
  struct Case {
    const char* name;
    std::string disk;
    std::vector<int> block_counts;
    std::vector<std::vector<std::uint16_t>> masks;  // only checked when given
  };
  // 59 clusters of 16 blocks each make 944 blocks, the most one extent holds. One further byte has
  // to open a second extent with a single block.
  std::string full(59 * 65536, '\x5a');
  std::string plus_one = full + "!";
  std::vector<Case> cases = {
      {"exactly one extent", full, {59 * 16}, {}},
      {"one more byte", plus_one, {59 * 16, 1}, {}},
      {"1 MiB of zeros", std::string(1 << 20, '\0'), {0}, {std::vector<std::uint16_t>(16, 0)}},
      {"empty disk", "", {}, {}},
  };
  // A mask has one bit per block: 0xffff is a cluster with its 16 blocks stored, and 1 says that
  // only the first block is there.
  cases[1].masks = {std::vector<std::uint16_t>(59, 0xffff), {1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto w = WriteAndRead(dir / "e.vma", "c", {{"drive-scsi0", c.disk}});
    ASSERT_EQ(w.err, "");
    EXPECT_EQ(w.a.extentBlockCounts, c.block_counts);
    if (!c.masks.empty()) {
      EXPECT_EQ(w.a.extentMasks, c.masks);
    }
    EXPECT_TRUE(w.a.devices[0].data == c.disk);
  }
}

TEST(VmaWriter, ShortStreamGivesTheSizeReadAndFailureRemovesTheFile) {
  testsupport::TempDir dir;
  Chunky short_stream(std::string(100000, 'a'));
  // The disk claims 1 MiB but its stream ends after 100000 bytes. That is no error: the archive
  // must record the size actually read.
  std::vector<vma::Disk> in{{"drive-scsi0", 1 << 20, &short_stream}};
  ASSERT_TRUE(vma::Write((dir / "s.vma").string(), "c", in));
  vmtest::VmaArchive a;
  ASSERT_EQ(vmtest::ReadVma((dir / "s.vma").string(), a), "");
  EXPECT_EQ(a.devices[0].size, 100000u);

  Chunky ok(std::string(70000, 'b'));
  Failing bad;
  // The first disk is complete when the second breaks, so there is a partly written file to
  // remove. The message names the disk that failed.
  std::vector<vma::Disk> broken{{"drive-scsi0", 70000, &ok}, {"drive-scsi1", 1 << 20, &bad}};
  auto st = vma::Write((dir / "b.vma").string(), "c", broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk drive-scsi1: download broke");
  EXPECT_FALSE(fs::exists(dir / "b.vma"));

  auto nodir = vma::Write((dir / "none" / "x.vma").string(), "c", {});
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message().rfind("create: ", 0), 0u);
  // A blob's length field has two bytes and ends at 65535, so a configuration of 70000 bytes must
  // be refused.
  EXPECT_FALSE(vma::Write((dir / "big.vma").string(), std::string(70000, 'c'), {}));
}

TEST(VmaWriter, TwoArchivesOfOneInputDifferOnlyInUuidTimeAndDigests) {
  testsupport::TempDir dir;
  const std::string d = vmtest::PatternBytes(3 << 20, 9);
  auto a = WriteAndRead(dir / "1.vma", "conf", {{"drive-scsi0", d}});
  auto b = WriteAndRead(dir / "2.vma", "conf", {{"drive-scsi0", d}});
  ASSERT_EQ(a.err, "");
  ASSERT_EQ(b.err, "");
  EXPECT_NE(a.a.uuid, b.a.uuid);
  std::string fa = testsupport::ReadFile(dir / "1.vma"), fb = testsupport::ReadFile(dir / "2.vma");
  ASSERT_EQ(fa.size(), fb.size());
  // Blanks what may differ between two runs and leaves the rest to be compared byte for byte. The
  // walk from extent to extent needs the block count, which therefore stays in place.
  auto blank = [](std::string& s) {
    std::fill_n(s.begin() + 8, 40, '\0');  // uuid, ctime, digest
    for (std::size_t pos = 65536; pos < s.size();) {
      std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(pos) + 8, 32, '\0');  // uuid, digest
      // The count is stored high byte first. A full extent's 944 is 0x03b0; without the unsigned
      // casts, 0xb0 could be taken as negative and spoil the step to the next extent.
      const std::size_t blocks = (static_cast<unsigned char>(s[pos + 6]) << 8) | static_cast<unsigned char>(s[pos + 7]);
      pos += 512 + blocks * 4096;
    }
  };
  blank(fa);
  blank(fb);
  EXPECT_TRUE(fa == fb);
}

}  // namespace
