/*
 * Tests the handles on a job's catalog: read-only, read-write by path, and the working copy made
 * for a backup, then the queries and the marks in the checked column. The fixtures point the data
 * folder at a temporary one, where the standard catalog is built as j1.db and opened by job name.
 * Results are checked through the returned values, the captured log, the bytes of j1.db, or
 * QueryOne on a second connection, which sees committed data. Tests that change j1.db under a live
 * handle close it first and open a new one.
 */
#include "catalog/localdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "catalog_fixture.h"
#include "engine/lock.h"
#include "engine/progress.h"

namespace {

namespace fs = std::filesystem;
using catalog::DbFile;
using catalog::LocalDbPtr;
using catalogtest::BuildStandardCatalog;
using catalogtest::CatalogBuilder;
using catalogtest::LogCapture;
using catalogtest::QueryOne;

std::vector<std::string> Paths(const std::vector<DbFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

std::string Checked(const std::string& db, const std::string& fid) {
  return QueryOne(db, "SELECT checked FROM f WHERE fid = '" + fid + "'");
}

// ---------------------------------------------------------------- opening

class OpenTest : public catalogtest::CatalogTest {};

TEST_F(OpenTest, ReadWriteAddsCheckedWhileReadOnlyFailsAndLeavesTheFileAlone) {
  BuildStandardCatalog(CatalogPath(), /*with_checked=*/false);
  const std::string before = testsupport::ReadFile(CatalogPath());
  {
    LogCapture log;
    auto ro = catalog::NewRODB("j1");
    ASSERT_FALSE(ro);
    EXPECT_NE(ro.error().message().find("checked"), std::string::npos) << ro.error().message();
    EXPECT_TRUE(log.Has("Error while trying to open DB: "));
    EXPECT_TRUE(log.Has("open " + CatalogPath()));
  }
  EXPECT_EQ(testsupport::ReadFile(CatalogPath()), before);
  EXPECT_EQ(QueryOne(CatalogPath(), "SELECT COUNT(*) FROM pragma_table_info('f') WHERE name='checked'"), "0");

  auto copy = (fs::path(DataDir()) / "copy.db").string();
  fs::copy_file(CatalogPath(), copy);
  {
    LogCapture log;
    auto rw = catalog::newDBFromFilePath(copy);
    ASSERT_TRUE(rw) << rw.error().message();
    EXPECT_TRUE(log.Has("Column 'checked' added successfully"));
    EXPECT_FALSE((*rw)->ReadOnly());
  }
  // 0/14 shows that the old rows got 0 in the new column: with NULL in all of them SUM would be
  // NULL, and so would the whole text.
  EXPECT_EQ(QueryOne(copy, "SELECT SUM(checked) || '/' || COUNT(*) FROM f"), "0/14");
  // Once the column exists, a second read-write opening does not try again.
  LogCapture log;
  ASSERT_TRUE(catalog::newDBFromFilePath(copy));
  EXPECT_FALSE(log.Has("Column 'checked'"));
  EXPECT_TRUE(catalog::newReadOnlyDBFromFilePath(copy));
}

TEST_F(OpenTest, ReadOnlyHandleNeverWritesTheCatalog) {
  BuildStandardCatalog(CatalogPath());
  const std::string before = testsupport::ReadFile(CatalogPath());
  auto db = catalog::NewRODB("j1");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE((*db)->ReadOnly());
  EXPECT_TRUE((*db)->GetFileByPath("/home").value_or(std::nullopt));
  LogCapture log;
  auto st = (*db)->CheckSelf("12");
  ASSERT_FALSE(st);
  EXPECT_TRUE(log.Has("LDB CHECK error "));
  // Entry 12 has the unmarked ancestors 11 and 10, so there is something to write and the refusal
  // is really tested.
  EXPECT_FALSE((*db)->CheckParentFids("12"));
  (*db)->Close();
  EXPECT_EQ(testsupport::ReadFile(CatalogPath()), before);
  EXPECT_TRUE(fs::exists(CatalogPath()));  // only working copies are deleted on close
}

TEST_F(OpenTest, MissingFilesOrColumnsFailTheOpening) {
  struct Case {
    const char* name;
    const char* alter;  // SQL run on a standard catalog; empty: no file at all
  } cases[] = {
      {"no file", ""},
      {"versions without ts", "ALTER TABLE v DROP COLUMN ts"},
      {"entries without label_path", "ALTER TABLE f DROP COLUMN label_path"},
      {"no backups table", "DROP TABLE b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(CatalogPath());
    if (*c.alter) {
      BuildStandardCatalog(CatalogPath());
      auto db = catalog::sql::Database::Open(CatalogPath(), catalog::sql::OpenMode::ReadWrite);
      ASSERT_TRUE(db && db->Exec(c.alter));
    }
    EXPECT_FALSE(catalog::NewRODB("j1"));
    EXPECT_FALSE(catalog::newDBFromFilePath(CatalogPath()));
    EXPECT_EQ(fs::exists(CatalogPath()), *c.alter != '\0');  // never created by an opening
  }
}

TEST_F(OpenTest, DataFolderWithUriCharacters) {
  testsupport::TempDir other;
  // In an SQLite file URI, # starts the fragment, ? the parameters and % an escape, so a path put
  // in unescaped would name another file.
  fs::path dir = other.path() / "my #1 100%?.d";
  fs::create_directories(dir);
  config::SetAltDataDir(dir.string());
  BuildStandardCatalog((dir / "j1.db").string());
  auto db = catalog::NewRODB("j1");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ((*db)->BasePath(), (dir / "j1.db").string());
  EXPECT_EQ((*db)->GetBackups().value().size(), 3u);
  auto wc = catalog::NewWorkingCopyDB("j1", "b9");
  ASSERT_TRUE(wc) << wc.error().message();
  EXPECT_TRUE((*wc)->CheckSelf("12"));
}

// ---------------------------------------------------------------- working copies

class WorkingCopyTest : public catalogtest::CatalogTest {};

TEST_F(WorkingCopyTest, MarksStayInTheCopyWhichCloseDeletes) {
  BuildStandardCatalog(CatalogPath(), /*with_checked=*/false);
  const std::string before = testsupport::ReadFile(CatalogPath());
  mode_t old = ::umask(0);  // the mode must not depend on the umask
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test early.
  auto wc = catalog::NewWorkingCopyDB("j1", "b4");
  ::umask(old);
  ASSERT_TRUE(wc) << wc.error().message();
  const std::string copy = (fs::path(DataDir()) / "j1.b4.db").string();
  EXPECT_EQ((*wc)->BasePath(), copy);
  EXPECT_EQ(catalog::WorkingCopyPath("j1", "b4"), copy);
  EXPECT_EQ(catalog::GetDbPath("j1"), CatalogPath());
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds every file's digest, as the catalog does

  ASSERT_TRUE((*wc)->CheckSelf("12"));
  EXPECT_EQ(Checked(copy, "12"), "1");
  (*wc)->Close();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(testsupport::ReadFile(CatalogPath()), before);
  (*wc)->Close();  // a second close does nothing
  // A false result here is an error, not a missing entry: a lookup that finds nothing succeeds
  // with an empty optional.
  EXPECT_FALSE((*wc)->GetFileByPath("/home"));
}

TEST_F(WorkingCopyTest, DestructionAlsoDeletesTheCopy) {
  BuildStandardCatalog(CatalogPath());
  {
    auto wc = catalog::NewWorkingCopyDB("j1", "b4");
    ASSERT_TRUE(wc);
    EXPECT_TRUE(fs::exists(catalog::WorkingCopyPath("j1", "b4")));
  }
  EXPECT_FALSE(fs::exists(catalog::WorkingCopyPath("j1", "b4")));
}

TEST_F(WorkingCopyTest, FailuresLeaveNoCopy) {
  struct Case {
    const char* name;
    const char* catalog;  // content of j1.db; nullptr: no catalog
    const char* bid;
    const char* log;
  } cases[] = {
      {"no catalog", nullptr, "b4", "NewWorkingCopyDB: could not copy local DB - "},
      {"not a database", "this is not an SQLite file, only text of some length....................", "b4",
       "Error while trying to open DB: "},
      {"bid leaving the folder", "", "../../x", "NewWorkingCopyDB: "},
      // A copy the stale-copy sweep would not recognise, or that would take another job's name.
      {"bid that is not a backup id", "", "x.1", "NewWorkingCopyDB: invalid backup id \"x.1\""},
      {"empty bid", "", "", "NewWorkingCopyDB: invalid backup id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(CatalogPath());
    // An empty catalog text stands for the standard catalog, a non-empty one is written as it is,
    // and nullptr leaves no file.
    if (c.catalog && *c.catalog) testsupport::WriteFile(CatalogPath(), c.catalog);
    if (c.catalog && !*c.catalog) BuildStandardCatalog(CatalogPath());
    LogCapture log;
    EXPECT_FALSE(catalog::NewWorkingCopyDB("j1", c.bid));
    EXPECT_TRUE(log.Has(c.log)) << log.Text();
    // Collects all that lies in the data folder, so a leftover journal would be found as well as a
    // copy. The captured log is in a folder of its own.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(DataDir())) names.insert(e.path().filename().string());
    names.erase("j1.db");
    EXPECT_TRUE(names.empty()) << *names.begin();
  }
}

TEST_F(WorkingCopyTest, StaleCopiesOfTheJobOnly) {
  struct Case {
    const char* key;
    std::vector<std::string> removed, kept;
    std::vector<std::string> other_jobs;
  } cases[] = {
      {"j",
       {"j.123.db", "j.5f1e0000000000000000abcd.db", "j.B4.db"},
       {"j.db", "k.1.db", "jj.1.db", "j.1.db.bak", "j.1.txt", "xj.1.db", "j..db", "j.x.db"}},
      // The jobs "a" and "a.x": neither sweeps the other's catalog or copies.
      {"a", {"a.5f1e.db"}, {"a.x.db", "a.x.5f1e.db", "a.x.1.db"}, {"a.x"}},
      {"a.x", {"a.x.5f1e.db"}, {"a.db", "a.5f1e.db", "a.x.db"}, {"a"}},
      // A job whose key looks like a copy of another's keeps its catalog.
      {"a", {"a.2.db"}, {"a.1.db", "a.1.2.db"}, {"a.1"}},
      // The key is a name, not a pattern.
      {"a*", {"a*.1.db"}, {"ab.1.db", "a*.db"}},
      {"a[b]", {"a[b].7.db"}, {"ab.7.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testsupport::TempDir dir;
    config::SetAltDataDir(dir.path().string());
    for (const auto& n : c.removed) testsupport::WriteFile(dir / n, "x");
    for (const auto& n : c.kept) testsupport::WriteFile(dir / n, "x");
    // d0 is a valid middle part, so this is kept for being a folder and not for its name.
    fs::create_directories(dir / (std::string(c.key) + ".d0.db"));  // folders are left alone
    ASSERT_TRUE(catalog::RemoveStaleWorkingCopies(c.key, c.other_jobs));
    for (const auto& n : c.removed) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : c.kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / (std::string(c.key) + ".d0.db")));
  }
}

// Every file the program makes in the data folder holds secrets (digests, the contract key in
// the catalog, names of the machine's files in the log): none may be readable by others,
// whatever the umask.
TEST_F(WorkingCopyTest, FilesMadeInTheDataFolderAreTheOwnersOnly) {
  BuildStandardCatalog(CatalogPath());
  const fs::path dir = DataDir();
  // With a umask of 0 nothing is masked out, so the mode seen below is the one the program asked
  // for.
  const mode_t old = ::umask(0);
  logging::AddFileHook((dir / "vexo.log").string(), logging::Level::Info);
  logging::Warning("a line for the log file");
  logging::RemoveFileHook();
  engine::newProgressInfo("j1", "backup", 0, 0).WriteProgress();
  auto lock = engine::lockBackup(dir.string(), "j1");
  auto wc = catalog::NewWorkingCopyDB("j1", "b4");
  ::umask(old);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(wc) << wc.error().message();
  std::size_t seen = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path() == CatalogPath()) continue;  // written by the test
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++seen;
  }
  EXPECT_EQ(seen, 4u);  // log, progress, lock, working copy
}

// ---------------------------------------------------------------- queries

class QueryTest : public catalogtest::CatalogTest {
 protected:
  // The base SetUp comes first because NewRODB looks for j1 in the folder it sets. A fatal failure
  // here makes GoogleTest skip the test body, so db_ is set whenever a test runs.
  void SetUp() override {
    CatalogTest::SetUp();
    BuildStandardCatalog(CatalogPath());
    auto db = catalog::NewRODB("j1");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  LocalDbPtr db_;
};

TEST_F(QueryTest, EntryByPathAndByFid) {
  auto f = db_->GetFileByPath("/home/me/a.txt");
  ASSERT_TRUE(f && *f);
  const DbFile& a = **f;
  EXPECT_EQ(a.FID, "12");
  EXPECT_EQ(a.Path, "/home/me/a.txt");
  EXPECT_EQ(a.LabelPath, "/home/me/a.txt");
  EXPECT_EQ(a.Type, "File");
  EXPECT_EQ(a.Virtual, 0);
  EXPECT_EQ(a.Mtime, 1700000100);
  EXPECT_FALSE(a.Checked);
  EXPECT_EQ(a.Pfid, "11");
  EXPECT_EQ(a.GetMeta().St_size, 1500);
  EXPECT_EQ(a.ModTime(), 1700000100);

  struct Case {
    const char* key;
    bool by_path;
    const char* want_fid;  // nullptr: no entry
  } cases[] = {
      {"/home/me/b%c", true, "13"},
      {"/home/me/b_c", true, nullptr},
      {"/home/ME/a.txt", true, nullptr},
      {"proxmox:/vm/100", true, "30"},
      {"", true, nullptr},
      {"30", false, "30"},
      {"-1", false, nullptr},
      {"999", false, nullptr},
  };
  // b_c and ME show that the path is compared exactly, without wildcards or case folding. -1 is
  // the parent id of top-level entries but no entry's own fid.
  for (const auto& c : cases) {
    auto got = c.by_path ? db_->GetFileByPath(c.key) : db_->GetFileByFid(c.key);
    ASSERT_TRUE(got) << c.key;
    ASSERT_EQ(got->has_value(), c.want_fid != nullptr) << c.key;
    if (c.want_fid) {
      EXPECT_EQ((*got)->FID, c.want_fid);
    }
  }
  auto vm = db_->GetFileByFid("30");
  EXPECT_EQ((*vm)->LabelPath, "VM 100");
  EXPECT_EQ((*vm)->Virtual, 2);
  EXPECT_EQ((*vm)->Mtime, std::nullopt);
}

// The lists are sorted by byte value: M comes before b in /home, and myXdir before my_dir because
// X is 88 and _ is 95. An entry without children gives an empty list, not an error.
TEST_F(QueryTest, ChildrenOfAFolderShownInBrowseLists) {
  struct Case {
    const char* pfid;
    std::vector<std::string> paths;
  } cases[] = {
      {"11", {"/home/me/a.txt", "/home/me/b%c"}},  // .cache is hidden
      {"-1", {"/abstract", "/home", "proxmox:/vm/100"}},
      {"10", {"/home/MY_DIR", "/home/bad", "/home/me", "/home/myXdir", "/home/my_dir", "/home/w\\x"}},
      {"12", {}},
  };
  for (const auto& c : cases) {
    auto got = db_->GetFilesByPfid(c.pfid);
    ASSERT_TRUE(got) << c.pfid;
    EXPECT_EQ(Paths(*got), c.paths) << c.pfid;
  }
  auto top = db_->GetFilesByPfid("-1");
  EXPECT_TRUE((*top)[1].HasChildren);
  EXPECT_EQ((*top)[0].Abstract, 1);
  EXPECT_FALSE((*db_->GetFilesByPfid("11"))[0].HasChildren);
}

// A prefix is compared as plain text, not by path parts and not as a LIKE pattern, where % and _
// would be wildcards and ASCII letters would match in either case.
TEST_F(QueryTest, EntriesUnderAPrefixMatchLiterally) {
  struct Case {
    const char* prefix;
    std::vector<std::string> paths;
  } cases[] = {
      {"/home/my_dir", {"/home/my_dir", "/home/my_dir/f"}},  // not myXdir, not MY_DIR
      {"/home/me/b%", {"/home/me/b%c"}},
      {"/home/me/b_", {}},
      {"/home/w\\", {"/home/w\\x"}},
      {"/home/M", {"/home/MY_DIR"}},
      {"/nothing", {}},
      {"proxmox:", {"proxmox:/vm/100", "proxmox:/vm/100/disk.raw"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths(db_->GetFilesByPath(c.prefix).value()), c.paths) << c.prefix;
  EXPECT_EQ(db_->GetFilesByPath("/").value().size(), 12u);
  EXPECT_EQ(db_->GetFilesByPath("").value().size(), 14u);
  auto under = db_->GetFilesByPath("/home/my_dir/").value();
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].FID, "21");
  EXPECT_EQ(under[0].Pfid, "20");
  EXPECT_EQ(under[0].Type, "File");
}

TEST_F(QueryTest, VersionsDeletionsAndRelatedMeta) {
  struct Case {
    const char *fid, *bid;
    bool deleted;
    std::optional<std::int64_t> size;  // st_size of the related meta
  } cases[] = {
      {"12", "b1", false, 1000},        {"12", "b3", false, 1500},          // newest at or before b3 is b2
      {"12", "b0", true, std::nullopt}, {"13", "b2", true, 0},              // a deletion version
      {"13", "b2a", true, 0},           {"13", "b3", false, 25},            // recreated
      {"22", "b3", true, std::nullopt}, {"21", "b2", false, std::nullopt},  // bad JSON: no meta
  };
  // The version that counts is the one with the greatest bid not above the one asked for, compared
  // as text, so 13 at b2a falls back to the deletion in b2. Its meta {} parses and gives size 0,
  // which differs from no meta. Without such a version, as for 12 at b0, the entry counts as
  // deleted and has no meta; 21 has a version, so its broken JSON costs the meta alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fid) + "@" + c.bid);
    auto deleted = db_->IsDeleted(c.fid, c.bid);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, c.deleted);
    auto meta = db_->GetRelatedMeta(c.fid, c.bid);
    ASSERT_TRUE(meta) << meta.error().message();
    ASSERT_EQ(meta->has_value(), c.size.has_value());
    if (*meta) {
      EXPECT_EQ((*meta)->St_size, *c.size);
    }
  }
}

TEST_F(QueryTest, VersionInfoDatesAreStoredUtcBackupDatesLocal) {
  auto v = db_->GetVersionInfoByFid("13");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 3u);
  std::map<std::string, catalog::VersionInfo> by_bid;
  for (const auto& x : *v) by_bid[x.Bid] = x;
  // The stored text is UTC and is reformatted without a shift, while GetBackup below moves the
  // same moment to local time, 05:20:30 on 4 March.
  EXPECT_EQ(by_bid["b3"].Date, "03/03/2024 23:50:30");
  EXPECT_EQ(by_bid["b3"].Size, 25u);
  EXPECT_EQ(by_bid["b3"].Status, "1");
  EXPECT_EQ(by_bid["b3"].Fullpath, "/home/me/b%c");
  EXPECT_EQ(by_bid["b2"].Status, "0");
  EXPECT_EQ(by_bid["b2"].Size, 0u);
  EXPECT_EQ(by_bid["b1"].Path, "");

  auto b3 = db_->GetBackup("b3").value();
  ASSERT_TRUE(b3);
  EXPECT_EQ(b3->FormatedDate, "04/03/2024 05:20:30");  // UTC+05:30
  EXPECT_EQ(b3->Status, 1);
  EXPECT_EQ(db_->GetBackup("b9").value(), std::nullopt);

  auto none = db_->GetVersionInfoByFid("22");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueryTest, BackupsNewestFirstStatsHumanisedInfosWithoutNulls) {
  auto backups = db_->GetBackups().value();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0].Bid, "b3");
  EXPECT_EQ(backups[2].Bid, "b1");
  EXPECT_EQ(backups[2].FormatedDate, "01/03/2024 15:30:00");
  EXPECT_EQ(backups[1].Status, 0);

  LogCapture log;
  auto stats = db_->GetStats().value();
  ASSERT_EQ(stats.size(), 2u);  // row 2 has no start date
  EXPECT_TRUE(log.Has("LocalDb GetStats:a string value is needed to scan datetime"));
  EXPECT_EQ(stats[0].Uid, "3");
  // Row 3 has sizes 0 and 0 and gets 100.00 without a division by zero; row 1, with 1000 sent of
  // 2000, gets 50.00.
  EXPECT_EQ(stats[0].Ratio, "100.00");
  EXPECT_EQ(stats[0].FormattedElapsedTime, "10m0s");
  EXPECT_EQ(stats[0].FormattedEndDate, "04/03/2024 05:30:30");
  EXPECT_EQ(stats[1].Uid, "1");
  EXPECT_EQ(stats[1].ElapsedTime, 3723u);
  EXPECT_EQ(stats[1].Ratio, "50.00");
  EXPECT_EQ(stats[1].FormattedSourceFileSize, "2.0 kB");

  auto infos = db_->GetInfos();
  ASSERT_TRUE(infos);
  // The rows with a NULL key or a NULL value are left out instead of becoming empty strings.
  EXPECT_EQ(*infos, (std::map<std::string, std::string>{{"machine", "host1"}, {"plan", "pro"}}));
}

TEST_F(QueryTest, UnreadableRowsAndTables) {
  // The handle of SetUp is closed before another connection changes the file, and the test opens a
  // new one.
  db_->Close();
  {
    auto rw = catalog::sql::Database::Open(CatalogPath(), catalog::sql::OpenMode::ReadWrite);
    ASSERT_TRUE(rw);
    ASSERT_TRUE(
        rw->Exec("INSERT INTO b VALUES ('b0', 'yesterday', 1); INSERT INTO stat VALUES "
                 "(4, '2024-01-01 00:00:00', '2024-01-01 00:00:01', -5, 1, 1, 1); DROP TABLE info;"));
  }
  auto db = catalog::NewRODB("j1");
  ASSERT_TRUE(db);
  LogCapture log;
  EXPECT_FALSE((*db)->GetBackups());  // one unreadable date fails the list
  EXPECT_TRUE(log.Has("GetBackups: error fetching backups from local DB - "));
  EXPECT_FALSE((*db)->GetBackup("b0"));
  // Of the four rows, 2 has no start date and 4 lasts -5 s, so 1 and 3 are left. A bad row is
  // skipped here, while GetBackups gives up its whole list.
  EXPECT_EQ((*db)->GetStats().value().size(), 2u);  // the negative elapsed time is skipped too
  EXPECT_FALSE((*db)->GetInfos());
  EXPECT_TRUE(log.Has("GetInfos: error fetching infos from local DB - "));
  auto b1 = (*db)->GetBackup("b1");
  ASSERT_TRUE(b1);
  EXPECT_TRUE(*b1);
}

TEST_F(QueryTest, VersionInfoFailsOnAnUnreadableDate) {
  db_->Close();
  {
    auto rw = catalog::sql::Database::Open(CatalogPath(), catalog::sql::OpenMode::ReadWrite);
    ASSERT_TRUE(rw && rw->Exec("UPDATE b SET date = NULL WHERE bid = 'b2'"));
  }
  auto db = catalog::NewRODB("j1");
  ASSERT_TRUE(db);
  LogCapture log;
  auto v = (*db)->GetVersionInfoByFid("12");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "a string value is needed to scan datetime");
  EXPECT_TRUE(log.Has("LocalDb getVersionInfo:"));
}

TEST_F(QueryTest, SumCatalogCountsNonVirtualEntriesDespiteBadMeta) {
  auto sum = db_->SumCatalog();
  ASSERT_TRUE(sum) << sum.error().message();
  // The rows with meta NULL, {}, [] or broken JSON count as entries and add 0 bytes. The two
  // virtual entries, 6000000 bytes together, are left out.
  EXPECT_EQ(sum->Count, 12u);
  EXPECT_EQ(sum->Bytes, 13915u);
}

TEST(SumCatalogEmpty, ZeroOnEmptyAndOnError) {
  testsupport::TempDir dir;
  auto path = (dir / "e.db").string();
  CatalogBuilder(path).Close();
  auto db = catalog::newReadOnlyDBFromFilePath(path);
  ASSERT_TRUE(db);
  // SUM over no rows is NULL in SQLite, which has to come out as 0 and not as an error.
  auto sum = (*db)->SumCatalog();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Count, 0u);
  EXPECT_EQ(sum->Bytes, 0u);
  (*db)->Close();
  EXPECT_FALSE((*db)->SumCatalog());
}

// ---------------------------------------------------------------- marks

class MarkTest : public catalogtest::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    BuildStandardCatalog(CatalogPath());
    auto db = catalog::NewWorkingCopyDB("j1", "b4");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    copy_ = db_->BasePath();
  }
  std::set<std::string> Marked() {
    std::set<std::string> out;
    auto all = QueryOne(copy_, "SELECT group_concat(fid) FROM f WHERE checked = 1");
    // group_concat over no rows is NULL, so this text means that nothing is marked.
    if (all == "<null>") return out;
    for (const auto& f : util::Split(all, ",")) out.insert(f);
    return out;
  }
  std::vector<std::string> Deleted() {
    util::Chan<std::string> ch(2);  // smaller than the list: the sender must wait for the reader
    util::Status st;
    // GetDeleted sends on another thread because it blocks once the channel is full. st is read
    // after the join, when the thread no longer writes it.
    std::jthread t([&] { st = db_->GetDeleted(ch); });
    std::vector<std::string> out;
    // The loop ends when the channel is closed and drained, or after 10 s without a value. 100 is
    // above the 14 rows of the catalog and stops the loop if the sender goes on without end.
    for (int i = 0; i < 100; ++i) {
      auto fid = ch.recv_for(std::chrono::seconds(10));
      if (!fid) break;
      out.push_back(*fid);
    }
    t.join();
    EXPECT_TRUE(ch.closed());
    EXPECT_TRUE(st) << st.error().message();
    std::sort(out.begin(), out.end());
    return out;
  }
  LocalDbPtr db_;
  std::string copy_;
};

TEST_F(MarkTest, CheckSelfMarksOnce) {
  ASSERT_TRUE(db_->CheckSelf("12"));
  ASSERT_TRUE(db_->CheckSelf("12"));
  ASSERT_TRUE(db_->CheckSelf("999"));  // unknown: nothing to mark
  EXPECT_EQ(Marked(), (std::set<std::string>{"12"}));
  EXPECT_TRUE((*db_->GetFileByPath("/home/me/a.txt"))->Checked);
}

// The mark after a lookup goes by rowid only when that marks the same rows as by fid.
TEST(MarkSchemas, CheckSelfAfterALookupMarksEveryRowOfTheFid) {
  struct Case {
    const char* name;
    const char* entries_table;
    std::string want;  // paths marked after looking up /a and marking its fid
  } cases[] = {
      {"unique fid",
       "CREATE TABLE f (fid TEXT PRIMARY KEY, pfid, path, label_path, type, virtual, abstract, meta, "
       "mtime, checked INTEGER DEFAULT 0, has_child, hidden)",
       "/a"},
      {"fid not unique",
       "CREATE TABLE f (fid TEXT, pfid, path, label_path, type, virtual, abstract, meta, mtime, "
       "checked INTEGER DEFAULT 0, has_child, hidden)",
       "/a,/b"},
      {"without rowid",
       "CREATE TABLE f (fid TEXT PRIMARY KEY, pfid, path, label_path, type, virtual, abstract, "
       "meta, mtime, checked INTEGER DEFAULT 0, has_child, hidden) WITHOUT ROWID",
       "/a"},
      {"column named rowid",
       "CREATE TABLE f (rowid INTEGER, fid TEXT UNIQUE, pfid, path, label_path, type, "
       "virtual, abstract, meta, mtime, checked INTEGER DEFAULT 0, has_child, hidden)",
       "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto path = (dir / "c.db").string();
    {
      auto db = catalog::sql::Database::Open(path, catalog::sql::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(db);
      ASSERT_TRUE(
          db->Exec(std::string(c.entries_table) +
                   ";CREATE TABLE v (vid, fid, type, bid, meta, ts); CREATE TABLE b (bid, date, status);"));
      // This compares the case's name, so renaming that case would change the rows it gets. With
      // fid not unique, /a and /b share fid 7, and a mark by rowid would miss /b.
      bool unique = std::string(c.name) != "fid not unique";
      // In the last case this insert leaves the column named rowid NULL, and that column hides the
      // built-in rowid, so a mark through it would match no row.
      ASSERT_TRUE(db->Exec("INSERT INTO f (fid, pfid, path) VALUES ('7', '-1', '/a'), ('" +
                           std::string(unique ? "8" : "7") + "', '-1', '/b'), ('9', '-1', '/c')"));
    }
    auto db = catalog::newDBFromFilePath(path);
    ASSERT_TRUE(db) << db.error().message();
    // /c is looked up first so that a row remembered from that lookup would be noticed if it were
    // marked in place of /a.
    for (const char* p : {"/c", "/a"}) {
      auto f = (*db)->GetFileByPath(p);
      ASSERT_TRUE(f && *f);
      ASSERT_TRUE((*db)->CheckSelf((*f)->FID));
    }
    // The inner query sorts before the paths are joined. /c is marked in each case, so it is left
    // out here and checked on its own below.
    EXPECT_EQ(QueryOne(path,
                       "SELECT group_concat(path) FROM (SELECT path FROM f WHERE checked = 1 AND path <> "
                       "'/c' ORDER BY path)"),
              c.want);
    EXPECT_EQ(Checked(path, "9"), "1");
  }
}

TEST_F(MarkTest, CheckParentFidsClimbsUntilAMarkedAncestor) {
  struct Case {
    const char* name;
    std::vector<std::string> premarked;
    const char* fid;
    std::set<std::string> want;
  } cases[] = {
      {"top-level entry", {}, "10", {}},
      {"whole chain", {}, "12", {"10", "11"}},
      {"grandparent marked", {"10"}, "12", {"10", "11"}},
      {"stops at a marked parent", {"11"}, "12", {"11"}},  // 10 stays unmarked: the walk stopped
      {"unknown entry", {}, "999", {}},
      {"module entry", {}, "31", {"30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old handle must go before the new copy is made: both use the path j1.b4.db, and
    // destroying the old one later would delete the new file.
    db_.reset();
    auto db = catalog::NewWorkingCopyDB("j1", "b4");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    for (const auto& p : c.premarked) ASSERT_TRUE(db_->CheckSelf(p));
    // The walk marks ancestors, not the entry itself. From 12 it marks 11, then 10, and ends since
    // 10 has parent -1, which is no entry.
    ASSERT_TRUE(db_->CheckParentFids(c.fid));
    EXPECT_EQ(Marked(), c.want);
  }
}

TEST_F(MarkTest, CheckParentFidsEndsOnACycleOfParents) {
  db_.reset();
  {
    auto rw = catalog::sql::Database::Open(CatalogPath(), catalog::sql::OpenMode::ReadWrite);
    // Changed in j1.db, from which the next working copy is made. The chain is now 12, 11, 10, 12:
    // the walk marks 11, 10 and 12 and ends when it meets 11 already marked.
    ASSERT_TRUE(rw && rw->Exec("UPDATE f SET pfid = '12' WHERE fid = '10'"));
  }
  auto db = catalog::NewWorkingCopyDB("j1", "b4");
  ASSERT_TRUE(db);
  db_ = std::move(*db);
  ASSERT_TRUE(db_->CheckParentFids("12"));
  EXPECT_EQ(Marked(), (std::set<std::string>{"10", "11", "12"}));
}

TEST_F(MarkTest, DeletedListsUnmarkedRealEntriesAndClosesTheChannel) {
  // Of the 14 entries, 30 and 31 are virtual and 40 is abstract, so 11 are left, the hidden 14
  // among them.
  EXPECT_EQ(Deleted(),
            (std::vector<std::string>{"10", "11", "12", "13", "14", "20", "21", "22", "23", "24", "50"}));
  ASSERT_TRUE(db_->BeginCheckBatch());
  for (const char* fid : {"10", "11", "12", "13", "14", "20", "21"}) ASSERT_TRUE(db_->CheckSelf(fid));
  ASSERT_TRUE(db_->CommitCheckBatch());
  EXPECT_EQ(Deleted(), (std::vector<std::string>{"22", "23", "24", "50"}));
}

TEST_F(MarkTest, DeletedStopsWhenTheReaderGivesUpAndReportsErrors) {
  util::Chan<std::string> ch(1);
  util::Status st;
  std::jthread t([&] { st = db_->GetDeleted(ch); });
  // With room for one value and 11 to send, GetDeleted is still at work when the channel closes
  // under it. That counts as a normal end.
  ASSERT_TRUE(ch.recv_for(std::chrono::seconds(10)));
  ch.close();
  t.join();
  EXPECT_TRUE(st);

  util::Chan<std::string> after_close(4);
  db_->Close();
  // The channel has to be closed on an error too, or a reader would go on waiting.
  EXPECT_FALSE(db_->GetDeleted(after_close));
  EXPECT_TRUE(after_close.closed());
}

TEST_F(MarkTest, BatchesBecomeVisibleAtCommitAndDoNotNest) {
  ASSERT_TRUE(db_->BeginCheckBatch());
  ASSERT_TRUE(db_->CheckSelf("12"));
  EXPECT_EQ(Marked(), std::set<std::string>{});  // another connection sees nothing yet
  ASSERT_TRUE(db_->CommitCheckBatch());
  EXPECT_EQ(Marked(), (std::set<std::string>{"12"}));
  EXPECT_FALSE(db_->CommitCheckBatch());  // no batch open

  ASSERT_TRUE(db_->BeginCheckBatch());
  // The refused second begin leaves the first batch open, so the mark of 13 and the commit still
  // work.
  EXPECT_FALSE(db_->BeginCheckBatch());
  ASSERT_TRUE(db_->CheckSelf("13"));
  ASSERT_TRUE(db_->CommitCheckBatch());
  EXPECT_EQ(Marked(), (std::set<std::string>{"12", "13"}));
}

TEST_F(MarkTest, HandleIsSafeToShareBetweenThreads) {
  std::vector<std::jthread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The two paths take turns so that the threads climb different chains at once: 12 marks 11
        // and 10, 21 marks 20 and 10.
        auto f = db_->GetFileByPath(i % 2 ? "/home/me/a.txt" : "/home/my_dir/f");
        if (!f || !*f) {
          ++failures;
          continue;
        }
        if (!db_->CheckParentFids((*f)->FID)) ++failures;
        // At i = 100 this thread has just looked up entry 21, so a mark on the last row found
        // instead of 50 would show in the final set.
        if (t == 0 && i == 100 && !db_->CheckSelf("50")) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them, so the count and the marks are final before they are read.
  workers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Marked(), (std::set<std::string>{"10", "11", "20", "50"}));
}

}  // namespace
