// Volumes in whole backup runs against the reference server: LVM snapshots (fake LVM tools, the
// run in this process so that the snapshot devices can live in a folder), and bare-metal volumes
// on a loop device and an image file through the real vexo binary, restored and backed up again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

#include "../../integration/refserver_env.h"
#include "app/backup_run.h"
#include "app/vapp.h"
#include "catalog/localdb.h"
#include "chunker/chunker.h"
#include "config/config.h"
#include "config/paths.h"
#include "engine/lock.h"
#include "engine/vfile.h"
#include "lvm_fake.h"
#include "modules/lvm_snapshot.h"

namespace volumestest {
namespace {

using vexotest::BackupWorld;
using vexotest::Contains;
using vexotest::json;

// Opens the job's catalog anew for each call, so a test sees what the latest run wrote. A catalog
// that cannot be opened fails the test and gives a null pointer, which callers must check.
catalog::LocalDbPtr Catalog(BackupWorld& w) {
  auto db = catalog::newReadOnlyDBFromFilePath((w.env().data() / "backup1.db").string());
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

// Empty both when the path has no entry and when the lookup fails; only a catalog that does not
// open is reported as a test failure of its own.
std::optional<catalog::DbFile> InCatalog(BackupWorld& w, const std::string& path) {
  auto db = Catalog(w);
  if (!db) return std::nullopt;
  auto f = db->GetFileByPath(path);
  return f ? *f : std::nullopt;
}

class LvmRun : public ::testing::Test {
 protected:
  // The include is added through the real binary, but the backup itself runs in this process. That
  // is why the configuration file, the data folder and the launcher are set here for the whole
  // process and have to be put back in TearDown.
  void SetUp() override {
    device_ = fake_.BlockDevice("data");
    if (device_.empty()) GTEST_SKIP() << "no block device node to stand for a volume on this machine";
    testsupport::WriteFile(w_.src() / "a.txt", "hello");
    auto r = w_.env().Run({"add2backup", device_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    snap_ = (fake_.dev() / "vg0" / ("data-vexo-" + w_.uid())).string();
    // The client id of these runs is the uid from the test world. If it were no valid LVM name,
    // the module would refuse the volume and the tests would fail for a reason that has nothing to
    // do with them.
    ASSERT_TRUE(modules::checkLvmName("client id", w_.uid())) << w_.uid();
    // $T/data is device_, the path of the include. The lvremove line also deletes the image, so
    // that a test can see the removal on disk and not just in the recorded calls.
    fake_.Table("lvs --noheadings -o vg_name,lv_name $T/data|0|vg0 data||\n"
                "lvs --noheadings -o lv_attr vg0/data|0|Vwi-a-tz--||\n"
                "lvcreate -s -n data-vexo-" + w_.uid() + " vg0/data|0|||copy $T/image " + snap_ + "\n" +
                "lvremove -f " + snap_ + "|0|||remove " + snap_ + "\n");
    setenv("VEXO_CONFIG_FILE", w_.env().conf().c_str(), 1);
    // Has to be read before SetAltDataDir replaces it.
    prev_data_ = config::GetDataPath();
    config::SetAltDataDir(w_.env().data().string());
    config::SetRescheduleLauncher([] {});
  }
  void TearDown() override {
    unsetenv("VEXO_CONFIG_FILE");
    // TearDown also runs after a skip or a failed check in SetUp. The saved path is then still
    // empty, and the data folder was not changed either.
    if (!prev_data_.empty()) config::SetAltDataDir(prev_data_);
    config::SetRescheduleLauncher(nullptr);
  }

  // Each run gets a new module, so no list of snapshots is carried over from the run before, and
  // the server's record of requests starts empty. The status is that of the whole backup, not just
  // of the module.
  util::Status Run() {
    w_.server().ClearRequests();
    auto lvm = std::make_shared<modules::LvmSnapshotModule>();
    lvm->DevRoot = fake_.dev().string();
    auto application = app::NewVAppWithModules({lvm});
    return app::RunBackup(*application, "backup1", nullptr, {});
  }
  // Compares whole lines, so the arguments must match exactly.
  bool Called(const std::string& line) {
    for (const auto& c : fake_.CallLines())
      if (c == line) return true;
    return false;
  }

  // The order counts: fake_ is built before w_ and destroyed after it, so the changed PATH holds
  // for the whole life of the test world.
  LvmFake fake_;
  BackupWorld w_;
  std::string device_, snap_, prev_data_;
};

TEST_F(LvmRun, TheVolumeIsReadFromItsSnapshotAndStoredUnderItsOwnPath) {
  auto st = Run();
  ASSERT_TRUE(st) << st.error().message();
  // Stored under the include's path, with the snapshot's content (not the device's size).
  auto entry = InCatalog(w_, device_);
  ASSERT_TRUE(entry);
  // The image holds 32 bytes. This size proves that the content came from the snapshot and that
  // the size was corrected along with it.
  EXPECT_EQ(entry->GetMeta().St_size, static_cast<std::int64_t>(std::string("the frozen content of the volume").size()));
  // The snapshot's path must not reach the catalog: it carries the client id and is gone after the
  // run, so a restore would not find the volume under the name the user knows.
  EXPECT_FALSE(InCatalog(w_, snap_));
  EXPECT_TRUE(InCatalog(w_, (w_.src() / "a.txt").string()));
  // The rewrite was for the run only.
  EXPECT_TRUE(Contains(w_.env().ReadConfig(), device_));
  EXPECT_FALSE(Contains(w_.env().ReadConfig(), snap_));
  // Removed at the end.
  EXPECT_TRUE(Called("lvremove -f " + snap_));
  EXPECT_FALSE(fs::exists(snap_));
}

TEST_F(LvmRun, SnapshotsGoWhenTheRunFailsAfterItsStart) {
  // The server refuses two different requests, so the run breaks off at two points after the
  // snapshot was made. Both must lead to the same removal as a normal end.
  for (const json& fault : {json{{"path", "/start2"}, {"status", 403}}, json{{"path", "/stat"}, {"status", 400}}}) {
    w_.server().Fault(fault);
    auto st = Run();
    EXPECT_FALSE(st) << fault.dump();
    EXPECT_TRUE(Called("lvremove -f " + snap_)) << fault.dump();
    EXPECT_FALSE(fs::exists(snap_)) << fault.dump();
    // Drops the recorded calls, or the lvremove of the first round would satisfy the check of the
    // second.
    fs::remove(fake_.root() / "calls");
  }
}

TEST_F(LvmRun, ARunRefusedBeforeItsStartLeavesEverySnapshotAlone) {
  // Another run of the job holds its lock, and its snapshot exists.
  fs::copy_file(fake_.root() / "image", snap_);
  // Uses the same data folder and job name as Run(), which makes the run below fail on the lock.
  auto lock = engine::lockBackup(w_.env().data().string(), "backup1");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(Run());
  EXPECT_TRUE(fs::exists(snap_));
  // Not even lvs may run: the lock has to be taken before the modules start. Otherwise this run
  // would find the snapshot of the other one, see that its origin fits, and remove it while it is
  // being read.
  EXPECT_TRUE(fake_.Calls().empty()) << util::Join(fake_.CallLines(), "\n");
  engine::releaseLock(*lock);
}

// ---- bare-metal ----

std::string Noise(std::size_t n, unsigned seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same data on each
  // machine and repeated calls give equal regions. Only whole groups of 8 bytes are filled: with n
  // = 20 the last 4 bytes stay zero.
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

constexpr std::int64_t kMiB = 1 << 20;
// 268435456 bytes, the number that the chunkdisk cases below expect in the output.
constexpr std::int64_t kImageSize = 256 * kMiB;

// 256 MiB, mostly holes: random regions, zero regions, and regions that repeat earlier ones.
void MakeImage(const fs::path& p) {
  const std::string a = Noise(16 * kMiB, 1), b = Noise(16 * kMiB, 2), c = Noise(16 * kMiB, 3);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::pair<std::int64_t, const std::string*>> regions = {
      {0, &a}, {96 * kMiB, &b}, {112 * kMiB, &a}, {224 * kMiB, &b}, {240 * kMiB, &c}};
  // The data covers 0 to 16, 96 to 128 and 224 to 256 MiB, which leaves holes of 80 and 96 MiB,
  // 176 in all. The first two blocks appear twice at different offsets, so equal chunks have to be
  // found by content and not by position.
  for (const auto& [at, bytes] : regions)
    ASSERT_EQ(::pwrite(fd, bytes->data(), bytes->size(), at), static_cast<ssize_t>(bytes->size()));
  // Sets the size on its own, so the image would keep its 256 MiB even if the last region were
  // moved or removed.
  ASSERT_EQ(::ftruncate(fd, kImageSize), 0);
  ::close(fd);
}

// The chunks the backup's chunk stream cuts from a volume (file chunk sizes).
std::vector<chunker::Chunk> Chunks(const std::string& path) {
  // A failure is recorded and an empty list returned, because the ASSERT macros cannot be used in
  // a function that returns a value.
  auto f = util::FileReader::Open(path);
  EXPECT_TRUE(f);
  if (!f) return {};
  // The limits must be those of the backup itself. With others the cuts would fall elsewhere and
  // no digest could be compared with the server's.
  auto r = chunker::NewRabinMinMax(f->get(), chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
  auto chunks = chunker::CollectChunks(r);
  EXPECT_TRUE(chunks);
  return chunks ? *chunks : std::vector<chunker::Chunk>{};
}

std::uintmax_t SizeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// Looks in the two usual folders and not on PATH, which often lacks the sbin folders for ordinary
// users. Empty means that it is not installed.
std::string Losetup() {
  for (const char* p : {"/usr/sbin/losetup", "/sbin/losetup"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// An image attached to a loop device for the test's length.
class LoopDevice {
 public:
  // Attaching needs rights that a test machine may not give, so a failure is kept in error_ and
  // not reported. path_ is set only after success; callers test it to skip, and the destructor to
  // know whether there is something to detach.
  explicit LoopDevice(const fs::path& image) {
    const std::string exe = Losetup();
    if (exe.empty()) {
      error_ = "losetup is not installed";
      return;
    }
    testsupport::ProcOptions o;
    o.args = {"--find", "--show", image.string()};
    auto r = testsupport::RunProcess(exe, o);
    if (r.exit_code != 0) {
      error_ = "losetup --find --show failed: " + r.out + r.err;
      return;
    }
    // With --show, losetup prints the device it picked, followed by a newline that must not become
    // part of the path.
    path_ = util::Trim(r.out);
  }
  ~LoopDevice() {
    if (path_.empty()) return;
    testsupport::ProcOptions o;
    o.args = {"-d", path_};
    (void)testsupport::RunProcess(Losetup(), o);
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_, error_;
};

class BaremetalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.env().SetAppDefaults(R"({"modules": ["baremetalModule"]})");
  }
  std::int64_t TotalSize() {
    const std::string conf = w_.env().ReadConfig();
    const auto at = conf.find("total_size: ");
    // 12 is the length of "total_size: ". stoll stops at the first character that is not a digit,
    // so the rest of the file does no harm; -1 stands for a missing entry.
    return at == std::string::npos ? -1 : std::stoll(conf.substr(at + 12));
  }
  BackupWorld w_;
};

TEST_F(BaremetalE2E, VolumesGoThroughTheChunkStreamAndComeBackWhole) {
  const fs::path loop_img = w_.env().root() / "loop.img", file_img = w_.env().root() / "file.img";
  MakeImage(loop_img);
  MakeImage(file_img);
  // The image must have its full size before it is attached. The device is detached at the end of
  // the test body, before w_ goes.
  LoopDevice loop(loop_img);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine: " << loop.error();
  const std::string loop_vol = "baremetal://" + loop.path(), file_vol = "baremetal://" + file_img.string();
  auto r = w_.env().Run({"add2backup", loop_vol, file_vol});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto chunks = Chunks(file_img.string());
  std::set<std::string> shas;
  std::int64_t zeros = 0;
  for (const auto& c : chunks) {
    shas.insert(c.Sha);
    // Adds up each zero chunk, repeated ones too, since the total size leaves out all of them and
    // not just the first.
    if (c.IsZeroes()) zeros += c.End - c.Start;
  }
  // The holes make up 176 MiB, but a chunk at an edge that also holds random bytes is not a zero
  // chunk. The bound of 100 leaves ample room for that.
  ASSERT_GT(zeros, 100 * kMiB) << "the image's holes are zero chunks";
  ASSERT_LT(shas.size(), chunks.size()) << "the image's repeated regions give repeated chunks";

  r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(Contains(w_.Progress(), "Backup OK")) << w_.Progress();
  EXPECT_TRUE(Contains(w_.Progress(), "\"failed_files\":0") || !Contains(w_.Progress(), "failed_files"))
      << w_.Progress();
  // One Device entry per volume, stored as the chunks the chunk stream cuts; the two volumes
  // share every chunk.
  EXPECT_EQ(w_.server().StoreDigests(), shas);
  for (const auto& vol : {loop_vol, file_vol}) EXPECT_TRUE(InCatalog(w_, vol + "/disk.img")) << vol;
  // Zero regions are not source bytes (the job's folder counts its own size).
  EXPECT_EQ(TotalSize(), 2 * (kImageSize - zeros) + static_cast<std::int64_t>(SizeOf(w_.src())));

  // Each comes back as a plain file, byte for byte.
  const auto want_sha = engine::ShaFile(file_img.string());
  ASSERT_TRUE(want_sha);
  // The leading "/" is cut off because fs::path drops the left side when an absolute path is
  // appended: dest / "/dev/loop0" would be the device itself and not a file below dest.
  for (const auto& [vol, rel] : {std::pair{loop_vol, loop.path().substr(1)},
                                 std::pair{file_vol, file_img.string().substr(1)}}) {
    const fs::path dest = w_.env().root() / "restored";
    r = w_.env().Run({"restore", vol + "/disk.img", "--dest", dest.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path out = dest / rel / "disk.img";
    ASSERT_TRUE(fs::is_regular_file(out)) << out << "\n" << r.out << r.err;
    EXPECT_EQ(fs::file_size(out), static_cast<std::uintmax_t>(kImageSize));
    EXPECT_EQ(engine::ShaFile(out.string()), *want_sha) << vol;
    // Clears the folder so that the second volume cannot pass on files restored for the first.
    fs::remove_all(dest);
  }

  // From here on the loop device alone.
  r = w_.env().Run({"add2backup", "--reset", w_.src().string(), loop_vol});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Unchanged: the chunk lists go up, no chunk does.
  r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto reqs = w_.server().Requests();
  EXPECT_EQ(vexotest::RefServer::Count(reqs, "/bigfull/segment"), 0);
  EXPECT_GT(vexotest::RefServer::Count(reqs, "/bigfull"), 0);

  // 1 MiB changed on the device: only the chunks around it go up.
  {
    // Seed 9 is used nowhere else, so these bytes are new to the server. Offset 100 MiB lies
    // inside the random region from 96 to 112 MiB, and the size of the volume does not change.
    const std::string change = Noise(kMiB, 9);
    int fd = ::open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, change.data(), change.size(), 100 * kMiB), static_cast<ssize_t>(change.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  std::set<std::string> fresh;
  // Reads the changed device the way the backup will and keeps the digests that the first run did
  // not store. The cuts depend on the content, so beyond the change they fall back into their old
  // places; one to three chunks are new.
  for (const auto& c : Chunks(loop.path()))
    if (!shas.contains(c.Sha)) fresh.insert(c.Sha);
  ASSERT_GE(fresh.size(), 1u);
  ASSERT_LE(fresh.size(), 3u);
  r = w_.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  reqs = w_.server().Requests();
  // One segment request for each new chunk. More would mean that known chunks were sent again,
  // fewer that changed data did not go up.
  EXPECT_EQ(vexotest::RefServer::Count(reqs, "/bigfull/segment"), static_cast<int>(fresh.size()));
  const auto stored = w_.server().StoreDigests();
  for (const auto& s : fresh) EXPECT_TRUE(stored.contains(s)) << s;
}

TEST_F(BaremetalE2E, BadVolumesAreReportedAndTheRestOfTheBackupCompletes) {
  testsupport::WriteFile(w_.src() / "a.txt", "still backed up");
  const std::string gone = (w_.env().root() / "no-such-volume").string();
  // One at a time: the include list drops paths below another include, and every volume is
  // below "baremetal://".
  for (const std::string& vol : {"baremetal://" + gone, std::string("baremetal://")}) {
    auto r = w_.env().Run({"add2backup", "--reset", w_.src().string(), vol});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Makes sure that the bad volume really is in the include list; if it had been dropped, the
    // backup would succeed without testing anything.
    ASSERT_TRUE(Contains(w_.env().ReadConfig(), vol)) << w_.env().ReadConfig();
    r = w_.Backup({"-v"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(w_.Progress(), "Backup OK")) << w_.Progress();
    EXPECT_TRUE(InCatalog(w_, (w_.src() / "a.txt").string())) << vol;
    const std::string out = r.out + r.err;
    // Without a name there is no file to fail, so only the message is checked. A named volume that
    // cannot be opened must also count as one failed file and get no catalog entry.
    if (vol == "baremetal://") {
      EXPECT_TRUE(Contains(out, "baremetal: no volume named in \"baremetal://\"")) << out;
    } else {
      EXPECT_FALSE(InCatalog(w_, vol + "/disk.img"));
      EXPECT_TRUE(Contains(out, "baremetal: open snapshot " + gone + ": open " + gone + ": No such file or directory"))
          << out;
      EXPECT_TRUE(Contains(w_.Progress(), "\"failed_files\":1")) << w_.Progress();
    }
  }
}

// ---- chunkdisk and diskmeta through the binary ----

TEST(DiskCommands, ExitStatusAndOutput) {
  vexotest::VexoEnv env;
  const fs::path img = env.root() / "disk.img";
  MakeImage(img);
  testsupport::WriteFile(env.root() / "empty", "");
  testsupport::WriteFile(env.root() / "secret", "x");
  fs::permissions(env.root() / "secret", fs::perms::owner_read | fs::perms::owner_write);
  LoopDevice loop(img);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> want;  // in stdout
    // With -1 the command runs as the user of the test.
    int uid = -1;
  };
  std::vector<Case> cases = {
      {"image file", {"chunkdisk", "--limit", "33554432", img.string()}, 0,
       {"Source     : " + img.string() + "\n", "Size       : 256.00 MiB (268435456 bytes)\n",
        "Limit      : 32.00 MiB\n", "Read       : 32.00 MiB (33554432 bytes)\n"}},
      {"empty file", {"chunkdisk", (env.root() / "empty").string()}, 0,
       {"Read       : 0 B (0 bytes)\n", "Unique     : 0 B (0.0% of read)\n"}},
      {"missing", {"chunkdisk", (env.root() / "nope").string()}, 1,
       {"Error: open " + (env.root() / "nope").string() + ": No such file or directory\n"}},
      {"shadow copy", {"chunkdisk", "--vss", "/dev/sda1"}, 1, {"Error: VSS shadow copies are only available on Windows\n"}},
      {"diskmeta", {"diskmeta", "C:"}, 1, {"Error: disk metadata capture is only available on Windows\n"}},
      {"arity", {"chunkdisk"}, 1, {"Error: accepts 1 arg(s), received 0\n"}},
  };
  // The other cases need no loop device, so this one is added where possible instead of skipping
  // the whole test. Without --limit the full 256 MiB are read.
  if (!loop.path().empty()) {
    cases.push_back({"loop device", {"chunkdisk", "--avg", "4", loop.path()}, 0,
                     {"Size       : 256.00 MiB (268435456 bytes)\n", "Read       : 256.00 MiB (268435456 bytes)\n"}});
  }
  // Only root can start the command as another user, and root itself could read the file whatever
  // its mode, so the case makes sense only from root to an unprivileged user.
  if (::geteuid() == 0) {
    env.GiveTo(vexotest::kNobody, vexotest::kNobody);
    cases.push_back({"unreadable", {"chunkdisk", (env.root() / "secret").string()}, 1,
                     {"Error: open " + (env.root() / "secret").string() + ": Permission denied\n"}, vexotest::kNobody});
  }
  for (const auto& c : cases) {
    auto o = env.Options(c.args);
    o.uid = c.uid;
    o.gid = c.uid;
    auto r = env.Run(o);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
    for (const auto& w : c.want) EXPECT_TRUE(Contains(r.out, w)) << c.name << ": " << w << "\n" << r.out;
  }
}

}  // namespace
}  // namespace volumestest
