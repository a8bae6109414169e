// The pack store on its own: what survives reopening, what a damaged index or pack makes
// unreachable, frames it refuses, concurrent commits, file modes and the move from the
// one-file-per-object layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "pack_store.h"
#include "refserver_helpers.h"
#include "store.h"
#include "support/test_support.h"

namespace refservertest {
namespace {

namespace fs = std::filesystem;
using refserver::PackStore;

// Null after a failed open, with the failure already recorded. sync is off unless a test asks for
// it.
std::unique_ptr<PackStore> OpenStore(const fs::path& root, bool sync = false) {
  auto s = PackStore::Open(root.string(), sync);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Writes the bytes in pieces and finishes; the digest or the error.
util::Result<std::string> Put(refserver::ObjectWriter& w, const std::string& bytes,
                              std::size_t piece = 1000) {
  // The last piece may be shorter: 2500 bytes go as 1000, 1000 and 500. The first refused write
  // ends the loop, so Finish is not reached and the caller gets that error.
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    if (auto st = w.Write(bytes.data() + i, std::min(piece, bytes.size() - i)); !st)
      return util::Fail(st.error());
  }
  return w.Finish();
}

// Stores each content as one LZ4 frame with one commit for all; their digests.
std::vector<std::string> PutAll(refserver::ContentStore& s, const std::vector<std::string>& contents) {
  // ws owns the writers while raw lends them to Commit. Moving a unique_ptr leaves the writer
  // where it is, so the pointers in raw stay valid as long as ws lives.
  std::vector<std::unique_ptr<refserver::ObjectWriter>> ws;
  std::vector<refserver::ObjectWriter*> raw;
  std::vector<std::string> shas;
  for (const auto& c : contents) {
    auto w = s.NewWriter();
    EXPECT_TRUE(w);
    // What goes in is the compressed frame, but the digest that comes back is that of the content
    // inside it, which the tests compare with Sha1Hex of the content.
    auto sha = Put(**w, Lz4Frame(c));
    EXPECT_TRUE(sha) << sha.error().message();
    shas.push_back(sha.value_or(""));
    raw.push_back(w->get());
    ws.push_back(std::move(*w));
  }
  auto st = s.Commit(raw);
  EXPECT_TRUE(st) << st.error().message();
  return shas;
}

// An error comes back as its message in angle brackets, so a comparison with the expected content
// fails and can show the reason.
std::string Decoded(const refserver::ContentStore& s, const std::string& sha) {
  auto r = s.OpenRaw(sha);
  if (!r) return "<" + r.error().message() + ">";
  std::string out, buf(65536, '\0');
  while (true) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) return "<" + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Counts what lies in the pack files, committed or not, which is how the tests see whether a
// refused or dropped object left bytes behind.
std::uintmax_t PackBytes(const fs::path& root) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(root / "packs")) n += e.file_size();
  return n;
}

fs::path OnlyPack(const fs::path& root) {
  std::vector<fs::path> packs;
  for (const auto& e : fs::directory_iterator(root / "packs")) packs.push_back(e.path());
  EXPECT_EQ(packs.size(), 1u);
  return packs.empty() ? fs::path() : packs[0];
}

void Truncate(const fs::path& p, std::uintmax_t size) { fs::resize_file(p, size); }

// Flips a single bit, so the byte is sure to change while the file keeps its size. The position
// must lie inside the file.
void FlipByte(const fs::path& p, std::uintmax_t at) {
  std::string b = testsupport::ReadFile(p);
  b[at] = static_cast<char>(b[at] ^ 0x40);
  testsupport::WriteFile(p, b);
}

// A tiny object, one that compresses very well and one of random bytes that hardly compresses.
// Tests refer to them by position, and the reachable lists below follow this order.
const std::vector<std::string> kContents = {"first object", std::string(300000, 'x'), RandomBytes(200000, 5)};

TEST(ContentStoreTest, ObjectsAndTheirFramesSurviveReopening) {
  testsupport::TempDir dir;
  std::vector<std::string> shas;
  {
    auto s = OpenStore(dir.path());
    shas = PutAll(*s, {kContents[0], kContents[1]});
    auto more = PutAll(*s, {kContents[2], kContents[0]});  // the second is stored already
    // Only the new digest is added, which keeps shas in the order of kContents for the loop below.
    shas.push_back(more[0]);
    EXPECT_EQ(more[1], shas[0]);
  }
  auto s = OpenStore(dir.path());
  ASSERT_TRUE(s);
  // Four puts but three objects, as the repeated one is not counted twice.
  EXPECT_EQ(s->Count(), 3u);
  std::set<std::string> listed;
  for (const auto& info : s->List()) listed.insert(info.sha);
  EXPECT_EQ(listed, std::set<std::string>(shas.begin(), shas.end()));
  for (std::size_t i = 0; i < shas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shas[i], Sha1Hex(kContents[i]));
    EXPECT_TRUE(Decoded(*s, shas[i]) == kContents[i]);
    auto info = s->Stat(shas[i]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->raw_size, static_cast<std::int64_t>(kContents[i].size()));
    EXPECT_TRUE(info->single_frame);
    std::string stored;
    ASSERT_TRUE(s->ReadStored(shas[i], stored));
    // The frame is kept byte for byte as it was sent, not compressed anew.
    EXPECT_EQ(stored, Lz4Frame(kContents[i]));
    EXPECT_EQ(info->stored_size, static_cast<std::int64_t>(stored.size()));
  }
  // New objects after reopening go on being found after the next one.
  auto late = PutAll(*s, {"late"});
  // The open store goes first, so the next one reads what is on disk and two never share the
  // folder.
  s.reset();
  s = OpenStore(dir.path());
  EXPECT_EQ(Decoded(*s, late[0]), "late");
  EXPECT_EQ(s->Count(), 4u);
}

TEST(ContentStoreTest, FramesAreCheckedOneByOne) {
  const std::string a = Lz4Frame("alpha "), b = Lz4Frame(std::string(70000, 'b'));
  // A skippable frame: magic 0x184D2A5n, 4-byte length, that many bytes.
  const auto skippable = [](unsigned n, const std::string& body) {
    // The magic number in little-endian order: n goes into the low half of the first byte, so 0 to
    // 15 give 0x50 to 0x5F.
    std::string f = {static_cast<char>(0x50 + n), 0x2A, 0x4D, 0x18};
    const auto len = static_cast<std::uint32_t>(body.size());
    // Lowest byte first: the 6 bytes of "hidden" give 06 00 00 00.
    for (int i = 0; i < 4; ++i) f += static_cast<char>(len >> (8 * i));
    return f + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string content;
    bool single;
  };
  const std::vector<Case> cases = {
      {"one frame", a, true, "alpha ", true},
      {"two frames", a + b, true, "alpha " + std::string(70000, 'b'), false},
      {"skippable frame alone", skippable(0, "hidden"), false, "", false},
      {"skippable frame after a frame", a + skippable(15, "hidden"), false, "", false},
      {"skippable frame before a frame", skippable(7, "") + a, false, "", false},
      {"frame then a cut frame", a + b.substr(0, 9), false, "", false},
      {"frame then garbage", a + "garbage!", false, "", false},
  };
  testsupport::TempDir dir;
  auto s = OpenStore(dir.path());
  for (const auto& c : cases) {
    // Pieces of 1 and 3 bytes split frame headers across writes, while 4096 puts several frames
    // into one write. The verdict must not depend on that. From the second size on, the accepted
    // contents are stored already, so committing a duplicate is covered too.
    for (std::size_t piece : {1u, 3u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      const std::uintmax_t before = PackBytes(dir.path());
      auto w = s->NewWriter();
      ASSERT_TRUE(w);
      auto sha = Put(**w, c.bytes, piece);
      // The refusal may come from a write or from Finish; Put reports both the same way.
      ASSERT_EQ(sha.has_value(), c.ok) << (sha ? *sha : sha.error().message());
      if (!c.ok) {
        // A writer that has refused its input cannot be committed afterwards. The size check below
        // runs while the writer still exists, so the cutting back must not wait for its
        // destructor.
        EXPECT_FALSE((*w)->Commit(Sha1Hex(c.content)));
        EXPECT_EQ(PackBytes(dir.path()), before);  // cut back: nothing of it stays in the pack
        continue;
      }
      ASSERT_TRUE((*w)->Commit(*sha));
      EXPECT_EQ(*sha, Sha1Hex(c.content));
      EXPECT_TRUE(Decoded(*s, *sha) == c.content);
      EXPECT_EQ(s->Stat(*sha)->single_frame, c.single);
    }
  }
}

TEST(ContentStoreTest, OnlyWholeRecordsOfWholeObjectsAreReachable) {
  // Three objects in one pack, one index record each (64 bytes); each case damages the store
  // as a crash or the disk could, then reopens it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& pack)> damage;
    std::vector<bool> reachable;
  };
  // The offsets follow from 64-byte records. 64 * 2 + 30 = 158 leaves two whole records and 30
  // bytes of the third. Byte 64 + 40 = 104 lies in the second record, and byte 63 is the last of
  // the first. Cutting one byte off the pack hurts just the object written last, while losing the
  // pack or damaging its header takes all three.
  const std::vector<Case> cases = {
      {"torn last record",
       [](const fs::path& r, const fs::path&) { Truncate(r / "index", 64 * 2 + 30); },
       {true, true, false}},
      {"half a record after the last",
       [](const fs::path& r, const fs::path&) {
         testsupport::WriteFile(r / "index", testsupport::ReadFile(r / "index") + std::string(30, 'V'));
       },
       {true, true, true}},
      {"damaged middle record",
       [](const fs::path& r, const fs::path&) { FlipByte(r / "index", 64 + 40); },
       {true, false, true}},
      {"damaged record checksum",
       [](const fs::path& r, const fs::path&) { FlipByte(r / "index", 63); },
       {false, true, true}},
      {"pack cut inside the last object",
       [](const fs::path&, const fs::path& p) { Truncate(p, fs::file_size(p) - 1); },
       {true, true, false}},
      {"pack gone", [](const fs::path&, const fs::path& p) { fs::remove(p); }, {false, false, false}},
      {"pack header damaged",
       [](const fs::path&, const fs::path& p) { FlipByte(p, 2); },
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::vector<std::string> shas;
    {
      auto s = OpenStore(dir.path());
      // One call per object makes three commits, so records and pack bytes lie in the order of
      // kContents, as the cases assume.
      for (const auto& content : kContents) shas.push_back(PutAll(*s, {content})[0]);
    }
    ASSERT_EQ(fs::file_size(dir.path() / "index"), 64u * 3);
    // The store was closed at the end of the block above, so the damage is done to files at rest,
    // as after a crash.
    c.damage(dir.path(), OnlyPack(dir.path()));
    // Damage must not keep the store from opening; it only hides the objects it touches.
    auto s = OpenStore(dir.path());
    ASSERT_TRUE(s);
    for (std::size_t i = 0; i < shas.size(); ++i) {
      EXPECT_EQ(s->Has(shas[i]), c.reachable[i]) << i;
      if (c.reachable[i]) {
        EXPECT_TRUE(Decoded(*s, shas[i]) == kContents[i]) << i;
      }
    }
    // Records added after the damage stay whole and are found after the next opening; a pack
    // made now never gives the ignored records bytes to point at.
    const std::string after = RandomBytes(700000, 9);
    auto late = PutAll(*s, {after});
    // An incomplete tail must not stay in front of new records. With 158 bytes, a plain append of
    // 64 would give 222, which leaves 30 over and puts the new record off the 64-byte grid.
    EXPECT_EQ(fs::file_size(dir.path() / "index") % 64, 0u);
    s.reset();
    s = OpenStore(dir.path());
    EXPECT_TRUE(Decoded(*s, late[0]) == after);
    // Writing and reopening must change nothing for the old objects: hidden ones do not come back
    // and the others are not lost.
    for (std::size_t i = 0; i < shas.size(); ++i) EXPECT_EQ(s->Has(shas[i]), c.reachable[i]) << i;
  }
}

TEST(ContentStoreTest, UncommittedObjectsAreNeverReachable) {
  testsupport::TempDir dir;
  const std::string frame = Lz4Frame(kContents[1]);
  {
    auto s = OpenStore(dir.path());
    // Declared after the store, so it is destroyed first and the store outlives its writer.
    auto finished = s->NewWriter();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(Put(**finished, frame));  // finished, never committed
    // Measured with the finished object already written. Dropping the second writer must cut back
    // its own bytes and leave those of the first alone.
    const std::uintmax_t before = PackBytes(dir.path());
    {
      auto half = s->NewWriter();
      ASSERT_TRUE(half);
      ASSERT_TRUE((*half)->Write(frame.data(), frame.size() / 2));
    }  // dropped in the middle: cut back
    EXPECT_EQ(PackBytes(dir.path()), before);
    EXPECT_FALSE(s->Has(Sha1Hex(kContents[1])));
  }
  auto s = OpenStore(dir.path());
  EXPECT_FALSE(s->Has(Sha1Hex(kContents[1])));
  EXPECT_EQ(s->Count(), 0u);
}

TEST(ContentStoreTest, DeletedObjectsStayDeletedUntilStoredAgain) {
  testsupport::TempDir dir;
  auto s = OpenStore(dir.path());
  auto shas = PutAll(*s, {kContents[0], kContents[2]});
  ASSERT_TRUE(s->Delete(shas[0]));
  EXPECT_FALSE(s->Has(shas[0]));
  // Deleting an object that is not there is an error, not a silent success.
  EXPECT_FALSE(s->Delete(shas[0]));  // not there any more
  s.reset();
  s = OpenStore(dir.path());
  EXPECT_FALSE(s->Has(shas[0]));
  EXPECT_TRUE(Decoded(*s, shas[1]) == kContents[2]);
  // Storing again after a delete must win once the store is reopened: the later record counts, not
  // the deletion before it.
  PutAll(*s, {kContents[0]});
  s.reset();
  s = OpenStore(dir.path());
  EXPECT_EQ(Decoded(*s, shas[0]), kContents[0]);
}

TEST(ContentStoreTest, ConcurrentWritersWithFlushesShareTheStore) {
  testsupport::TempDir dir;
  constexpr int kThreads = 4, kPerThread = 12;
  std::vector<std::vector<std::string>> contents(kThreads);
  // Sizes run from 1000 to 11,967 bytes. The seeds 100 * t + i do not repeat, since i stays below
  // 100, so all 48 contents differ and the count below is exact.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) contents[t].push_back(RandomBytes(1000 + 997 * i, 100 * t + i));
  {
    // Opened with sync on, unlike in the other tests, so that commits from several threads meet
    // while flushing.
    auto s = OpenStore(dir.path(), true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run. The
      // rest is shared by reference, which holds because they are joined before the store goes out
      // of scope.
      threads.emplace_back([&, t] {
        // Half the objects one commit each, half in one commit: both kinds at once.
        for (int i = 0; i < kPerThread / 2; ++i) PutAll(*s, {contents[t][i]});
        PutAll(*s, std::vector<std::string>(contents[t].begin() + kPerThread / 2, contents[t].end()));
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(s->Count(), static_cast<std::size_t>(kThreads * kPerThread));
  }
  auto s = OpenStore(dir.path());
  for (const auto& list : contents)
    for (const auto& c : list) EXPECT_TRUE(Decoded(*s, Sha1Hex(c)) == c);
}

TEST(ContentStoreTest, FilesAreTheServersAloneWhateverTheUmask) {
  testsupport::TempDir dir;
  // With a umask of 0 the system takes nothing away from the modes asked for, so what is checked
  // is the store's own choice. The umask belongs to the whole process and is put back right after.
  const mode_t old = ::umask(0);
  {
    auto s = OpenStore(dir.path() / "store");
    PutAll(*s, {"x"});
  }
  ::umask(old);
  // The iterator does not list the folder it starts from, which is why the root gets its own check
  // after the loop.
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "store")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ContentStoreTest, OneFilePerObjectStoresMoveIntoPacks) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "store";
  // The second digest belongs to a text other than the one written into its file below, so name
  // and content disagree.
  const std::string good = Sha1Hex(kContents[1]), liar = Sha1Hex("what the name says");
  fs::create_directories(root / "objects" / good.substr(0, 2));
  // The old layout: one folder per first two digits of the digest, with the object's file inside
  // under its full digest.
  fs::create_directories(root / "objects" / liar.substr(0, 2));
  fs::create_directories(root / "tmp");
  testsupport::WriteFile(root / "objects" / good.substr(0, 2) / good, Lz4Frame(kContents[1]));
  testsupport::WriteFile(root / "objects" / liar.substr(0, 2) / liar, Lz4Frame("something else"));
  // Nine bytes of a frame stand for a write that was cut off. It must not become an object, and
  // its folder is gone after opening.
  testsupport::WriteFile(root / "tmp" / "obj-1-1", Lz4Frame("half").substr(0, 9));
  {
    auto s = OpenStore(root);
    ASSERT_TRUE(s);
    EXPECT_TRUE(Decoded(*s, good) == kContents[1]);
    EXPECT_FALSE(s->Has(liar));
    EXPECT_EQ(s->Count(), 1u);
  }
  EXPECT_FALSE(fs::exists(root / "tmp"));
  EXPECT_FALSE(fs::exists(root / "objects" / good.substr(0, 2) / good));  // moved
  EXPECT_TRUE(fs::exists(root / "objects" / liar.substr(0, 2) / liar));   // kept aside, unreachable
  // The moved object is in the packs, not in memory only.
  auto s = OpenStore(root);
  EXPECT_TRUE(Decoded(*s, good) == kContents[1]);
}

}  // namespace
}  // namespace refservertest
