// The restore archive reader and extraction, on archives built by the tests.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "compression/compression.h"
#include "restore/varchive.h"
#include "restore_test_util.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using restoretest::Archive;
using restoretest::LE;
using testsupport::ReadFile;

// Reads every entry with Next; the error text when one fails.
struct Walk {
  // Entries read before a failure stay here, so a test can check both what was read and why the
  // walk stopped.
  std::vector<restore::VArchiveEntry> entries;
  // Empty when the walk reached the end of the archive, which is how the tests tell a clean end
  // from a failure.
  std::string error;
};

// Calls Next and nothing else, so the data blocks between two headers have to be skipped by the
// reader itself. A broken block length therefore shows up here as an error although no data is
// asked for.
Walk WalkAll(const std::string& bytes) {
  Walk w;
  compression::StringReader src(bytes);
  auto r = restore::NewVArchiveReader(src);
  if (!r) {
    w.error = "not an archive";
    return w;
  }
  // The bound turns a reader that never reports its end into a test failure instead of a hang.
  for (int i = 0; i < 10000; ++i) {
    auto n = r->Next();
    if (!n) {
      w.error = n.error().message();
      return w;
    }
    // Next has three outcomes: a failed result, a result holding nothing at the end of the
    // archive, and a result holding an entry. That is why the entry below is reached through two
    // dereferences.
    if (!*n) return w;
    w.entries.push_back(**n);
  }
  w.error = "too many entries";
  return w;
}

// Builds a fresh reader for each call, so the same bytes can be walked, listed and extracted
// independently. A stream that cannot be opened and a failing extraction both come back as a
// failed status.
util::Status ExtractTo(const std::string& bytes, const std::string& prefix,
                       const restore::ProgressFn& p = {}) {
  compression::StringReader src(bytes);
  auto r = restore::NewVArchiveReader(src);
  if (!r) return util::Fail("not an archive");
  return r->Extract(prefix, nullptr, p);
}

// Folds failure into the returned text, so one string comparison covers the listing, its totals
// and the absence of an error.
std::string ListOf(const std::string& bytes) {
  compression::StringReader src(bytes);
  auto r = restore::NewVArchiveReader(src);
  if (!r) return "not an archive";
  std::ostringstream out;
  auto st = r->List(out);
  if (!st) return "error: " + st.error().message();
  return out.str();
}

// Repeatable bytes that compress badly: the same length and seed give the same string, so a test
// can rebuild or compare the content without storing it.
std::string Pseudo(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so the byte is taken from bit
    // 16 upwards.
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Looks at the path itself and not through a link. A failed lookup gives 07777, which no test here
// expects, so a missing file fails the comparison.
mode_t PermOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// A failed lookup gives -1, a time no test here expects.
time_t MtimeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// Fails on the very first read, which separates a stream that cannot be read from one that is
// merely empty.
class FailingReader final : public util::Reader {
 public:
  util::Result<std::size_t> Read(char*, std::size_t) override { return util::Fail("boom"); }
};

TEST(VArchiveReader, EveryBlockTypeAndListing) {
  Archive a;
  a.Dir("/d", 0750)
      .File("/d/f", "hello", compression::kGzip)
      .Link("/d/l", "f")
      .Header({.Type = 7, .Path = "/d/seven", .Mode = 0600})
      .Raw(compression::kNone, "7!")
      .Dir("proxmox:/pve1/web-101")
      .End();

  Walk w = WalkAll(a.str());
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.entries.size(), 5u);
  EXPECT_TRUE(w.entries[0].IsDir());
  EXPECT_EQ(w.entries[0].Mode, 0750);
  EXPECT_EQ(w.entries[1].Type, restore::kEntryFile);
  EXPECT_EQ(w.entries[1].Size, 5);
  EXPECT_EQ(w.entries[1].Mtime, 1700000000);
  EXPECT_TRUE(w.entries[2].IsLink());
  EXPECT_EQ(w.entries[2].LinkDest, "f");
  EXPECT_STREQ(restore::EntryTypeName(w.entries[3].Type), "File") << "an unknown entry type reads as a file";
  // Reading keeps the scheme in front of the path; it is dropped when a target is worked out for
  // extraction.
  EXPECT_EQ(w.entries[4].Path, "proxmox:/pve1/web-101");

  // The entry of type 7 is counted as a file, hence two files (/d/f and /d/seven), two directories
  // and one link for the five entries.
  EXPECT_EQ(ListOf(a.str()),
            "[DIR]\t /d\n[FILE]\t /d/f\n[LINK]\t /d/l\n[FILE]\t /d/seven\n[DIR]\t proxmox:/pve1/web-101\n"
            "TOTAL :\n2\tFILES\n2\tDIRECTORIES\n1\tLINKS\n");
}

TEST(VArchiveReader, HeaderFieldsInOrder) {
  // Each number differs from the others and several are negative or wider than 32 bits, so
  // swapped, truncated or unsigned fields would show. The mode carries file type bits above the
  // permissions, and they must come back untouched.
  restore::VArchiveEntry e{.Type = restore::kEntryFile,
                           .Path = "/p",
                           .Mode = 0100640,
                           .Size = -2,
                           .Uid = 1001,
                           .Gid = -7,
                           .Mtime = 1234567890123,
                           .Ctime = -5,
                           .LinkDest = "dest"};
  Archive a;
  a.Header(e).End();
  Walk w = WalkAll(a.str());
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.entries.size(), 1u);
  const auto& m = w.entries[0];
  EXPECT_EQ(m.Path, "/p");
  EXPECT_EQ(m.Mode, 0100640);
  EXPECT_EQ(m.Size, -2);
  EXPECT_EQ(m.Uid, 1001);
  EXPECT_EQ(m.Gid, -7);
  EXPECT_EQ(m.Mtime, 1234567890123);
  EXPECT_EQ(m.Ctime, -5);
  EXPECT_EQ(m.LinkDest, "dest");
}

TEST(VArchiveReader, EmptyStreamIsAnEmptyArchive) {
  compression::StringReader src("");
  auto r = restore::NewVArchiveReader(src);
  ASSERT_NE(r, nullptr);
  // The type of the next block is read ahead when the reader is made, so the end is already known
  // before any call to Next.
  EXPECT_EQ(r->nextBlocType(), restore::kBlocEnd);
  EXPECT_EQ(ListOf(""), "TOTAL :\n0\tFILES\n0\tDIRECTORIES\n0\tLINKS\n");
  // No end block at all: the end of the stream ends the archive.
  Archive a;
  a.File("/x", "abc");
  Walk w = WalkAll(a.str());
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.entries.size(), 1u);
}

TEST(VArchiveReader, UnreadableStreamIsNotAnArchive) {
  FailingReader src;
  // Making the reader already needs the first block type, so a read error at that point gives no
  // reader at all rather than one that fails later.
  EXPECT_EQ(restore::NewVArchiveReader(src), nullptr);
}

// Zero and negative string lengths stand for the empty string and consume no bytes.
TEST(VArchiveReader, ZeroAndNegativeStringLengths) {
  // Lays out a header by hand: block type 0, entry type 0, path length, mode, size 3, uid 1, gid
  // 2, mtime 42, ctime 43 and link length. No string bytes follow either length, so a reader that
  // consumed some would take them from the next field.
  auto header = [](std::int32_t path_len, std::int32_t link_len) {
    return std::string(1, '\0') + std::string(1, '\0') + LE<std::int32_t>(path_len) + LE<std::int64_t>(0644) +
           LE<std::int64_t>(3) + LE<std::int32_t>(1) + LE<std::int32_t>(2) + LE<std::int64_t>(42) +
           LE<std::int64_t>(43) + LE<std::int32_t>(link_len);
  };
  // INT32_MIN is the extreme case: it has no positive counterpart in 32 bits, and read as unsigned
  // it would be a huge length.
  for (auto [p, l] : std::vector<std::pair<int, int>>{{0, 0}, {-1, -1}, {INT32_MIN, -100}}) {
    SCOPED_TRACE(std::to_string(p) + "/" + std::to_string(l));
    Archive a;
    // The ordinary file behind the handmade header proves that the reader stopped at the right
    // byte; one byte too many or too few would spoil its path.
    a.Bytes(header(p, l)).File("/next", "n").End();
    Walk w = WalkAll(a.str());
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].Path, "");
    EXPECT_EQ(w.entries[0].LinkDest, "");
    EXPECT_EQ(w.entries[0].Mtime, 42);
    EXPECT_EQ(w.entries[0].Ctime, 43);
    EXPECT_EQ(w.entries[1].Path, "/next");
  }
}

TEST(VArchiveReader, BlockTypeOutOfPlace) {
  {
    Archive a;
    // Type 4 is neither a header (0) nor a data block (1). The reader is still created, and the
    // error comes from the first Next.
    a.Bytes(std::string(1, '\x04'));
    Walk w = WalkAll(a.str());
    EXPECT_EQ(w.error, "invalid header bloc type");
  }
  {
    Archive a;
    a.File("/x");
    compression::StringReader src(a.str());
    auto r = restore::NewVArchiveReader(src);
    ASSERT_NE(r, nullptr);
    // The archive begins with a header, so asking for data before Next has consumed it must fail
    // instead of taking header bytes for content.
    auto bloc = r->ReadBloc(nullptr);
    ASSERT_FALSE(bloc);
    EXPECT_EQ(bloc.error().message(), "invalid data bloc type");
  }
}

TEST(VArchiveReader, UnknownCodecAndUndecodablePayload) {
  struct Case {
    const char* name;
    std::int8_t codec;
    std::string payload;
    // Searched for inside the message. An empty text is found in any message, so the lz4 case
    // checks just that extraction fails.
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"unknown codec", 3, "xx", "unknown compression algorithm: 3"},
      {"negative codec", -1, "xx", "unknown compression algorithm: -1"},
      {"gzip codec on plain bytes", compression::kGzip, "not gzip at all", "gzip"},
      {"lz4 codec on plain bytes", compression::kLz4, "not lz4 at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Archive a;
    // Raw stores the payload as given under the codec byte, which is how bytes that do not match
    // their codec get into the archive. Data, in contrast, takes plain content and encodes it.
    a.File("/ok", "kept").Header({.Path = "/bad", .Mode = 0644}).Raw(c.codec, c.payload).End();
    auto st = ExtractTo(a.str(), dir.path().string() + "/");
    // A block that cannot be decoded ends the extraction with its own message, unlike a refused
    // path, which is counted while the rest goes on.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    EXPECT_EQ(ReadFile(dir / "ok"), "kept") << "files written before the error stay";
    // Listing skips data blocks without decoding them.
    EXPECT_EQ(ListOf(a.str()), "[FILE]\t /ok\n[FILE]\t /bad\nTOTAL :\n2\tFILES\n0\tDIRECTORIES\n0\tLINKS\n");
  }
}

// Cutting the stream anywhere inside a header or a data block fails; cutting between blocks is a
// clean end.
TEST(VArchiveReader, TruncatedAtEveryField) {
  // A link exercises both strings of a header, and the file adds a compressed data block. The
  // sizes noted between the calls mark the two places where a cut falls between blocks.
  Archive a;
  a.Link("/l", "target");
  const std::size_t link_end = a.size();
  a.Header({.Path = "/f", .Mode = 0644, .Size = 13});
  const std::size_t header_end = a.size();
  a.Data(compression::kLz4, "payload bytes");
  const std::size_t block_end = a.size();
  const std::string whole = a.str();
  // Starts at 1 because an empty stream is a valid empty archive, and stops before the full length
  // because that would be another clean end.
  for (std::size_t cut = 1; cut < block_end; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    testsupport::TempDir dir;
    const std::string bytes = whole.substr(0, cut);
    Walk w = WalkAll(bytes);
    auto st = ExtractTo(bytes, dir.path().string() + "/");
    // At header_end the file has announced 13 bytes and none follow, yet both the walk and the
    // extraction succeed: a file with less data than announced is not an error.
    if (cut == link_end || cut == header_end) {
      EXPECT_EQ(w.error, "");
      EXPECT_TRUE(st) << st.error().message();
    } else {
      EXPECT_NE(w.error.find("unexpected EOF"), std::string::npos) << w.error;
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("unexpected EOF"), std::string::npos);
    }
  }
}

TEST(VArchiveReader, Bounds) {
  // Ends right after the path length, so an attempt to read the string would report an unexpected
  // end instead of the limit.
  auto header_with_path_len = [](std::int32_t n) {
    return std::string(1, '\0') + std::string(1, '\0') + LE<std::int32_t>(n);
  };
  {
    // At the bound: read as is.
    Archive a;
    a.Header({.Path = std::string(65536, 'a'), .Mode = 0644}).End();
    Walk w = WalkAll(a.str());
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.entries.at(0).Path.size(), 65536u);
  }
  {
    // Past it: refused before any byte of the string is read (none follow here).
    Archive a;
    a.Bytes(header_with_path_len(65537));
    Walk w = WalkAll(a.str());
    EXPECT_NE(w.error.find("65537"), std::string::npos) << w.error;
    EXPECT_NE(w.error.find("limit of 65536"), std::string::npos) << w.error;
    Archive b;
    b.Bytes(header_with_path_len(INT32_MAX));
    EXPECT_NE(WalkAll(b.str()).error.find("limit of 65536"), std::string::npos);
  }
  {
    Archive a;
    // Here all 65537 bytes are present, so the refusal comes from the limit on the link target and
    // not from a short stream.
    a.Header({.Path = "/l", .LinkDest = std::string(65537, 'x')}).End();
    EXPECT_NE(WalkAll(a.str()).error.find("limit of 65536"), std::string::npos);
  }
  // The first value is 67108865, one past the limit. The second is the largest length the field
  // can hold and would be -1 if it were taken as signed.
  for (std::uint32_t len : {(64u << 20) + 1, 0xffffffffu}) {
    SCOPED_TRACE(len);
    Archive a;
    // The codec byte 9 is unknown as well, but the walk does not decode, so the length is what it
    // reports.
    a.Header({.Path = "/f"}).Bytes(std::string(1, '\x01') + std::string(1, '\x09') + LE<std::uint32_t>(len));
    Walk w = WalkAll(a.str());
    EXPECT_NE(w.error.find("limit of 67108864"), std::string::npos) << w.error;
  }
}

TEST(VArchiveReader, MixedCodecsInOneFile) {
  // Badly compressing, highly compressing and short content, one per codec. Together they make
  // 501000 bytes, the size announced below.
  const std::string p1 = Pseudo(300000, 1), p2 = std::string(200000, 'z'), p3 = Pseudo(1000, 3);
  Archive a;
  // The codec belongs to the block and not to the file, so the three blocks must be decoded
  // separately and joined in order. The empty block at the end arrives when the announced size is
  // already reached and is accepted because it adds nothing.
  a.Header({.Path = "/data/f",
            .Mode = 0640,
            .Size = static_cast<std::int64_t>(p1.size() + p2.size() + p3.size()),
            .Mtime = 1600000000})
      .Data(compression::kGzip, p1)
      .Data(compression::kLz4, p2)
      .Data(compression::kNone, p3)
      .Raw(compression::kNone, "")
      .File("/data/after", "after")
      .End();
  testsupport::TempDir dir;
  auto st = ExtractTo(a.str(), dir.path().string() + "/");
  ASSERT_TRUE(st) << st.error().message();
  // Compared inside EXPECT_TRUE so that a failure does not print half a megabyte of binary
  // content.
  EXPECT_TRUE(ReadFile(dir / "data/f") == p1 + p2 + p3);
  EXPECT_EQ(PermOf(dir / "data/f"), 0640);
  EXPECT_EQ(MtimeOf(dir / "data/f"), 1600000000);
  EXPECT_EQ(ReadFile(dir / "data/after"), "after");
}

TEST(VArchiveReader, ExtractWritesTree) {
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  fs::create_directories(r / "existing");
  // Set to 0700 so that it differs from the 0755 the archive records for the same directory.
  fs::permissions(r / "existing", fs::perms::owner_all);
  // Longer than its replacement, so leftover bytes would show if the file were not truncated.
  testsupport::WriteFile(r / "over", "old content that is longer");
  Archive a;
  // The two data blocks behind /ln2 belong to a link and have no use, but they must be consumed,
  // or /afterlink would not be found. They do not count against an announced size either.
  a.Dir("/d", 0750)
      .File("/d/f", "hello", compression::kGzip, 0604, 1500000000)
      .Link("/d/l", "f")
      .Link("/d/l", "f")      // the same link again (in place): nothing to do
      .Link("/d/l", "again")  // an existing link is an error that does not stop extraction
      .Header({.Type = 7, .Path = "/d/seven", .Mode = 0600, .Size = 2})
      .Raw(compression::kNone, "7!")
      .File("/over", "new")
      .Dir("/existing", 0755)
      .File("/deep/er/x", "x")
      .File("/empty")
      .Link("/ln2", "/abs/target")
      .Data(compression::kNone, "ignored link data")
      .Data(compression::kGzip, "more")
      .File("/afterlink", "ok")
      .End();
  auto st = ExtractTo(a.str(), r.string());
  ASSERT_FALSE(st);
  // Entries are counted, data blocks are not: the three /d/l links count as three of the twelve,
  // and the one pointing to "again" is the single failure.
  EXPECT_EQ(st.error().message(), "Extract: 1 of 12 entries could not be restored under " + r.string());
  EXPECT_EQ(PermOf(r / "d"), 0750);
  EXPECT_EQ(ReadFile(r / "d/f"), "hello");
  EXPECT_EQ(PermOf(r / "d/f"), 0604);
  EXPECT_EQ(MtimeOf(r / "d/f"), 1500000000);
  EXPECT_TRUE(fs::is_symlink(r / "d/l"));
  EXPECT_EQ(fs::read_symlink(r / "d/l"), "f");
  EXPECT_EQ(ReadFile(r / "d/seven"), "7!");
  EXPECT_EQ(ReadFile(r / "over"), "new");
  EXPECT_EQ(PermOf(r / "existing"), 0700) << "an existing directory keeps its permissions";
  EXPECT_EQ(ReadFile(r / "deep/er/x"), "x");
  // The archive has no entry for /deep or /deep/er, so they are created on demand with 0755 less
  // the umask of the process.
  EXPECT_EQ(
      PermOf(r / "deep/er"), 0755 & ~[] {
        // The mask can be read only by setting it, so it is put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_TRUE(fs::is_regular_file(r / "empty"));
  EXPECT_EQ(fs::file_size(r / "empty"), 0u);
  EXPECT_EQ(fs::read_symlink(r / "ln2"), "/abs/target");
  EXPECT_EQ(ReadFile(r / "afterlink"), "ok");
}

TEST(VArchiveReader, ProgressCalls) {
  struct Call {
    std::int64_t entries, bytes, steps;
    std::string target;
  };
  std::vector<Call> calls;
  Archive a;
  // Eleven directories take steps 0 to 10, so two of them, the first and the last, fall on a
  // multiple of ten.
  for (int i = 0; i < 11; ++i) a.Dir("/d" + std::to_string(i));
  a.Header({.Path = "/f", .Mode = 0644, .Size = 8})
      .Data(compression::kGzip, "abc")
      .Data(compression::kLz4, "defgh")
      .End();
  testsupport::TempDir dir;
  const std::string prefix = dir.path().string() + "/";
  auto st =
      ExtractTo(a.str(), prefix, [&](std::int64_t e, std::int64_t b, std::int64_t s, const std::string& t) {
        calls.push_back({e, b, s, t});
      });
  ASSERT_TRUE(st) << st.error().message();
  // Entries start a call when their step count is a multiple of ten; each data block calls too.
  ASSERT_EQ(calls.size(), 4u);
  // An entry reports the step count before adding itself, but the entry count including itself,
  // hence entry 1 at step 0 and entry 11 at step 10.
  EXPECT_EQ(calls[0].entries, 1);
  EXPECT_EQ(calls[0].steps, 0);
  // The prefix already ends in a slash and the path begins with one; the reported target is the
  // plain concatenation with both.
  EXPECT_EQ(calls[0].target, prefix + "/d0");
  EXPECT_EQ(calls[1].entries, 11);
  EXPECT_EQ(calls[1].steps, 10);
  // The file entry takes step 11 without a call and leaves the count at 12. A data block adds its
  // step first, so the two blocks report 13 and 14. The bytes are decoded ones and add up: 3, then
  // 3 + 5 = 8.
  EXPECT_EQ(calls[2].entries, 12);
  EXPECT_EQ(calls[2].bytes, 3);
  EXPECT_EQ(calls[2].steps, 13);
  EXPECT_EQ(calls[3].bytes, 8);
  EXPECT_EQ(calls[3].steps, 14);
  EXPECT_EQ(calls[3].target, prefix + "/f");
}

TEST(VArchiveReader, StripSchemePrefix) {
  // The text up to and including the colon is dropped, even when it contains a slash, as in
  // "/a:b". A single character before the colon is left alone, so "C:/x" keeps its drive letter.
  // The slashes after the colon are not merged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proxmox:/vm/100/disk", "/vm/100/disk"},
      {"/plain/path", "/plain/path"},
      {"C:/x", "C:/x"},
      {"baremetal:///dev/sda1", "///dev/sda1"},
      {"", ""},
      {"/a:b", "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(restore::stripSchemePrefix(in), out) << in;
}

// Where each entry path lands under a destination, or nowhere.
TEST(VArchiveReader, TargetsStayInsideDestination) {
  struct Case {
    std::string path;
    std::string prefix_tail;  // appended to the temporary folder
    std::string lands;        // relative to the temporary folder; empty: refused
  };
  // The path is judged after its dots are resolved: "/../r/x" leaves r and comes back, so it is
  // accepted, while "/a/../../x" ends beside r and is refused. "/" would be the destination
  // itself. Names with a zero byte are refused because system calls would stop at that byte and
  // see a different path. They need an explicit length here, since a plain literal would end there
  // too.
  const std::vector<Case> cases = {
      {"/../../etc/x", "/r/", ""},
      {"/../r/x", "/r/", "r/x"},
      {"/a/../../x", "/r", ""},
      {"../x", "/r/", ""},
      {"/a/./b/../c", "/r/", "r/a/c"},
      {"proxmox:/vm/100/disk", "/r", "r/vm/100/disk"},
      {"proxmox:/../../../x", "/r", ""},
      {"C:/x", "/r/", "r/C:/x"},
      {"rel/name", "/r", "r/rel/name"},
      {"/", "/r/", ""},
      {std::string("/..\0x/y", 7), "/r/", ""},
      {std::string("/a/b\0", 6), "/r/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.prefix_tail);
    testsupport::TempDir dir;
    catalogtest::LogCapture log;
    Archive a;
    // The sentinel shows that refusing the entry before it, along with its data, leaves the reader
    // at the right place for the next one.
    a.File(c.path, "content").File("/sentinel", "s").End();
    auto st = ExtractTo(a.str(), dir.path().string() + c.prefix_tail);
    if (c.lands.empty()) {
      ASSERT_FALSE(st) << "a refused entry is a failed one";
      EXPECT_EQ(st.error().message(),
                "Extract: 1 of 2 entries could not be restored under " + dir.path().string() + c.prefix_tail);
    } else {
      ASSERT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(ReadFile(dir / "r/sentinel"), "s") << "extraction goes on";
    std::vector<std::string> files;
    // Collects the regular files in the whole temporary folder, not just below r, so a file that
    // landed beside the destination is found.
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().filename() != "sentinel")
        files.push_back(fs::relative(e.path(), dir.path()).string());
    if (c.lands.empty()) {
      EXPECT_EQ(files, std::vector<std::string>{});
      EXPECT_TRUE(log.Has("outside of destination")) << log.Text();
    } else {
      EXPECT_EQ(files, std::vector<std::string>{c.lands});
    }
  }
  // Nothing escaped next to the folders either.
  EXPECT_FALSE(fs::exists("/etc/x") && ReadFile("/etc/x") == "content");
}

// Nothing is written through a symbolic link inside a folder destination, whoever made it.
TEST(VArchiveReader, NeverWritesThroughLinks) {
  struct Case {
    const char* name;
    // May be empty; it sets up what already exists in the destination before extraction starts.
    std::function<void(const fs::path& r, const fs::path& outside)> prepare;
    std::function<void(Archive&, const fs::path& outside)> build;
  };
  // Each case has exactly one entry that would go through a link. Creating the link itself is
  // allowed, even when it points outside, so that entry does not count as a failure.
  const std::vector<Case> cases = {
      {"file below a link from the archive", nullptr,
       [](Archive& a, const fs::path& o) { a.Link("/l", o.string()).File("/l/x", "evil"); }},
      {"relative link from the archive", nullptr,
       [](Archive& a, const fs::path&) { a.Link("/l", "../outside").File("/l/x", "evil"); }},
      {"file over a link from the archive", nullptr,
       [](Archive& a, const fs::path& o) { a.Link("/l", (o / "x").string()).File("/l", "evil"); }},
      {"directory below a link from the archive", nullptr,
       [](Archive& a, const fs::path& o) { a.Link("/l", o.string()).Dir("/l/newdir", 0777); }},
      {"link below a link from the archive", nullptr,
       [](Archive& a, const fs::path& o) { a.Link("/l", o.string()).Link("/l/newlink", "/etc/passwd"); }},
      {"deep file below a link from the archive", nullptr,
       [](Archive& a, const fs::path& o) {
         // The missing folder sub would have to be created first, so the check must cover the
         // creation of parents and not just the final open.
         a.Dir("/d").Link("/d/l", o.string()).File("/d/l/sub/x", "evil");
       }},
      {"link found in the destination",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directories(r);
         fs::create_directory_symlink(o, r / "l");
       },
       [](Archive& a, const fs::path&) { a.File("/l/x", "evil"); }},
      {"file over a link found in the destination",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directories(r);
         fs::create_symlink(o / "x", r / "l");
       },
       [](Archive& a, const fs::path&) { a.File("/l", "evil"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path r = dir / "r", outside = dir / "outside";
    fs::create_directories(outside);
    testsupport::WriteFile(outside / "x", "original");
    if (c.prepare) c.prepare(r, outside);
    catalogtest::LogCapture log;
    Archive a;
    c.build(a, outside);
    a.File("/sentinel", "s").End();
    auto st = ExtractTo(a.str(), r.string() + "/");
    ASSERT_FALSE(st);
    // The total differs between the cases, from two to four entries with the sentinel, so just the
    // failed count is compared.
    EXPECT_TRUE(st.error().message().starts_with("Extract: 1 of ")) << st.error().message();
    EXPECT_EQ(ReadFile(r / "sentinel"), "s") << "extraction goes on";
    EXPECT_EQ(ReadFile(outside / "x"), "original");
    std::vector<std::string> names;
    // Looks at names of any kind, because some cases would leave a directory or a link outside
    // rather than a file.
    for (auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x"});
    EXPECT_TRUE(log.Has("symbolic link")) << log.Text();
  }
}

// Into "/" (in place) the same holds for links of the archive and for links of other users; a
// root-owned link that was already there (such as /lib -> usr/lib) is followed.
TEST(VArchiveReader, InPlaceLinks) {
  testsupport::TempDir dir;
  // Resolves links in the temporary path itself, so that the ones made below are the only ones
  // that matter to the outcome.
  const fs::path base = fs::canonical(dir.path());
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  testsupport::WriteFile(outside / "x", "original");
  {
    Archive a;
    // With "/" as destination the archive has to carry full paths, which lead back into the
    // temporary folder.
    a.Link((base / "l").string(), outside.string()).File((base / "l/x").string(), "evil").End();
    auto st = ExtractTo(a.str(), "/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Extract: 1 of 2 entries could not be restored under /");
    EXPECT_EQ(ReadFile(outside / "x"), "original");
  }
  // The part above works for any user. What follows has to give a link to another owner, so the
  // skip comes here and not at the start.
  if (::geteuid() != 0) GTEST_SKIP() << "link ownership needs root";
  fs::create_directory_symlink(outside, base / "rootlink");
  fs::create_directory_symlink(outside, base / "userlink");
  // Changes the owner of the link and not of the folder it points to. Both links lead to the same
  // folder, so their owner is the only thing that tells them apart.
  ASSERT_EQ(::lchown((base / "userlink").c_str(), 65534, 65534), 0);
  Archive a;
  a.File((base / "userlink/x").string(), "evil")
      .File((base / "rootlink/y").string(), "through system link")
      .End();
  auto st = ExtractTo(a.str(), "/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Extract: 1 of 2 entries could not be restored under /");
  EXPECT_EQ(ReadFile(outside / "x"), "original");
  EXPECT_EQ(ReadFile(outside / "y"), "through system link");
}

// Damaged archives fail or extract something, but never write beside the destination.
TEST(VArchiveReader, CorruptedArchivesStayInside) {
  Archive a;
  // From r/d the link "../.." leads to the temporary folder, so writing /d/l/x through it would
  // leave a file named x right beside r. The final check looks for exactly such a neighbour.
  a.Dir("/d")
      .File("/d/f", Pseudo(3000, 9), compression::kGzip)
      .Link("/d/l", "../..")
      .File("/d/l/x", "x")
      .End();
  const std::string good = a.str();
  // A fixed seed makes each round repeatable, and the trace names the round that failed.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = good;
    // One to four changes per round; round 5, for example, makes 1 + 5 % 4 = 2. A position may be
    // hit twice.
    for (int k = 0; k < 1 + round % 4; ++k) {
      const std::size_t at = next() % bytes.size();
      bytes[at] = static_cast<char>(next());
    }
    testsupport::TempDir dir;
    (void)ExtractTo(bytes, (dir / "r").string() + "/");
    (void)WalkAll(bytes);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Nothing at all is fine too, since the damage may stop the extraction before the destination
    // is created.
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"r"});
  }
}

TEST(VArchiveReader, UnwritableFileIsSkipped) {
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  // A directory in place of the file makes opening it fail for root as well, so the test does not
  // depend on who runs it.
  fs::create_directories(r / "isdir");
  catalogtest::LogCapture log;
  Archive a;
  // The compressed data of the file that cannot be opened must still be passed over for /next to
  // be read correctly.
  a.File("/isdir", "data", compression::kGzip).File("/next", "n").End();
  auto st = ExtractTo(a.str(), r.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Extract: 1 of 2 entries could not be restored under " + r.string());
  EXPECT_TRUE(fs::is_directory(r / "isdir"));
  EXPECT_EQ(ReadFile(r / "next"), "n");
  EXPECT_TRUE(log.Has("create file err ")) << log.Text();
}

// Files of several blocks (not on the copy buffer's boundaries) between small ones: each gets its
// bytes in order, its mode and its time.
TEST(VArchiveReader, LargeAndSmallFilesInterleaved) {
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  const std::string big1 = Pseudo(3 << 20, 1), big2 = Pseudo((1 << 20) + 1, 2), small = Pseudo(5000, 3);
  Archive a;
  a.Header(
      {.Type = restore::kEntryFile, .Path = "/big1", .Mode = 0640, .Size = 3 << 20, .Mtime = 1400000000});
  // Four blocks of 700001 bytes and a last one of 345724 make up the 3145728 announced. substr
  // shortens the last block by itself.
  for (std::size_t at = 0; at < big1.size(); at += 700001) a.Data(compression::kLz4, big1.substr(at, 700001));
  a.File("/small", small, compression::kNone, 0600, 1300000000)
      .File("/big2", big2, compression::kLz4, 0604, 1200000000)
      .File("/last", "x", compression::kNone, 0644, 1100000000)
      .End();
  auto st = ExtractTo(a.str(), r.string());
  ASSERT_TRUE(st) << st.error().message();
  const struct {
    const char* name;
    const std::string* content;
    mode_t mode;
    time_t mtime;
  } want[] = {{"big1", &big1, 0640, 1400000000},
              {"small", &small, 0600, 1300000000},
              {"big2", &big2, 0604, 1200000000}};
  for (const auto& w : want) {
    EXPECT_TRUE(ReadFile(r / w.name) == *w.content) << w.name;
    EXPECT_EQ(PermOf(r / w.name), w.mode) << w.name;
    EXPECT_EQ(MtimeOf(r / w.name), w.mtime) << w.name;
  }
  // No entry follows this one, so its content must be complete when Extract returns and cannot
  // depend on a next header.
  EXPECT_EQ(ReadFile(r / "last"), "x");
}

// A write that fails (here past the file size limit) stops the restore with its error.
TEST(VArchiveReader, FailedBackgroundWriteStopsTheRestore) {
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  Archive a;
  a.File("/big", Pseudo(3 << 20, 4), compression::kLz4).File("/after", "a").End();
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  // By default this signal would end the test process; when it is ignored, the write returns an
  // error instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &prev), 0);
  struct rlimit small = old;
  // Just the soft limit is lowered, so the old value can be put back without privileges. It
  // applies to the whole process, which is why it is restored right after the extraction and
  // before any assertion can leave the test.
  small.rlim_cur = 1 << 20;  // writes past 1 MiB fail with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = ExtractTo(a.str(), r.string());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &prev, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(std::strerror(EFBIG)), std::string::npos) << st.error().message();
  // Unlike a file that cannot be opened, a failed write is not counted and passed over: nothing
  // after it is restored.
  EXPECT_FALSE(fs::exists(r / "after"));
}

// Directories get their recorded mode and time once their content is written, deepest first.
TEST(VArchiveReader, DirectoryModesAndTimesAfterContent) {
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  Archive a;
  // Applied at once, 0555 would keep an ordinary user from creating anything in /top, and each new
  // entry would move the recorded time. Both have to wait until the content is there.
  a.Header({.Type = restore::kEntryDir, .Path = "/top", .Mode = 0555, .Mtime = 1500000000})
      .Header({.Type = restore::kEntryDir, .Path = "/top/sub", .Mode = 0750, .Mtime = 1400000000})
      .File("/top/sub/f", "f")
      .File("/top/g", "g")
      .End();
  auto st = ExtractTo(a.str(), r.string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(r / "top/sub/f"), "f");
  EXPECT_EQ(PermOf(r / "top"), 0555);
  EXPECT_EQ(PermOf(r / "top/sub"), 0750);
  EXPECT_EQ(MtimeOf(r / "top"), 1500000000) << "not moved by the entries written into it";
  EXPECT_EQ(MtimeOf(r / "top/sub"), 1400000000);
}

// Runs fn as an unprivileged user (in a child when the tests run as root); its text result.
std::string AsUnprivilegedUser(const fs::path& owned, const std::function<std::string()>& fn) {
  // Already an ordinary user, so nothing has to be given up and no child is needed.
  if (::geteuid() != 0) return fn();
  // The tree is handed over first, since the child could not write into folders owned by root.
  // Links are changed themselves and not followed.
  for (auto& e : fs::recursive_directory_iterator(owned)) (void)::lchown(e.path().c_str(), 65534, 65534);
  if (::chown(owned.c_str(), 65534, 65534) != 0) return "chown failed";
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Real, effective and saved ids are all replaced, so it cannot return to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(3);
    // The child has its own copy of memory, so changes fn makes to captured variables are lost and
    // just this text reaches the parent. Leaving with _exit skips destructors and exit handlers,
    // which keeps the child from removing the temporary folder of the parent.
    const std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The read ends once no write end is open, so the parent has to close its own before this loop.
  // Reading before waiting keeps a child with a long text from blocking on a full pipe.
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Covers a child ended by a signal and one that could not change its ids. The number is the raw
  // wait status, not the exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return out;
}

// A user who cannot write into read-only or unsearchable folders still restores their content,
// and foreign owners are not attempted.
TEST(VArchiveReader, ReadOnlyDirectoriesAsAnOrdinaryUser) {
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  Archive a;
  // Each folder would block its owner if its mode were set early: 0555 and 0500 forbid new
  // entries, and 0600 forbids reaching what is inside. The foreign ids must not turn into failures
  // for a user who cannot give files away.
  a.Header({.Type = restore::kEntryDir, .Path = "/ro", .Mode = 0555, .Uid = 1234, .Gid = 1234})
      .Header({.Type = restore::kEntryDir, .Path = "/ro/closed", .Mode = 0600})
      .Header({.Type = restore::kEntryDir, .Path = "/ro/closed/inner", .Mode = 0500})
      .Header({.Path = "/ro/closed/inner/f", .Mode = 0444, .Size = 5, .Uid = 1234, .Gid = 1234})
      .Data(compression::kNone, "inner")
      .File("/ro/g", "g")
      .End();
  const std::string bytes = a.str();
  const std::string out = AsUnprivilegedUser(dir.path(), [&] {
    auto st = ExtractTo(bytes, r.string());
    return st ? std::string("ok") : st.error().message();
  });
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(PermOf(r / "ro"), 0555);
  EXPECT_EQ(PermOf(r / "ro/closed"), 0600);
  // The folders are opened again to look inside; root needs no such help.
  fs::permissions(r / "ro", fs::perms::owner_all);
  fs::permissions(r / "ro/closed", fs::perms::owner_all);
  // Checked after both parents are opened, since the lookup would fail below a folder without
  // search permission, and before its own mode is changed on the next line.
  EXPECT_EQ(PermOf(r / "ro/closed/inner"), 0500);
  fs::permissions(r / "ro/closed/inner", fs::perms::owner_all);
  EXPECT_EQ(ReadFile(r / "ro/closed/inner/f"), "inner");
  EXPECT_EQ(ReadFile(r / "ro/g"), "g");
}

// As root every entry gets its recorded owner, as with any backup tool.
TEST(VArchiveReader, OwnersAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  testsupport::TempDir dir;
  const fs::path r = dir / "r";
  Archive a;
  // User and group of /d/f differ so that swapped ids would show. /d/root leaves its ids unset and
  // is expected to belong to 0.
  a.Header({.Type = restore::kEntryDir, .Path = "/d", .Mode = 0755, .Uid = 1234, .Gid = 1234})
      .Header({.Path = "/d/f", .Mode = 04755, .Size = 1, .Uid = 1234, .Gid = 4321})
      .Data(compression::kNone, "f")
      .Header({.Type = restore::kEntryLink, .Path = "/d/l", .Uid = 1234, .Gid = 1234, .LinkDest = "f"})
      .Header({.Path = "/d/root", .Mode = 0644})
      .End();
  auto st = ExtractTo(a.str(), r.string());
  ASSERT_TRUE(st) << st.error().message();
  struct Case {
    const char* path;
    uid_t uid;
    gid_t gid;
  };
  for (const auto& c :
       std::vector<Case>{{"d", 1234, 1234}, {"d/f", 1234, 4321}, {"d/l", 1234, 1234}, {"d/root", 0, 0}}) {
    SCOPED_TRACE(c.path);
    struct stat sb {};
    // The link is examined itself; following it would report the owner of /d/f instead.
    ASSERT_EQ(::lstat((r / c.path).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, c.uid);
    EXPECT_EQ(sb.st_gid, c.gid);
  }
}

// A block never writes past the size its entry announced, however much it decodes to.
TEST(VArchiveReader, DataPastTheAnnouncedSize) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<std::pair<std::int8_t, std::string>> blocks;
    // What the file holds afterwards: the bytes up to the announced size are written before the
    // error is raised.
    std::string kept;
  };
  // In the second case "ab" fits into the 3 bytes, then "c" fills them and "d" is one too many,
  // which leaves "abc". The first case decodes 8 MiB from a small block, so a check of the stored
  // length alone would not catch it.
  const std::vector<Case> cases = {
      {"one byte announced, 8 MiB of gzip", 1, {{compression::kGzip, std::string(8 << 20, 'z')}}, "z"},
      {"second block goes past", 3, {{compression::kNone, "ab"}, {compression::kLz4, "cd"}}, "abc"},
      {"nothing announced", 0, {{compression::kNone, "x"}}, ""},
      {"negative size", -5, {{compression::kNone, "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Archive a;
    a.Header({.Path = "/f", .Mode = 0644, .Size = c.size});
    for (const auto& [codec, raw] : c.blocks) a.Data(codec, raw);
    a.File("/after", "after").End();
    auto st = ExtractTo(a.str(), dir.path().string());
    ASSERT_FALSE(st);
    // A negative size is treated as zero, in the check as well as in the message. The message
    // names the path from the archive and not the target.
    EXPECT_EQ(st.error().message(), "varchive: data of /f exceeds its announced size of " +
                                        std::to_string(std::max<std::int64_t>(c.size, 0)) + " bytes");
    EXPECT_TRUE(ReadFile(dir / "f") == c.kept) << fs::file_size(dir / "f");
    EXPECT_FALSE(fs::exists(dir / "after")) << "the stream cannot be trusted past it";
  }
}

TEST(VArchiveReader, ExtractingLogLine) {
  testsupport::TempDir dir;
  // Has no trailing slash, so the expected lines show the target and the bare destination as they
  // are logged.
  const std::string prefix = (dir / "dest").string();
  catalogtest::LogCapture log;
  Archive a;
  a.File("/x/y", "data").Dir("/x/d").End();
  ASSERT_TRUE(ExtractTo(a.str(), prefix));
  EXPECT_TRUE(log.Has(" - Extracting " + prefix + "/x/y File in " + prefix + "\n")) << log.Text();
  EXPECT_TRUE(log.Has(" - Extracting " + prefix + "/x/d Dir in " + prefix + "\n")) << log.Text();
}

TEST(EscapeName, Table) {
  // Control bytes become \x and two lowercase hex digits, and a backslash is doubled so that it
  // cannot be mistaken for an escape. Valid UTF-8 stays, except for control characters such as
  // U+009B; U+00A0, just past that range, is kept. Invalid sequences (cut short, overlong,
  // surrogates, stray bytes) are escaped byte by byte. The split literal is needed because the
  // digits of "31m" would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/plain/name.txt", "/plain/name.txt"},
      {"/a\nb", "/a\\x0ab"},
      {"/a\r\t\x1b[2Jb", "/a\\x0d\\x09\\x1b[2Jb"},
      {"/back\\slash", "/back\\\\slash"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/del\x7f", "/del\\x7f"},
      {"/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80",
       "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80"},
      {"/c1\xc2\x9b"
       "31m",
       "/c1\\xc2\\x9b31m"},
      {"/nbsp\xc2\xa0", "/nbsp\xc2\xa0"},
      {"/latin1\xe9", "/latin1\\xe9"},
      {"/cut\xe6\x97", "/cut\\xe6\\x97"},
      {"/overlong\xc0\xaf", "/overlong\\xc0\\xaf"},
      {"/surrogate\xed\xa0\x80", "/surrogate\\xed\\xa0\\x80"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(restore::EscapeName(in), want) << in;
}

// A name cannot forge listing lines.
TEST(VArchiveReader, ListEscapesNames) {
  Archive a;
  a.File("/evil\n[FILE]\t /forged").End();
  // The newline and the tab inside the name come out as \x0a and \x09, so the forged entry stays
  // on the line of the real one and the total is still one file.
  EXPECT_EQ(ListOf(a.str()),
            "[FILE]\t /evil\\x0a[FILE]\\x09 /forged\nTOTAL :\n1\tFILES\n0\tDIRECTORIES\n0\tLINKS\n");
}

}  // namespace
