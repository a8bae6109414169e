// The server's parts on their own: the streaming tar reader, the content store's verification,
// the parent rule of backup paths and the catalog's backup ids.
#include <gtest/gtest.h>

#include "catalog.h"
#include "refserver_helpers.h"
#include "store.h"
#include "support/test_support.h"
#include "tar_reader.h"

namespace refservertest {
namespace {

// What the reader reported, as one (name, content) pair per member in the order the members began.
// The content grows as data callbacks arrive.
struct Seen {
  std::vector<std::pair<std::string, std::string>> members;
};

// Passes the archive on in runs of piece bytes, the last one shorter, and stops at the first
// refusal. Finish is reached only when every Feed succeeded. Empty input skips the loop, so Finish
// alone has to judge it. piece must not be zero, or the loop would never advance.
util::Status FeedInPieces(refserver::TarReader& tar, const std::string& bytes, std::size_t piece) {
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    if (auto st = tar.Feed(bytes.data() + i, std::min(piece, bytes.size() - i)); !st) return st;
  }
  return tar.Finish();
}

// The callbacks keep a reference to s, so s must outlive the returned reader.
refserver::TarReader Collector(Seen& s) {
  return refserver::TarReader({[&s](const std::string& name, std::int64_t) -> util::Status {
                                 s.members.emplace_back(name, "");
                                 return {};
                               },
                               [&s](const char* p, std::size_t n) -> util::Status {
                                 // Data belongs to the member begun last. This relies on the name
                                 // callback coming first, since back() on an empty vector is
                                 // undefined.
                                 s.members.back().second.append(p, n);
                                 return {};
                               },
                               []() -> util::Status { return {}; }});
}

TEST(TarReaderTest, MembersArriveWhateverThePieces) {
  // 1500 bytes fill two 512-byte blocks and 476 bytes of a third, so the reader also has to drop
  // 36 bytes of padding.
  const std::string big(1500, 'z');
  const std::string archive = Tar({{"0", "abc"}, {"empty", ""}, {"2", big}, {".vfiles_meta", "[]"}});
  // The archive is 5632 bytes long. Pieces of 1 and 7 split headers and padding, 512 matches the
  // tar blocks, 4096 needs two calls and 1 MiB delivers everything in one.
  for (std::size_t piece : {1u, 7u, 512u, 4096u, 1u << 20}) {
    SCOPED_TRACE(piece);
    Seen s;
    auto tar = Collector(s);
    ASSERT_TRUE(FeedInPieces(tar, archive, piece));
    ASSERT_EQ(s.members.size(), 4u);
    EXPECT_EQ(s.members[0], std::make_pair(std::string("0"), std::string("abc")));
    EXPECT_EQ(s.members[1].second, "");
    EXPECT_EQ(s.members[2].second, big);
    EXPECT_EQ(s.members[3].first, ".vfiles_meta");
  }
}

TEST(TarReaderTest, DamagedArchivesFail) {
  const std::string archive = Tar({{"0", "abc"}, {".vfiles_meta", "[]"}});
  std::string bad_sum = archive;
  bad_sum[0] = 'X';  // the name no longer matches the header checksum
  // The whole archive is 3072 bytes. Cutting at 600 leaves one header, the three content bytes and
  // 85 bytes of padding. Dropping the last 1024 leaves both members complete and only the
  // terminator absent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut in a member", archive.substr(0, 600)},
      {"cut before the end blocks", archive.substr(0, archive.size() - 1024)},
      {"header checksum", bad_sum},
      {"empty input", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Seen s;
    auto tar = Collector(s);
    EXPECT_FALSE(FeedInPieces(tar, bytes, 100));
  }
}

TEST(ContentStoreTest, ObjectsAreVerifiedBeforeTheyAreKept) {
  testsupport::TempDir dir;
  auto store = refserver::ContentStore::Open(dir.path().string(), false);
  ASSERT_TRUE(store);
  // 3 MiB of random bytes hardly compress, so the frame is about as long as the data and takes
  // many writes.
  const std::string raw = RandomBytes(3 << 20, 1);
  const std::string frame = Lz4Frame(raw);

  auto w = (*store)->NewWriter();
  ASSERT_TRUE(w);
  // Pieces of 3000 bytes have no relation to the frame's own block limits, so the writer must cope
  // with blocks split across calls.
  for (std::size_t i = 0; i < frame.size(); i += 3000)
    ASSERT_TRUE((*w)->Write(frame.data() + i, std::min<std::size_t>(3000, frame.size() - i)));
  auto sha = (*w)->Finish();
  ASSERT_TRUE(sha);
  // The digest names the decoded content, not the frame that was written.
  EXPECT_EQ(*sha, Sha1Hex(raw));
  EXPECT_EQ((*w)->RawSize(), static_cast<std::int64_t>(raw.size()));
  ASSERT_TRUE((*w)->Commit(*sha));
  EXPECT_TRUE((*store)->Has(*sha));
  // Stored as received.
  std::string stored;
  ASSERT_TRUE((*store)->ReadStored(*sha, stored));
  EXPECT_EQ(stored, frame);
  auto rd = (*store)->OpenRaw(*sha);
  ASSERT_TRUE(rd);
  // The ten spare bytes keep the buffer from being full once all the content is in, so the zero
  // that ends the loop means the end of the data. They also let surplus output show up as a
  // mismatch.
  std::string back(raw.size() + 10, '\0');
  std::size_t got = 0;
  while (true) {
    auto n = (*rd)->Read(back.data() + got, back.size() - got);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  // Cut to what was really read, so a short read fails the comparison too.
  back.resize(got);
  EXPECT_TRUE(back == raw);

  // A truncated frame and bytes that are no frame never become reachable; nothing is left.
  const auto pack_bytes = [&] {
    std::uintmax_t n = 0;
    // The total size of the pack files shows whether rejected bytes stayed on disk, which the
    // object count alone would not reveal.
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "packs")) n += e.file_size();
    return n;
  };
  const std::uintmax_t before = pack_bytes();
  // Half a frame starts out valid and fails only for lack of its end; the text is wrong from its
  // first bytes.
  for (const std::string& bad : {frame.substr(0, frame.size() / 2), std::string("definitely not lz4")}) {
    auto w2 = (*store)->NewWriter();
    ASSERT_TRUE(w2);
    (void)(*w2)->Write(bad.data(), bad.size());
    EXPECT_FALSE((*w2)->Finish());
    // Commit must refuse after a failed Finish as well. The digest is that of ten bytes never
    // stored, so no existing object can answer for it.
    EXPECT_FALSE((*w2)->Commit(Sha1Hex(raw.substr(0, 10))));
  }
  EXPECT_EQ((*store)->Count(), 1u);
  EXPECT_EQ(pack_bytes(), before);
}

TEST(ParentPathTest, Table) {
  // An empty parent marks a top. A trailing slash does not count as a level, a prefix such as
  // "proxmox:/" is a root of its own, and "vm:100" without a slash has nothing above it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/c", "/a/b"},
      {"/a", "/"},
      {"/", ""},
      {"/a/b/", "/a"},
      {"proxmox:/vm/100", "proxmox:/vm"},
      {"proxmox:/vm", "proxmox:/"},
      {"proxmox:/", ""},
      {"vm:100", ""},
      {"vm:100/disk0", "vm:100"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(refserver::ParentPath(path), parent) << path;
}

TEST(ClientCatalogTest, BackupIdsSortInCreationOrderAcrossReopening) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "c.db").string();
  std::vector<std::string> ids;
  // ids outlives each opening, so the first id of the second round is compared with the last one
  // of the first.
  for (int round = 0; round < 2; ++round) {
    auto cat = refserver::ClientCatalog::Open(path);
    ASSERT_TRUE(cat);
    for (int i = 0; i < 50; ++i) {
      auto bid = (*cat)->NewBackup();
      ASSERT_TRUE(bid);
      ASSERT_EQ(bid->size(), 24u);
      if (!ids.empty()) {
        EXPECT_GT(*bid, ids.back());
      }
      ids.push_back(*bid);
    }
  }
}

// The catalog's name: kept by what the agent cannot see (opening a backup, exports), moved by any
// write of this server or of another process, and new with every opening.
TEST(ClientCatalogTest, VersionMovesWithEveryChangeTheAgentSees) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "c.db").string();
  auto cat = refserver::ClientCatalog::Open(path);
  ASSERT_TRUE(cat);
  // Captures cat by reference, so it still asks the right catalog after cat is reopened below. A
  // failed call is reported and yields an empty name.
  auto name = [&] {
    auto v = (*cat)->Version();
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or("");
  };
  const std::string first = name();
  ASSERT_FALSE(first.empty());
  auto bid = (*cat)->NewBackup();
  ASSERT_TRUE(bid);
  EXPECT_EQ(name(), first) << "opening a backup";
  std::string exported;
  // Export also hands back the name of the catalog it wrote, which must be the one current at that
  // moment.
  ASSERT_TRUE((*cat)->Export((dir.path() / "out.db").string(), &exported));
  EXPECT_EQ(exported, first);
  EXPECT_EQ(name(), first) << "an export";

  ASSERT_TRUE((*cat)->StopBackup(*bid));
  const std::string stopped = name();
  EXPECT_NE(stopped, first) << "closing a backup";
  ASSERT_TRUE((*cat)->AddStat(*bid, {{"SourceFiles", "1"}}));
  const std::string with_stat = name();
  EXPECT_NE(with_stat, stopped) << "statistics";

  {
    // Another process writing the same file.
    auto other = refserver::ClientCatalog::Open(path);
    ASSERT_TRUE(other);
    auto theirs = (*other)->NewBackup();
    ASSERT_TRUE(theirs);
    // Opening a backup does not move the name, so the other connection has to close one for its
    // write to show.
    ASSERT_TRUE((*other)->StopBackup(*theirs));
  }
  EXPECT_NE(name(), with_stat) << "another connection's write";

  const std::string last = name();
  // Closes the first connection before the file is opened again. Nothing is written by the test in
  // between, so only the opening can account for a new name.
  cat->reset();
  cat = refserver::ClientCatalog::Open(path);
  ASSERT_TRUE(cat);
  EXPECT_NE(name(), last) << "a new opening";
}

}  // namespace
}  // namespace refservertest
