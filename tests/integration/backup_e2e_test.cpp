// Whole backups with the real vexo binary against the real reference server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>

#include <fstream>
#include <random>

#include "catalog/localdb.h"
#include "refserver_env.h"

namespace vexotest {
namespace {

// The same seed gives the same bytes, so runs are repeatable. The buffer is filled eight bytes at
// a time and a remainder stays zero: for n = 20, 16 bytes are random and the last 4 are not. Both
// sizes used here are multiples of 8.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Binding creates the entry in the file system, and closing the descriptor does not remove it, so
// a socket file stays behind in the source tree.
void MakeSocket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct starts zeroed and the last byte is never written, which keeps the path terminated.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
  ::close(fd);
}

// Entries of the catalog that the run's final synchronisation downloaded.
catalog::LocalDbPtr Catalog(BackupWorld& w) {
  auto db = catalog::newReadOnlyDBFromFilePath((w.env().data() / "backup1.db").string());
  // EXPECT, not ASSERT, because a fatal assertion cannot return from a function that has a result.
  // The caller gets null on failure and must assert on it.
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

// A lookup that fails and a path that is absent both give false.
bool InCatalog(catalog::LocalDb& db, const fs::path& p) {
  auto f = db.GetFileByPath(p.string());
  return f && f->has_value();
}

// Index of the last request of path in the record, -1 when none.
int LastIndex(const json& reqs, const std::string& path) {
  // With -1 an absent request sorts before every recorded one, so "later than" checks hold when
  // that kind of request was not made, while "earlier than" checks fail.
  int last = -1;
  for (int i = 0; i < static_cast<int>(reqs.size()); ++i)
    if (reqs[i].value("path", "") == path) last = i;
  return last;
}

// The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
// "aa" twice.
int Occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

constexpr std::size_t kBig = 30 << 20;

// Builds the source tree that the fixture's tests back up: small, empty, nested and large files, a
// symbolic link and a socket. BackupFaults inherits it, so changing an entry here also changes
// what the fault cases upload.
class BackupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path s = w_.src();
    fs::create_directories(s / "sub");
    testsupport::WriteFile(s / "a.txt", "first version of a");
    testsupport::WriteFile(s / "empty.txt", "");
    testsupport::WriteFile(s / "sub" / "b.txt", "bbbb");
    testsupport::WriteFile(s / "big.bin", RandomBytes(kBig, 1));
    // The target is relative to the link's own folder, so it resolves to a.txt in the source tree.
    fs::create_symlink("a.txt", s / "link");
    MakeSocket(s / "sock");
  }

  // The log record as one compact JSON string. The searches for "name":"UnknownFileType" depend on
  // the dump having no space after the colon.
  std::string Logs() { return w_.server().Logs(w_.uid()).dump(); }

  BackupWorld w_;
};

TEST_F(BackupE2E, FirstBackupStoresEverythingAndUnchangedRerunSendsNoContent) {
  auto r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(Contains(w_.Progress(), "Backup OK")) << w_.Progress() << r.out;
  auto reqs = w_.server().Requests();
  EXPECT_GE(RefServer::Count(reqs, "/mfull/lz4"), 1);
  EXPECT_GE(RefServer::Count(reqs, "/bigfull/segment"), 3);  // 30 MiB of random bytes: three chunks at least
  EXPECT_GE(w_.server().StoreObjects(), 5);

  auto db = Catalog(w_);
  ASSERT_TRUE(db);
  EXPECT_TRUE(InCatalog(*db, w_.src()));
  for (const char* p : {"a.txt", "empty.txt", "sub", "sub/b.txt", "big.bin", "link"})
    EXPECT_TRUE(InCatalog(*db, w_.src() / p)) << p;
  // A socket has no content to save: it must be missing from the catalog yet leave one
  // UnknownFileType record in the logs.
  EXPECT_FALSE(InCatalog(*db, w_.src() / "sock"));
  EXPECT_EQ(Occurrences(Logs(), R"("name":"UnknownFileType")"), 1) << Logs();

  r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(Contains(w_.Progress(), "Backup OK")) << w_.Progress();
  // The zero upload counts and the single /stop expected below take the record to cover the latest
  // run only. The logs, in contrast, add up: the socket's record is expected twice by now.
  reqs = w_.server().Requests();
  EXPECT_EQ(RefServer::Count(reqs, "/mfull/lz4"), 0) << reqs.dump();
  EXPECT_EQ(RefServer::Count(reqs, "/bigfull/segment"), 0) << reqs.dump();
  EXPECT_EQ(RefServer::Count(reqs, "/deleted"), 0) << reqs.dump();
  EXPECT_EQ(RefServer::Count(reqs, "/stop"), 1);
  EXPECT_EQ(Occurrences(Logs(), R"("name":"UnknownFileType")"), 2);  // one per run
}

// Changes one small file and one large one, removes a file and adds another, then checks what the
// second run sends, in which order, and how the catalog tells the two backups apart.
TEST_F(BackupE2E, ChangedDeletedAndNewEntries) {
  ASSERT_EQ(w_.Backup().exit_code, 0);
  const auto first = w_.server().Requests();
  const int first_segments = RefServer::Count(first, "/bigfull/segment");

  const fs::path s = w_.src();
  testsupport::WriteFile(s / "a.txt", "second, longer version of a");
  // Moves the modification time clear of the first run's, so the change shows even where both
  // writes fall within the same clock tick.
  fs::last_write_time(s / "a.txt", fs::last_write_time(s / "a.txt") + std::chrono::seconds(5));
  {
    // Opening for both reading and writing keeps the existing content; writing alone would empty
    // the file. The enclosing block closes the stream before the time is set below, since a late
    // flush would change the time again.
    std::fstream f(s / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the last MiB, from offset 30,408,704 to the end at 31,457,280. The size stays the
    // same, and seed 2 gives bytes unlike those already there.
    f.seekp(static_cast<std::streamoff>(kBig - (1 << 20)));
    const std::string patch = RandomBytes(1 << 20, 2);
    f.write(patch.data(), static_cast<std::streamsize>(patch.size()));
  }
  fs::last_write_time(s / "big.bin", fs::last_write_time(s / "big.bin") + std::chrono::seconds(5));
  fs::remove(s / "sub" / "b.txt");
  testsupport::WriteFile(s / "c.txt", "new file");

  auto r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto reqs = w_.server().Requests();
  // a.txt and c.txt, in one archive or two depending on how the metadata batches were cut.
  EXPECT_GE(RefServer::Count(reqs, "/mfull/lz4"), 1) << reqs.dump();
  // A bound far below the size of big.bin: the two small texts fit easily, resent bulk data would
  // not.
  EXPECT_LT(RefServer::BodyBytes(reqs, "/mfull/lz4"), 64 * 1024);
  const int segments = RefServer::Count(reqs, "/bigfull/segment");
  EXPECT_GE(segments, 1);
  EXPECT_LT(segments, first_segments) << "only the changed chunks travel";
  ASSERT_EQ(RefServer::Count(reqs, "/deleted"), 1) << reqs.dump();
  // Deletions are to be announced once the uploads are over and before the closing /stat. A
  // missing /stat gives -1 and fails the last of these checks.
  const int deleted_at = LastIndex(reqs, "/deleted");
  EXPECT_GT(deleted_at, LastIndex(reqs, "/mfull/lz4"));
  EXPECT_GT(deleted_at, LastIndex(reqs, "/bigfull"));
  EXPECT_GT(deleted_at, LastIndex(reqs, "/bigfull/segment"));
  EXPECT_LT(deleted_at, LastIndex(reqs, "/stat"));

  auto db = Catalog(w_);
  ASSERT_TRUE(db);
  EXPECT_TRUE(InCatalog(*db, s / "c.txt"));
  auto backups = db->GetBackups().value();
  ASSERT_EQ(backups.size(), 2u);
  // Both runs may share a second, so their dates can tie; backup ids sort in creation order.
  const auto [older, newer] = std::minmax(backups[0].Bid, backups[1].Bid);
  // The deleted file keeps its catalog entry; the deletion is tied to a backup. It must therefore
  // count as deleted in the newer one and still as present in the older one, which is what allows
  // restoring it from there.
  auto b = db->GetFileByPath((s / "sub" / "b.txt").string());
  ASSERT_TRUE(b && b->has_value());
  EXPECT_TRUE(db->IsDeleted((*b)->FID, newer).value());
  EXPECT_FALSE(db->IsDeleted((*b)->FID, older).value());
}

TEST_F(BackupE2E, FileThatGrowsWhileReadIsLeftOut) {
  // Files of /proc announce a size of 0 and then give bytes: the archive sender sees a moving file.
  auto r = w_.env().Run({"add2backup", "/proc/version"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string logs = Logs();
  EXPECT_TRUE(Contains(logs, "MovingSmallFile")) << logs;
  // Only the announced size of 0 is pinned; the number of bytes really read depends on the running
  // kernel.
  EXPECT_TRUE(Contains(logs, "/proc/version 0 != ")) << logs;
  EXPECT_TRUE(Contains(w_.Progress(), "Backup OK"));
}

// One server fault and the traces it must leave. The fault is JSON handed to the server as is,
// either one object or an array of them for a sequence.
struct FaultCase {
  const char* name;
  json fault;
  std::string progress_has;    // in the progress file after the run
  std::string progress_lacks;  // empty: not checked
  std::string log_has;         // in the agent's output
  bool totals_saved;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one from BackupE2E.
class BackupFaults : public BackupE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BackupFaults, RunEndsAsExpected) {
  const FaultCase& c = GetParam();
  // Sentinel totals: no calculation runs first, and a save shows.
  std::string conf = w_.env().ReadConfig();
  const auto at = conf.find("total: 0");
  ASSERT_NE(at, std::string::npos) << conf;
  // Eight is the length of "total: 0". Only the first occurrence is replaced.
  conf.replace(at, 8, "total: 99");
  testsupport::WriteFile(w_.env().conf(), conf);
  w_.server().Fault(c.fault);
  auto r = w_.Backup();
  // The exit code is expected to be 0 in each case, even when the backup is refused, so the
  // outcome has to be read from the progress file and the logs.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(w_.Progress(), c.progress_has)) << w_.Progress();
  if (!c.progress_lacks.empty()) {
    EXPECT_FALSE(Contains(w_.Progress(), c.progress_lacks)) << w_.Progress();
  }
  // A failure may be reported in the agent's own output or in the logs held by the server, so both
  // are searched as one text.
  EXPECT_TRUE(Contains(r.out + Logs(), c.log_has)) << r.out << Logs();
  // The totals count as saved when the sentinel 99 has gone from the file.
  EXPECT_EQ(!Contains(w_.env().ReadConfig(), "total: 99"), c.totals_saved) << w_.env().ReadConfig();
}

INSTANTIATE_TEST_SUITE_P(
    Server, BackupFaults,
    ::testing::Values(
        FaultCase{"start refused",
                  {{"path", "/start2"}, {"status", 403}},
                  "authentification refusée",
                  "Backup OK",
                  "authentification refusée",
                  false},
        FaultCase{"segment upload fails",
                  {{"path", "/bigfull/segment"}, {"status", 400}, {"count", 100}},
                  "Backup OK",
                  "",
                  "final retry failed for file",
                  true},
        // Files the server never stored are named in the progress record, not counted as saved.
        FaultCase{"archive upload fails",
                  {{"path", "/mfull/lz4"}, {"status", 400}, {"count", 100}},
                  R"("failed_files":)",
                  "",
                  "MFull error",
                  true},
        FaultCase{
            "stat fails", {{"path", "/stat"}, {"status", 400}}, "backup", "Backup OK", "StatError", false},
        // The first download is the initial synchronisation; the second one, the final, fails.
        FaultCase{"final synchronisation fails",
                  json::array({{{"path", "/dbm"}, {"count", 1}, {"delay_ms", 1}},
                               {{"path", "/dbm"}, {"status", 400}, {"count", 1}}}),
                  "Backup OK", "", "SynchroKo", true}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores here, so "start refused" becomes
      // "start_refused".
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Delaying the reply to /start2 by four seconds holds the first run open, leaving time for a
// second one to meet its lock.
TEST_F(BackupE2E, SecondRunOfTheSameJobFindsTheLock) {
  w_.server().Fault({{"path", "/start2"}, {"delay_ms", 4000}});
  testsupport::Child first(testsupport::VexoBin(), w_.env().Options({"backup"}));
  const fs::path lock = w_.env().data() / "backupbackup1.lock";
  // Waits for the lock file for up to 1000 polls of 10 ms, about ten seconds. Starting the second
  // run earlier could let it take the lock first.
  for (int i = 0; i < 1000 && !fs::exists(lock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(lock));
  auto second = w_.env().Run({"backup"});
  EXPECT_TRUE(Contains(second.out, "Another backup is already running, lockfile : ")) << second.out;
  auto r = first.Wait(std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(w_.Progress(), "Backup OK"));
  // The lock must go when its owner ends, or later runs of the job would be turned away.
  EXPECT_FALSE(fs::exists(lock));
}

// Uses a world of its own instead of the fixture: the autotest command creates the files and the
// job that are then backed up.
TEST(AutotestE2E, AutotestJobBacksUpAgainstTheServer) {
  BackupWorld w;
  auto r = w.env().Run({"autotest"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path dir = w.env().work() / "_autotest";
  EXPECT_EQ(DirNames(dir).size(), 36u);
  EXPECT_EQ(fs::file_size(dir / "file-a.txt"), 10u);
  EXPECT_EQ(fs::file_size(dir / "file-n.txt"), 0u);
  EXPECT_EQ(fs::file_size(dir / "file-0.txt"), 1500000u);

  auto o = w.env().Options({"backup", "--job", "autotest"});
  o.timeout = std::chrono::seconds(600);
  r = w.env().Run(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(testsupport::ReadFile(w.env().data() / "autotest-progress.json"), "Backup OK"))
      << r.out;
  auto db = catalog::newReadOnlyDBFromFilePath((w.env().data() / "autotest.db").string());
  ASSERT_TRUE(db);
  for (const char* f : {"file-a.txt", "file-c.txt", "file-n.txt", "file-0.txt"})
    EXPECT_TRUE(InCatalog(**db, dir / f)) << f;
}

}  // namespace
}  // namespace vexotest
