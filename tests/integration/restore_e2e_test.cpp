// Back up with the real vexo binary to the real reference server, restore with `vexo restore`,
// and compare the trees byte for byte, with modes, modification times and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>

#include "catalog/localdb.h"
#include "refserver_env.h"

namespace vexotest {
namespace {

// Compares a source tree with what `vexo restore` makes of it, through maps from relative path to
// Node. SetUp builds the tree and backs it up once, so a test starts with one finished backup, and
// a failure there throws before the test body runs. The tests then delete files, restore by path
// or by the ids and backups found in the catalog, and look at the result. Backup and restore share
// one progress file, so it must be read right after the run it is meant to describe.
struct Node {
  char type;  // f, d, l
  unsigned mode;
  unsigned uid, gid;
  std::int64_t mtime;   // files and links only: directory times move as entries are created
  std::string content;  // file bytes or link target
  bool operator==(const Node&) const = default;
};

// Keys are relative to root, so trees under different folders can be equal. The root folder itself
// has no entry, and links to directories are not followed.
std::map<std::string, Node> Snapshot(const fs::path& root) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes a link itself, where stat would describe its target. An entry that cannot be
    // read is left out of the map.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Zeroed first, because only the regular-file branch sets mtime; directories and links must
    // compare equal on it.
    Node n{};
    // Keeps setuid, setgid and sticky besides the nine permission bits.
    n.mode = st.st_mode & 07777;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      n.mode = 0;  // link permissions mean nothing on Linux
      n.content = fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
    } else {
      n.type = 'f';
      // Whole seconds; a difference below one second goes unnoticed.
      n.mtime = st.st_mtime;
      n.content = testsupport::ReadFile(it->path());
    }
    out[fs::relative(it->path(), root).string()] = n;
  }
  return out;
}

std::string Noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, and different seeds keep the two binary files
  // from sharing content.
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class RestoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path s = w_.src();
    fs::create_directories(s / "docs" / "deep");
    testsupport::WriteFile(s / "docs" / "a.txt", "alpha");
    testsupport::WriteFile(s / "docs" / "deep" / "b.bin", Noise(300000, 1));
    testsupport::WriteFile(s / "empty", "");
    testsupport::WriteFile(s / "big.bin", Noise(12 << 20, 2));  // a chunked file
    // A relative target stays the same text wherever the tree is restored, so the snapshots can
    // match.
    fs::create_symlink("docs/a.txt", s / "link");
    fs::permissions(s / "docs" / "a.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(s / "docs" / "deep", fs::perms(0750));
    // 400 days back, so a restore that leaves the current time on the file shows up as a
    // difference.
    fs::last_write_time(s / "empty", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    // Giving files away takes root. lchown changes the link's own owner, where chown would follow
    // it to docs/a.txt.
    if (::geteuid() == 0) {
      // Restored as root, entries get their recorded owners back.
      for (const char* p : {"docs/a.txt", "docs/deep", "link"})
        if (::lchown((s / p).c_str(), 1234, 4321) != 0) throw std::runtime_error(std::string("lchown ") + p);
    }
    auto r = w_.Backup();
    if (r.exit_code != 0 || !Contains(w_.Progress(), "Backup OK")) throw std::runtime_error(r.out + r.err);
  }

  ProcResult Restore(std::vector<std::string> args) {
    args.insert(args.begin(), "restore");
    auto o = w_.env().Options(args);
    o.timeout = std::chrono::seconds(300);
    return w_.env().Run(o);
  }

  catalog::LocalDbPtr Catalog() {
    // Opened anew on each call, so a call after a second Backup reads the catalog as that run left
    // it.
    auto db = catalog::newReadOnlyDBFromFilePath((w_.env().data() / "backup1.db").string());
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }
  std::string Fid(const fs::path& p) {
    auto f = Catalog()->GetFileByPath(p.string());
    // A failed lookup and a path without an entry both end the test here, so callers always get an
    // id.
    if (!f || !f->has_value()) throw std::runtime_error("not in catalog: " + p.string());
    return (*f)->FID;
  }
  std::string RestoreProgress() { return testsupport::ReadFile(w_.env().data() / "backup1-progress.json"); }

  BackupWorld w_;
};

TEST_F(RestoreE2E, ByPathIntoAFolderEqualsTheOriginal) {
  const fs::path dest = w_.env().root() / "out";
  auto r = Restore({"--dest", dest.string(), "--bid", "0", w_.src().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(RestoreProgress(), "Restore Ok")) << RestoreProgress();
  // The full source path is rebuilt below the destination: /tmp/x/src restored to /tmp/x/out lands
  // in /tmp/x/out/tmp/x/src.
  EXPECT_EQ(Snapshot(dest / w_.src().relative_path()), Snapshot(w_.src()));
}

TEST_F(RestoreE2E, InPlaceRecreatesTheDeletedTree) {
  // Taken before the deletions, as the source tree itself is the restore target.
  const auto before = Snapshot(w_.src());
  fs::remove_all(w_.src() / "docs");
  fs::remove(w_.src() / "big.bin");
  auto r = Restore({w_.src().string()});  // --dest defaults to INPLACE
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Snapshot(w_.src()), before);
}

TEST_F(RestoreE2E, SeveralFidsNamedBackupAndNonRecursive) {
  const fs::path dest = w_.env().root() / "out";
  const std::string a = Fid(w_.src() / "docs" / "a.txt"), big = Fid(w_.src() / "big.bin");
  // One backup exists at this point, so the first entry is the one SetUp made.
  const std::string bid = Catalog()->GetBackups().value().at(0).Bid;

  auto r = Restore({"--dest", dest.string(), "--fid", a, "--fid", big, "--bid", bid});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path base = dest / w_.src().relative_path();
  EXPECT_EQ(testsupport::ReadFile(base / "docs" / "a.txt"), "alpha");
  EXPECT_EQ(testsupport::ReadFile(base / "big.bin"), testsupport::ReadFile(w_.src() / "big.bin"));
  // Asking for a.txt by id brings its parent folder, but not the folder's other entries.
  EXPECT_FALSE(fs::exists(base / "docs" / "deep"));

  // A second destination, so the a.txt restored above cannot make docs look filled.
  const fs::path flat = w_.env().root() / "flat";
  r = Restore({"--dest", flat.string(), "--recursive=false", (w_.src() / "docs").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path docs = flat / w_.src().relative_path() / "docs";
  EXPECT_TRUE(fs::is_directory(docs));
  EXPECT_TRUE(DirNames(docs).empty()) << DirNames(docs).size();
}

TEST_F(RestoreE2E, FileDeletedInTheLatestBackupComesFromAnEarlierOne) {
  const std::string fid = Fid(w_.src() / "docs" / "a.txt");
  // Must be read before the second backup. The list starts with the latest, so afterwards the
  // first entry is the new one, in which the file is deleted.
  const std::string first_bid = Catalog()->GetBackups().value().at(0).Bid;
  fs::remove(w_.src() / "docs" / "a.txt");
  ASSERT_EQ(w_.Backup().exit_code, 0);
  auto db = Catalog();
  ASSERT_EQ(db->GetBackups().value().size(), 2u);
  ASSERT_TRUE(db->IsDeleted(fid, db->GetBackups().value().at(0).Bid).value());

  const fs::path dest = w_.env().root() / "old";
  auto r = Restore({"--dest", dest.string(), "--fid", fid, "--bid", first_bid});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::ReadFile(dest / w_.src().relative_path() / "docs" / "a.txt"), "alpha");

  // The latest backup, named, holds it as deleted: nothing is restored from it.
  const fs::path latest = w_.env().root() / "latest";
  r = Restore({"--dest", latest.string(), "--fid", fid, "--bid", db->GetBackups().value().at(0).Bid});
  // Only the missing file is checked; the exit code of this restore is left open.
  EXPECT_FALSE(fs::exists(latest / w_.src().relative_path() / "docs" / "a.txt"));
}

}  // namespace
}  // namespace vexotest
