// The backup run's own pieces: the catalog comparison, the scan callback, the progress worker, the
// deletion batches and the change-journal procedures and state file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../catalog/catalog_fixture.h"
#include "backup/backup.h"
#include "backup/usn.h"
#include "catalog/localdb.h"
#include "config/paths.h"
#include "fake_client.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using catalogtest::CatalogBuilder;
using catalogtest::FileRow;
using catalogtest::LogCapture;

// Puts the type both on the entry and in its metadata, so the two cannot disagree. An empty type
// gives an entry of unknown kind.
engine::VFile FileEntry(const std::string& path, std::int64_t mtime, std::int64_t size,
                        const std::string& type = "File") {
  engine::VFile f;
  f.Type = type;
  f.FullPath = path;
  f.Meta.St_mtime = mtime;
  f.Meta.St_size = size;
  f.Meta.Typ = type;
  return f;
}

// Builds the metadata in the JSON form a catalog row stores, with just the two members these tests
// compare.
std::string MetaJson(std::int64_t mtime, std::int64_t size) {
  return "{\"st_mtime\":" + std::to_string(mtime) + ",\"st_size\":" + std::to_string(size) + "}";
}

// Points the data folder at a temporary one and puts the former setting back afterwards, so
// catalogs and state files of the tests stay out of the real folder. The run context is new for
// each test, because googletest builds a new fixture object each time.
class BackupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_alt_ = config::GetDataPath();
    config::SetAltDataDir(dir_.path().string());
  }
  void TearDown() override { config::SetAltDataDir(prev_alt_); }

  // A working copy of a catalog holding the given rows, for backup "b9".
  catalog::LocalDbPtr Catalog(const std::vector<FileRow>& rows) {
    {
      // The inner scope closes and destroys the builder before the working copy is made, so the
      // copy is taken from a finished file.
      CatalogBuilder b(catalog::GetDbPath("j1"));
      for (const auto& r : rows) b.File(r);
      b.Close();
    }
    auto db = catalog::NewWorkingCopyDB("j1", "b9");
    EXPECT_TRUE(db) << db.error().message();
    // A failed copy gives a null pointer after a non-fatal check, so callers have to assert on the
    // result before using it.
    return db ? std::move(*db) : nullptr;
  }

  testsupport::TempDir dir_;
  std::string prev_alt_;
  backup::RunContext ctx_;
};

// A known file is sent when its modification time differs or its virtual value is 2; a size change
// alone is ignored. The big-file route is for files the catalog already knows: a new file of
// 20,000,000 bytes still goes through meta, while the same file with mtime 101 instead of 100 goes
// as a big file.
TEST_F(BackupRunTest, CheckActionDecidesFromModificationTimeVirtualAndSize) {
  const std::int64_t big = 20 * 1000 * 1000;
  struct Case {
    const char* name;
    std::optional<catalog::DbFile> db;
    engine::VFile entry;
    std::string want;
  };
  auto db = [](std::int64_t mtime, std::int64_t size, std::int64_t virt = 0) {
    catalog::DbFile f;
    f.FID = "1";
    f.Virtual = virt;
    f.StrMeta = MetaJson(mtime, size);
    return std::optional<catalog::DbFile>(f);
  };
  const std::vector<Case> cases = {
      {"unchanged", db(100, 5), FileEntry("/a", 100, 5), ""},
      {"size changed, same mtime: not sent", db(100, 5), FileEntry("/a", 100, 9), ""},
      {"changed small", db(100, 5), FileEntry("/a", 101, 5), backup::kActionSendMeta},
      {"new small", std::nullopt, FileEntry("/a", 100, 5), backup::kActionSendMeta},
      {"new big goes through meta", std::nullopt, FileEntry("/a", 100, big), backup::kActionSendMeta},
      {"changed big", db(100, big), FileEntry("/a", 101, big), backup::kActionSendBigfile},
      {"virtual 2 always sent", db(100, 5, 2), FileEntry("/a", 100, 5), backup::kActionSendMeta},
      {"virtual 2 big", db(100, big, 2), FileEntry("/a", 100, big), backup::kActionSendBigfile},
      {"catalog without meta",
       [] {
         // A row with an id but no metadata, compared with an entry whose mtime is 0, so no
         // difference is found and nothing is sent.
         catalog::DbFile f;
         f.FID = "1";
         return std::optional<catalog::DbFile>(f);
       }(),
       FileEntry("/a", 0, 5), ""},
      {"unknown type", std::nullopt, FileEntry("/sock", 100, 0, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backup::CheckAction(ctx_, c.db, c.entry), c.want);
  }
}

TEST_F(BackupRunTest, UnknownTypeIsReportedOnce) {
  LogCapture log;
  ctx_.Events->Verbosity = logging::Level::Debug;
  EXPECT_EQ(backup::CheckAction(ctx_, std::nullopt, FileEntry("/srv/sock", 1, 0, "")), "");
  const std::string text = log.Text();
  EXPECT_NE(text.find("UnknownFileType"), std::string::npos) << text;
  // First and last occurrence at the same place means exactly one. The check above is needed too,
  // since two failed searches would also compare equal.
  EXPECT_EQ(text.find("UnknownFileType"), text.rfind("UnknownFileType")) << text;
}

TEST_F(BackupRunTest, ScannedEntriesAreMarkedCountedAndQueued) {
  auto db = Catalog({{.fid = "1", .pfid = "-1", .path = "/srv", .type = "Dir", .meta = MetaJson(10, 4096)},
                     {.fid = "2", .pfid = "1", .path = "/srv/same", .meta = MetaJson(100, 7)},
                     {.fid = "3", .pfid = "1", .path = "/srv/changed", .meta = MetaJson(100, 8)},
                     {.fid = "4", .pfid = "1", .path = "/srv/gone", .meta = MetaJson(100, 9)}});
  ASSERT_TRUE(db);
  auto stats = engine::NewStats();
  backup::VFileChan meta(10);

  auto same = FileEntry("/srv/same", 100, 7);
  // Makes the scan mark "/srv" as seen as well. No entry for "/srv" itself is passed in, so
  // without this its id 1 would be reported as deleted.
  same.ShouldCheckParent = true;
  backup::handleScannedFile(ctx_, db.get(), *stats, meta, true, same);
  backup::handleScannedFile(ctx_, db.get(), *stats, meta, true, FileEntry("/srv/changed", 200, 8));
  backup::handleScannedFile(ctx_, db.get(), *stats, meta, true, FileEntry("/srv/new", 200, 30));

  // Changed and new entries are queued in scan order; the unchanged one counts as done.
  auto first = meta.try_recv();
  auto second = meta.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->FullPath, "/srv/changed");
  EXPECT_EQ(second->FullPath, "/srv/new");
  // Two entries were taken out and nothing is left, so the unchanged file was never queued.
  EXPECT_FALSE(meta.try_recv());
  const auto v = stats->Values();
  // All three entries count as source files, but only the unchanged one adds its 7 bytes to the
  // source size here. The queued ones add to the changed size instead: 8 + 30 = 38.
  EXPECT_EQ(v.SourceFiles, 3u);
  EXPECT_EQ(v.ChangedFiles, 2u);
  EXPECT_EQ(v.ChangedFileSize, 38u);
  EXPECT_EQ(v.SourceFileSize, 7u);
  EXPECT_EQ(v.DoneSourceFileSize, 7u);

  // Entries seen (and the parent of the one that asked for it) are not deletions.
  util::Chan<std::string> deleted(16);
  // Nothing reads the channel until this call returns, so the results have to fit in its 16
  // places. The loop below ends when recv gives no value, which needs the channel to be closed.
  ASSERT_TRUE(db->GetDeleted(deleted));
  std::vector<std::string> fids;
  while (auto f = deleted.recv()) fids.push_back(*f);
  // Ids 2 and 3 were seen by path, whether changed or not, and id 1 as a parent, which leaves
  // "/srv/gone".
  EXPECT_EQ(fids, std::vector<std::string>{"4"});
}

// A module that cannot open an entry (a VM disk on an unknown storage) leaves it out: not sent,
// and counted as failed so that the run does not end as if everything was saved.
TEST_F(BackupRunTest, EntriesAModuleCannotOpenAreCountedAsFailed) {
  // The hook fails one path and accepts the rest, so the two calls below differ only in its
  // answer.
  ctx_.Hooks.FileDecorate = [](engine::VFile& f) -> std::optional<util::Error> {
    if (f.FullPath == "/vm/bad") return util::Error("unknown storage");
    return std::nullopt;
  };
  auto stats = engine::NewStats();
  backup::VFileChan meta(10);
  // There is no catalog here, so both entries count as new and would be queued if the hook let
  // them through.
  backup::handleScannedFile(ctx_, nullptr, *stats, meta, true, FileEntry("/vm/bad", 200, 30));
  backup::handleScannedFile(ctx_, nullptr, *stats, meta, true, FileEntry("/vm/good", 200, 30));
  auto sent = meta.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->FullPath, "/vm/good");
  EXPECT_FALSE(meta.try_recv());
  const auto v = stats->Values();
  // The refused entry counts as failed and not as changed, so no file is counted twice.
  EXPECT_EQ(v.FailedFiles, 1u);
  EXPECT_EQ(v.ChangedFiles, 1u);
}

TEST_F(BackupRunTest, IntervalWorkerCallsAtOnceAndOnceMoreWhenStopped) {
  std::atomic<int> calls{0};
  // With an hour between calls, no periodic call can fall inside the test: the two counted are the
  // one at the start and the one on stopping.
  auto w = backup::startIntervalWorker([&] { ++calls; }, std::chrono::hours(1));
  // The first call comes from another thread, so the test polls for it, for at most 500 times 10
  // ms, or 5 seconds.
  for (int i = 0; i < 500 && calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  // The counter is read right afterwards, so Stop may return only when the final call is over.
  w->Stop();
  EXPECT_EQ(calls.load(), 2);
  w->Stop();  // idempotent
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(BackupRunTest, DeletionsGoInBatchesOfAtMost101) {
  backuptest::FakeClient client;
  // Has room for all 250 ids, because they are sent before anything receives; a smaller channel
  // would block the loop.
  util::Chan<std::string> fids(512);
  for (int i = 0; i < 250; ++i) fids.send(std::to_string(i));
  // Marks the end of the ids, so that sendDeletions can finish and send its last, partly filled
  // batch.
  fids.close();
  ctx_.Client = &client;
  ctx_.Bid = "b9";
  backup::sendDeletions(ctx_, fids);
  const auto batches = client.DeletedBatches();
  // 250 ids split as 101 + 101 + 48. The first and last ids checked below show that the order is
  // kept across batches.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 101u);
  EXPECT_EQ(batches[1].size(), 101u);
  EXPECT_EQ(batches[2].size(), 48u);
  EXPECT_EQ(batches[0].front().Fid, "0");
  EXPECT_EQ(batches[2].back().Fid, "249");
}

TEST_F(BackupRunTest, FailedDeletionBatchIsReportedAndNotRetried) {
  backuptest::FakeClient client;
  client.FailDeleted(true);
  LogCapture log;
  ctx_.Events->Verbosity = logging::Level::Debug;
  util::Chan<std::string> fids(8);
  fids.send("7");
  fids.close();
  ctx_.Client = &client;
  ctx_.Bid = "b9";
  backup::sendDeletions(ctx_, fids);
  // The client records a batch even when it answers with a failure, so one recorded batch means
  // one attempt.
  EXPECT_EQ(client.DeletedBatches().size(), 1u);
  EXPECT_TRUE(log.Has("ServerError")) << log.Text();
}

// The hash stands for the job's filter: the order within a list does not change it, but an added
// path, a changed expression or a value moved to another list does.
TEST_F(BackupRunTest, FilterHashIgnoresOrderAndFollowsContent) {
  config::JobConfig a;
  a.Files.Include = {"/srv", "/home"};
  a.Files.Exclude = {"/srv/tmp"};
  config::JobConfig reordered = a;
  reordered.Files.Include = {"/home", "/srv"};
  config::JobConfig added = a;
  added.Files.Include.push_back("/opt");
  config::JobConfig moved = a;  // same value in another section
  moved.Files.Exclude.clear();
  moved.Files.Excludepattern = {"/srv/tmp"};
  config::JobConfig expr = a;
  expr.Files.Expression = "size > 10";

  const std::string h = backup::configFilterHash(a);
  // The hash is written as 64 lowercase hexadecimal digits, which is 32 bytes.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(backup::configFilterHash(reordered), h);
  for (const auto* other : {&added, &moved, &expr}) EXPECT_NE(backup::configFilterHash(*other), h);
}

// A missing file and an empty one both load as an empty state without an error; only content that
// cannot be parsed is one. Even then a store comes back with its path set, so a caller can go on
// and save over the damaged file.
TEST_F(BackupRunTest, StateFileLoading) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool error;
    std::size_t volumes;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, 0, ""},
      {"empty", "", false, 0, ""},
      {"invalid JSON", "{nope", true, 0, ""},
      {"without volumes", R"({"configHash":"h1"})", false, 0, "h1"},
      {"one volume", R"({"volumes":{"/":{"journalId":5,"nextUsn":-2,"capturedAt":"x"}},"configHash":"h2"})",
       false, 1, "h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_.path() / "s.usn.json").string();
    // The cases share one path, so what the previous case wrote has to go first.
    fs::remove(path);
    if (c.content) testsupport::WriteFile(path, *c.content);
    auto [store, err] = backup::loadUsnStateStore(path);
    EXPECT_EQ(err.has_value(), c.error);
    EXPECT_EQ(store.State.Volumes.size(), c.volumes);
    EXPECT_EQ(store.State.ConfigHash, c.hash);
    EXPECT_EQ(store.Path, path);
  }
}

TEST_F(BackupRunTest, PersistingCursors) {
  backup::usnIncrementalPlan plan;
  plan.JobKey = "j1";
  plan.FilterHash = "feed";
  const std::string path = backup::usnStatePath("j1");
  EXPECT_EQ(path, (dir_.path() / "j1.usn.json").string());

  // Without cursors (this platform's plan) nothing is written.
  backup::persistUsnCursors(ctx_, false, plan);
  EXPECT_FALSE(fs::exists(path));

  // A damaged file is replaced by a valid one, with a warning.
  testsupport::WriteFile(path, "{damaged");
  // One cursor is enough to make the next call write the file; the call above, with none, left the
  // disk alone.
  plan.VolumeCursors["/dev/sda1"] = {.JournalID = 3, .NextUsn = 99, .CapturedAt = "t"};
  LogCapture log;
  backup::persistUsnCursors(ctx_, false, plan);
  EXPECT_TRUE(log.Has("could not load checkpoint file")) << log.Text();
  auto [store, err] = backup::loadUsnStateStore(path);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(store.State.Volumes.at("/dev/sda1").NextUsn, 99);
  EXPECT_EQ(store.State.ConfigHash, "feed");
  EXPECT_FALSE(store.State.LastFullScan.empty());
  // Only the owner may read and write the file. The mask leaves just the ordinary permission bits
  // in the comparison.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An incremental run keeps the full-scan time and the hash.
  plan.FilterHash = "other";
  // The flag is now true for an incremental run, and the plan carries a different hash to show
  // that it is not taken over.
  backup::persistUsnCursors(ctx_, true, plan);
  auto [again, err2] = backup::loadUsnStateStore(path);
  EXPECT_EQ(again.State.ConfigHash, "feed");
  // Compared with the time loaded after the full run, which was checked not to be empty, so two
  // empty values cannot make this pass.
  EXPECT_EQ(again.State.LastFullScan, store.State.LastFullScan);
}

TEST_F(BackupRunTest, IncrementalProcedures) {
  const fs::path root = dir_.path() / "src";
  fs::create_directories(root / "skip");
  testsupport::WriteFile(root / "kept.txt", "12345");
  testsupport::WriteFile(root / "skip" / "x.txt", "1");
  const std::string r = root.string();
  std::vector<FileRow> rows;
  // The parent row of all the others; its size is 0, so it counts as an entry but adds no bytes.
  rows.push_back({.fid = "1", .pfid = "-1", .path = r, .type = "Dir", .meta = MetaJson(1, 0)});
  rows.push_back({.fid = "2", .pfid = "1", .path = r + "/kept.txt", .meta = MetaJson(1, 5)});
  for (int i = 0; i < 150; ++i)
    rows.push_back({.fid = "d" + std::to_string(i),
                    .pfid = "1",
                    .path = r + "/gone" + std::to_string(i),
                    .meta = MetaJson(1, 10)});
  // This row is in the catalog but under an excluded folder, so its deletion can only be held back
  // by the exclude rule and not by a failed lookup.
  rows.push_back({.fid = "x", .pfid = "1", .path = r + "/skip/old", .meta = MetaJson(1, 10)});
  auto db = Catalog(rows);
  ASSERT_TRUE(db);

  config::JobConfig job;
  job.Files.Include = {r};
  job.Files.Exclude = {r + "/skip"};
  backup::usnIncrementalPlan plan;
  plan.Incremental = true;
  // One path for each outcome: present, missing on disk, outside the includes, and excluded though
  // it exists on disk.
  plan.ChangedPaths = {r + "/kept.txt", r + "/missing.txt", "/elsewhere/f", r + "/skip/x.txt"};
  for (int i = 0; i < 150; ++i) plan.DeletedPaths.push_back(r + "/gone" + std::to_string(i));
  plan.DeletedPaths.push_back(r + "/skip/old");      // excluded
  plan.DeletedPaths.push_back(r + "/never-backed");  // not in the catalog

  auto stats = engine::NewStats();
  backup::VFileChan meta(10);
  const std::int64_t kept = backup::runIncrementalScan(ctx_, db.get(), *stats, meta, plan, job);
  EXPECT_EQ(kept, 1);  // the missing file fails lstat, the others are outside or excluded
  // The baseline is the catalog (153 entries, 1515 bytes); the changed file's old entry leaves it and
  // the file counts again, its content going to the senders.
  const auto v = stats->Values();
  // The changed file is taken out of the 153 and counted again, so the number stays. Its 5 bytes
  // leave the size, 1515 - 5 = 1510, and are not added back at this point.
  EXPECT_EQ(v.SourceFiles, 153u);
  EXPECT_EQ(v.SourceFileSize, 1510u);
  auto queued = meta.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->FullPath, r + "/kept.txt");

  backuptest::FakeClient client;
  // Of the 152 deleted paths, the excluded one and the one unknown to the catalog are skipped,
  // leaving 150.
  const std::int64_t n = backup::applyIncrementalDeletions(ctx_, db.get(), *stats, "b9", client, plan, job);
  EXPECT_EQ(n, 150);
  const auto batches = client.DeletedBatches();
  // Batches here hold at most 100 ids, so 150 makes 100 + 50; sendDeletions, by contrast, goes up
  // to 101.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 50u);
}

}  // namespace
