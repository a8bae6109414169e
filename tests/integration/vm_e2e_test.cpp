// Whole VM backups and restores with the real vexo binary against the reference server, on a
// fake Proxmox node: a running machine read through its QEMU, a stopped one through qemu-nbd, a
// machine of another node and a disk on an unknown storage; then VMA archives judged by the
// independent reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <random>

#include "catalog/localdb.h"
#include "modules/vm/host.h"
#include "modules/vm/qmp.h"
#include "refserver_env.h"
#include "vm/fake_node.h"
#include "vm/vma_reader.h"

namespace vexotest {
namespace {

// 96 << 20 is 100663296 bytes. The incremental test passes it as the size of scsi0's text and
// derives its limit on sent bytes from it.
constexpr std::uint64_t kTextDisk = 96 << 20;

// SetUp prepares the node, the app defaults, the hypervisor entry and the backup selection, and
// each test then runs the binary through Run or Backup. The checks look from outside: at the
// reference server, the catalog file, and QEMU through host_.
class VmE2E : public ::testing::Test {
 protected:
  explicit VmE2E(std::uint64_t scsi0_text = 0) : node_(3 << 20, scsi0_text) {}
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp and the test body does not run, so a machine that cannot host
    // the fake node reports a skip instead of a failure.
    if (!node_.Ready(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(node_.StartRunningVm());
    // The in-process host_ and the child processes (through VEXO_PROXMOX_ROOT in Opts) must share
    // one root, or the socket paths checked here would not be those the binary uses.
    host_.Root = node_.root().string();
    // This changes what Exe() returns, so it comes before the first Run.
    w_.env().SetAppDefaults(R"({"modules": ["vmModule"]})");
    auto r = Run({"addhypervisor", "pve1", "proxmox", "https://127.0.0.1:8006/", vmtest::kNodeTokenId,
                  vmtest::kNodeSecret});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    // The path refers to the hypervisor by the name "pve1", so the entry has to be registered
    // first.
    r = Run({"add2backup", "--reset", "proxmox:/pve1"});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
  }

  // Adds the fake node's root, API address and CA file to the world's own environment. The 300
  // seconds are the limit after which Child::Wait kills the run.
  ProcOptions Opts(std::vector<std::string> args) {
    auto o = w_.env().Options(std::move(args));
    o.env_set["VEXO_PROXMOX_ROOT"] = node_.root().string();
    o.env_set["VEXO_PROXMOX_API"] = node_.api().url();
    o.env_set["SSL_CERT_FILE"] = node_.api().ca_file();
    o.timeout = std::chrono::seconds(300);
    return o;
  }
  ProcResult Run(std::vector<std::string> args) { return w_.env().Run(Opts(std::move(args))); }
  // Requests are cleared first, so whatever a test counts afterwards belongs to this run alone;
  // the incremental test compares two runs on that basis.
  ProcResult Backup() {
    w_.server().ClearRequests();
    return Run({"backup"});
  }

  // A failure to open is reported here and yields null, so callers assert on the result before
  // using it.
  catalog::LocalDbPtr Catalog() {
    auto db = catalog::newReadOnlyDBFromFilePath((w_.env().data() / "backup1.db").string());
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? std::move(*db) : nullptr;
  }

  // Nothing of the agent is left on the node: no export or NBD server in QEMU, no qemu-nbd.
  void ExpectNodeClean() {
    // An ASSERT in this helper returns from the helper only; the calling test carries on, which is
    // why the signal test asks HasFailure() afterwards.
    auto m = modules::vm::qmp::Client::Connect(host_.QmpSocket(101));
    ASSERT_TRUE(m) << m.error().message();
    for (const char* disk : {"drive-scsi0", "drive-scsi1"}) {
      // Deleting is the probe: success means the export was still there. The error text is checked
      // too, because a deletion refused for some other reason would not prove the export absent.
      auto del = (*m)->BlockExportDel(modules::vm::ExportID(101, disk));
      ASSERT_FALSE(del) << disk << " export left behind";
      EXPECT_NE(del.error().message().find("is not found"), std::string::npos);
    }
    // QEMU runs one NBD server at a time, so starting one succeeds only if none was left. It is
    // stopped again at once, otherwise the probe itself would block the next backup.
    EXPECT_TRUE((*m)->NbdServerStart(host_.HotSocket(101))) << "an NBD server was left running";
    (void)(*m)->NbdServerStop();
    EXPECT_FALSE(vmtest::ProcessWithArg(node_.root().string() + "/tmp/vm-"))
        << "qemu-nbd left running: " << testsupport::RunProcess("/bin/sh", {.args = {"-c", "ps -eo pid,ppid,stat,args | grep qemu-nbd"}}).out;
  }

  // Searches each place where the secret given to addhypervisor could surface: both output
  // streams, the log file, the recorded requests and the log channel of the server.
  void ExpectNoSecret(const ProcResult& r) {
    for (const std::string& text : {r.out, r.err, testsupport::ReadFile(w_.env().data() / "vexo.log"),
                                    w_.server().Requests().dump(), w_.server().Logs(w_.uid()).dump()})
      EXPECT_EQ(text.find(vmtest::kNodeSecret), std::string::npos);
  }

  // Members are destroyed in reverse order, so the world goes first, while the fake node its runs
  // talk to still exists.
  vmtest::FakeNode node_;
  BackupWorld w_;
  modules::vm::ProxmoxHost host_;
};

// Follows the same machines through calc, backup, catalog and restore. What cannot be read must be
// missing from the catalog and named in the server's logs, while the backup as a whole still ends
// with "Backup OK".
TEST_F(VmE2E, BacksUpTheNodeAndRestoresMachinesAsVmaArchives) {
  auto calc = Run({"calc"});
  ASSERT_EQ(calc.exit_code, 0) << Describe(calc);
  // The listing alone: 3 machines, 8 files; only the configurations tell their size before a read.
  const std::string conf = w_.env().ReadConfig();
  // The 8 files are three for web-101 (configuration and two disks), three for files-102 and two
  // for remote-201; with the 3 machine folders that makes 11.
  EXPECT_TRUE(Contains(conf, "total: 11")) << conf << calc.out;
  EXPECT_TRUE(Contains(conf, "total_size: " + std::to_string(node_.conf101.size() + node_.conf102.size()))) << conf;

  auto r = Backup();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(Contains(w_.Progress(), "Backup OK")) << w_.Progress();
  ExpectNodeClean();
  ExpectNoSecret(r);

  auto db = Catalog();
  ASSERT_TRUE(db);
  // Disks are expected at 3 << 20 = 3145728 bytes even where the image is qcow2, as for
  // drive-scsi1: the size is that of the disk's content, not of the image file.
  const std::map<std::string, std::int64_t> stored = {
      {"proxmox:/pve1/web-101/vm.conf", node_.conf101.size()},
      {"proxmox:/pve1/web-101/drive-scsi0.raw", 3 << 20},
      {"proxmox:/pve1/web-101/drive-scsi1.raw", 3 << 20},
      {"proxmox:/pve1/files-102/vm.conf", node_.conf102.size()},
      {"proxmox:/pve1/files-102/drive-virtio0.raw", 3 << 20}};
  for (const auto& [path, size] : stored) {
    auto f = db->GetFileByPath(path);
    ASSERT_TRUE(f && *f) << path;
    EXPECT_EQ((*f)->GetMeta().St_size, size) << path;
  }
  for (const std::string dir : {"proxmox:/pve1/web-101", "proxmox:/pve1/files-102", "proxmox:/pve1/remote-201"}) {
    auto f = db->GetFileByPath(dir);
    EXPECT_TRUE(f && *f && (*f)->Type == "Dir") << dir;
  }
  // Left out, and said so on the server's log channel.
  for (const std::string path : {"proxmox:/pve1/files-102/drive-virtio1.raw", "proxmox:/pve1/remote-201/vm.conf",
                                 "proxmox:/pve1/remote-201/drive-scsi0.raw"}) {
    // Two levels of result: f says that the lookup itself worked, *f whether it found an entry.
    // Absence is proved only by a lookup that worked and found nothing.
    auto f = db->GetFileByPath(path);
    EXPECT_TRUE(f && !*f) << path;
  }
  const std::string logs = w_.server().Logs(w_.uid()).dump();
  EXPECT_TRUE(Contains(logs, "storage 'nas' does not exist")) << logs;
  EXPECT_TRUE(Contains(logs, "open conf vmid 201")) << logs;
  // Drops the test's handle on the catalog before the restore runs work with the same data folder.
  db.reset();

  // Restore: one archive per machine, nothing else in the destination.
  const fs::path dest = w_.env().root() / "restored" / "new";  // created by the restore
  for (const std::string vm : {"web-101", "files-102"}) {
    // Both runs share one destination, so the listing below also shows that the second restore
    // keeps the first one's archive.
    auto rr = Run({"restore", "proxmox:/pve1/" + vm, "--dest", dest.string()});
    ASSERT_EQ(rr.exit_code, 0) << Describe(rr);
  }
  EXPECT_EQ(DirNames(dest), (std::vector<std::string>{"vzdump-qemu-101.vma", "vzdump-qemu-102.vma"}));

  vmtest::VmaArchive a;
  ASSERT_EQ(vmtest::ReadVma((dest / "vzdump-qemu-101.vma").string(), a), "");
  // The archived configuration is the backed up text plus one map line per disk, giving its key,
  // device name, storage and format.
  EXPECT_EQ(a.configs["qemu-server.conf"],
            node_.conf101 + "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:\n#qmdump#map:scsi1:drive-scsi1:local:qcow2:\n");
  ASSERT_EQ(a.devices.size(), 2u);
  EXPECT_EQ(a.devices[0].name, "drive-scsi0");
  EXPECT_EQ(a.devices[1].name, "drive-scsi1");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB images.
  EXPECT_TRUE(a.devices[0].data == node_.Image("101/drive-scsi0"));
  EXPECT_TRUE(a.devices[1].data == node_.Image("101/drive-scsi1"));

  vmtest::VmaArchive b;
  ASSERT_EQ(vmtest::ReadVma((dest / "vzdump-qemu-102.vma").string(), b), "");
  // Only virtio0 is mapped: virtio1 was left out of the backup, so the archive must not announce
  // it.
  EXPECT_EQ(b.configs["qemu-server.conf"], node_.conf102 + "#qmdump#map:virtio0:drive-virtio0:local:qcow2:\n");
  ASSERT_EQ(b.devices.size(), 1u);
  EXPECT_TRUE(b.devices[0].data == node_.Image("102/drive-virtio0"));
}

// A system disk of compressible text, big enough for a few chunks: a 1 MiB change of random
// bytes must cost about one chunk, not the disk.
class VmE2EIncremental : public VmE2E {
 protected:
  VmE2EIncremental() : VmE2E(kTextDisk) {}
};

TEST_F(VmE2EIncremental, SecondBackupSendsOnlyTheChangedChunks) {
  auto r = Backup();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const json first = w_.server().Requests();
  const int first_segments = RefServer::Count(first, "/bigfull/segment");
  // A floor for the full backup; without several chunks at first, the limit of 3 for the second
  // run would prove nothing.
  EXPECT_GE(first_segments, 8);

  // Random bytes hardly compress, so the sent size reflects the whole change. The fixed seed gives
  // the same bytes in every run, and 1 << 20 is a multiple of 8, so the last memcpy ends exactly
  // at the end of the string.
  std::string change(1 << 20, '\0');
  std::mt19937_64 g(42);
  for (std::size_t i = 0; i < change.size(); i += 8) {
    const std::uint64_t v = g();
    std::memcpy(&change[i], &v, 8);
  }
  // Overwrites the range from 40 MiB to 41 MiB, well inside the 96 MiB of text.
  node_.PatchRaw101(40 << 20, change);
  r = Backup();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const json second = w_.server().Requests();
  std::int64_t sent = 0;
  // Sums the bodies of all requests of the second run, not just the segments; an entry without a
  // length counts as 0.
  for (const auto& q : second) sent += q.value("body_length", std::int64_t{0});
  // The limit is 100663296 / 20 = 5033164 bytes, a little under 5 MiB.
  EXPECT_LT(sent, static_cast<std::int64_t>(kTextDisk / 20)) << "bytes sent for a 1 MiB change";
  std::cout << "incremental backup after a 1 MiB change of a " << (kTextDisk >> 20) << " MiB disk: " << sent
            << " bytes sent, " << RefServer::Count(second, "/bigfull/segment") << " chunk(s) of " << first_segments << "\n";
  // More than one is allowed because a change of 1 MiB can straddle a chunk boundary.
  EXPECT_LE(RefServer::Count(second, "/bigfull/segment"), 3);
  ExpectNodeClean();

  const fs::path dest = w_.env().root() / "restored";
  fs::create_directories(dest);
  // The second run sent few chunks, so this restore has to combine them with chunks stored by the
  // first.
  auto rr = Run({"restore", "proxmox:/pve1/web-101", "--dest", dest.string()});
  ASSERT_EQ(rr.exit_code, 0) << Describe(rr);
  vmtest::VmaArchive a;
  ASSERT_EQ(vmtest::ReadVma((dest / "vzdump-qemu-101.vma").string(), a), "");
  EXPECT_TRUE(a.devices[0].data == node_.Image("101/drive-scsi0")) << "the changed disk";
}

// A run ended while its exports are open: a SIGTERM undoes them on the way out; after a
// SIGKILL the next run clears the stale export and server first.
TEST_F(VmE2E, KilledRunsLeaveNothingBehindTheNextRun) {
  std::string killed_output;
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    // Delays one matching request by 8 seconds, which holds the backup in mid-transfer with its
    // exports open while the signal is sent.
    w_.server().Fault({{"path", "/bigfull"}, {"delay_ms", 8000}, {"count", 1}});
    const fs::path sock = host_.HotSocket(101);
    {
      // The inner scope matters if the wait below fails: the ASSERT leaves the test and the Child
      // destructor kills and reaps the run.
      testsupport::Child run(w_.env().Exe(), Opts({"backup"}));
      ASSERT_TRUE(vmtest::WaitForPath(sock, std::chrono::seconds(60))) << "no export was opened";
      run.Signal(sig);
      auto res = run.Wait(std::chrono::seconds(60));
      // After SIGKILL there is no exit status: Wait sets term_signal and leaves exit_code at its
      // initial value, which is what this check reads.
      EXPECT_NE(res.exit_code, 0);
      killed_output = res.out + res.err;
    }
    if (sig == SIGTERM) {
      ExpectNodeClean();
      // Prints at most the last 6000 characters; an output of 7500 starts at offset 1500.
      if (HasFailure()) ADD_FAILURE() << killed_output.substr(killed_output.size() > 6000 ? killed_output.size() - 6000 : 0);
      EXPECT_FALSE(fs::exists(sock)) << "QEMU removes the socket when its server stops";
    } else {
      // The server lives in the QEMU process, which the signal to vexo does not touch, so the next
      // backup really meets a stale one.
      EXPECT_TRUE(fs::exists(sock)) << "the killed run's server is still up";
    }
    // Removes a fault that the ended run may not have used up, so that it cannot delay the next
    // backup.
    w_.server().Delete("/_admin/faults");
    auto r = Backup();
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_TRUE(Contains(w_.Progress(), "Backup OK"));
    ExpectNodeClean();
  }
}

}  // namespace
}  // namespace vexotest
