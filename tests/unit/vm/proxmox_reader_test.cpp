// The Proxmox disk reader on a fake node: listing through the fake API, hot exports through a
// real QEMU, cold exports through real qemu-nbd, and every export gone when its stream closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "modules/vm/proxmox_reader.h"
#include "modules/vm/qmp.h"
#include "open_files.h"
#include "support/test_support.h"
#include "vm/fake_node.h"

namespace {

using namespace modules::vm;
namespace fs = std::filesystem;

// Reads up to 1 MiB at a time until a read returns zero bytes, which marks the end of the stream.
// Only the first n bytes of the buffer are appended, so short reads are fine. A read error ends
// the loop and is passed on.
util::Result<std::string> ReadAll(util::Reader& r) {
  std::string out, buf(1 << 20, '\0');
  // The cap counts calls, not bytes: a stream that never reports its end fails the test instead of
  // hanging it.
  for (int i = 0; i < 100000; ++i) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return util::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
  return util::Fail("too many reads");
}

class ProxmoxReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so the tests can take
    // a ready node for granted.
    if (!node_.Ready(&why)) GTEST_SKIP() << why;
    host_.Root = node_.root().string();
    host_.ApiBaseUrl = node_.api().url();
    // Token id and secret must be the ones the fake node accepts. The requests are answered by the
    // API set in host_.ApiBaseUrl, not by the address given here.
    hv_ = {"pve1", "proxmox", "https://pve.example:8006/", true, vmtest::kNodeTokenId, vmtest::kNodeSecret};
  }
  // Builds a reader from hv_ and host_ as they are at the call, so a test that needs other
  // settings changes them first and calls this afterwards.
  VmInfoReaderProxmox Reader() { return VmInfoReaderProxmox(hv_, host_); }
  // A QMP client on machine 101, for checking what its QEMU holds.
  std::unique_ptr<qmp::Client> Monitor() {
    auto c = qmp::Client::Connect(host_.QmpSocket(101));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // True when 101's QEMU still runs an NBD server (starting one fails with "already running").
  bool ServerRunning() {
    auto m = Monitor();
    auto st = m->NbdServerStart(host_.HotSocket(101));
    // The probe has just started a server itself, so it stops it again before answering no.
    // Otherwise the next probe, or the next hot export, would meet a server that nobody owns.
    if (st) {
      (void)m->NbdServerStop();
      return false;
    }
    // Any other refusal counts as "not running".
    return st.error().message().find("already running") != std::string::npos;
  }

  vmtest::FakeNode node_;
  ProxmoxHost host_;
  config::Hypervisor hv_;
};

TEST_F(ProxmoxReaderTest, ListsMachinesOfEveryNodeAndTheirFiles) {
  auto r = Reader();
  auto vms = r.ListVm("/pve1");
  ASSERT_TRUE(vms) << vms.error().message();
  std::vector<std::string> labels;
  // Path and label are joined so that one comparison checks both fields and the order of the
  // machines.
  for (const auto& v : *vms) labels.push_back(v.Path + " " + v.LabelPath);
  EXPECT_EQ(labels, (std::vector<std::string>{"101 web-101", "102 files-102", "201 remote-201"}));
  auto files = r.ListVmFiles("/pve1/web-101");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Path);
  // The names end in .raw for both disks although scsi1 is stored as qcow2: the name tells what
  // the stream delivers, not how the host keeps the image.
  EXPECT_EQ(names, (std::vector<std::string>{"vm.conf", "drive-scsi0.raw", "drive-scsi1.raw"}));
  EXPECT_EQ((*files)[0].Size, static_cast<std::int64_t>(node_.conf101.size()));

  struct Bad {
    std::string path, want;
  };
  // The three paths fail at successive points: "web" has no number part, "web-1x" has one that is
  // not a number, and "ghost-999" is well formed but no node has such a machine.
  for (const auto& b :
       std::vector<Bad>{{"/pve1/web", "proxmox ListVmFiles: cannot extract vmid from \"web\""},
                        {"/pve1/web-1x", "proxmox ListVmFiles: invalid vmid in \"web-1x\""},
                        {"/pve1/ghost-999", "proxmox: vmid 999 not found on any node"}}) {
    auto f = r.ListVmFiles(b.path);
    ASSERT_FALSE(f) << b.path;
    // rfind with position 0 can match only at the start, so this is a prefix test and the message
    // may go on after it.
    EXPECT_EQ(f.error().message().rfind(b.want, 0), 0u) << f.error().message();
  }
}

TEST_F(ProxmoxReaderTest, ApiRefusalsFailTheListingWithoutTheToken) {
  hv_.Password = "not-the-secret";
  auto r = Reader();
  auto vms = r.ListVm("");
  ASSERT_FALSE(vms);
  // The whole text is compared, which leaves no room for the token in it.
  EXPECT_EQ(vms.error().message(),
            "failed to list proxmox nodes: proxmox GET /api2/json/nodes returned status 401");
  // With an empty secret there is no client to send a request with, so the error speaks of the
  // client and not of an HTTP status.
  hv_.Password = "";
  auto none = Reader().ListVm("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "proxmox client is not initialized (authentication failed at startup)");
  // A node that cannot be listed is skipped; the others are listed.
  hv_.Password = vmtest::kNodeSecret;
  // Only pve2's machine list is refused. The node list and pve1 still answer, so 101 and 102
  // remain of the three machines.
  node_.api().SetAnswer("/api2/json/nodes/pve2/qemu", {500, "{}"});
  auto partial = Reader().ListVm("");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 2u);
}

TEST_F(ProxmoxReaderTest, HotPathSharesOneServerPerMachineAndRemovesEverything) {
  ASSERT_TRUE(node_.StartRunningVm());
  auto r = Reader();
  auto s0 = r.GetVmFileReader("proxmox:/pve1/web-101/drive-scsi0.raw");
  ASSERT_TRUE(s0) << s0.error().message();
  // The second disk is opened while the first is still open, so its export has to join the running
  // server: starting another one would be refused.
  auto s1 = r.GetVmFileReader("proxmox:/pve1/web-101/drive-scsi1.raw");
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_EQ(HotExportCount(101), 2);
  // The expected length is that of the disk's contents, not of the qcow2 file that holds them.
  EXPECT_EQ((*s1)->Remaining(), static_cast<std::int64_t>(node_.Image("101/drive-scsi1").size()));
  auto d1 = ReadAll(**s1);
  ASSERT_TRUE(d1) << d1.error().message();
  EXPECT_TRUE(*d1 == node_.Image("101/drive-scsi1")) << "qcow2 disk read as raw bytes";
  // Closing one stream takes away its own export only. The count goes 2, 1, 0, and the server may
  // stop only at 0, because s0 has not been read yet.
  ASSERT_TRUE((*s1)->Close());
  EXPECT_EQ(HotExportCount(101), 1);
  EXPECT_TRUE(ServerRunning()) << "the other disk still uses the server";
  auto d0 = ReadAll(**s0);
  ASSERT_TRUE(d0) << d0.error().message();
  EXPECT_TRUE(*d0 == node_.Image("101/drive-scsi0"));
  ASSERT_TRUE((*s0)->Close());
  EXPECT_EQ(HotExportCount(101), 0);
  EXPECT_FALSE(ServerRunning());
  auto m = Monitor();
  // HotExportCount is asked without the monitor, so QEMU itself is asked too: deleting the export
  // by its ID must fail because it is already gone.
  auto gone = m->BlockExportDel(ExportID(101, "drive-scsi0"));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("is not found"), std::string::npos);
}

// An agent killed mid-backup leaves its export and server in QEMU: the next run clears them.
TEST_F(ProxmoxReaderTest, HotPathCleansAStaleExportFirst) {
  ASSERT_TRUE(node_.StartRunningVm());
  {
    // The inner block closes this client before the reader connects, since a QMP socket serves one
    // client at a time. The server and the export stay in QEMU after the client has gone.
    auto m = Monitor();
    ASSERT_TRUE(m->NbdServerStart(host_.HotSocket(101)));
    // This is the ID the reader uses for the same disk, so adding its export without clearing this
    // one first would clash.
    ASSERT_TRUE(m->BlockExportAdd(ExportID(101, "drive-scsi0"), "drive-scsi0"));
  }
  auto r = Reader();
  auto s = r.GetVmFileReader("proxmox:/pve1/web-101/drive-scsi0.raw");
  ASSERT_TRUE(s) << s.error().message();
  auto d = ReadAll(**s);
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d == node_.Image("101/drive-scsi0"));
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(ServerRunning()) << "the stale server is stopped with the last export";
}

TEST_F(ProxmoxReaderTest, ColdPathRunsQemuNbdUntilTheStreamCloses) {
  const std::string sock = host_.ColdSocket(102, "drive-virtio0");
  // A killed run's qemu-nbd, still serving the socket, with its pid file.
  vmtest::Proc stale({vmtest::FindTool("qemu-nbd"), "--read-only", "--socket=" + sock, "--export-name=old",
                      node_.ImagePath("vm-102-disk-0.raw").string()});
  // Proc returns before qemu-nbd is listening. The socket has to exist before the reader runs, or
  // there would be nothing stale to clean.
  ASSERT_TRUE(vmtest::WaitForPath(sock));
  // The pid file sits beside the socket under the same name plus ".pid" and names the process that
  // serves it.
  testsupport::WriteFile(sock + ".pid", std::to_string(stale.pid()) + "\n");
  auto r = Reader();
  auto s = r.GetVmFileReader("proxmox:/pve1/files-102/drive-virtio0.raw");
  ASSERT_TRUE(s) << s.error().message();
  // The old process may need a moment to end, so this polls for up to 5 seconds (500 times 10 ms).
  for (int i = 0; i < 500 && stale.Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(stale.Alive()) << "the stale qemu-nbd is stopped first";
  // The old process had the same argument, but it was just seen to be gone, so a match here is the
  // new qemu-nbd.
  EXPECT_TRUE(vmtest::ProcessWithArg("--socket=" + sock));
  auto d = ReadAll(**s);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(*d == node_.Image("102/drive-virtio0"));
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(vmtest::ProcessWithArg("--socket=" + sock)) << "qemu-nbd still runs";
  EXPECT_FALSE(fs::exists(sock + ".pid"));
}

// A stopped machine's raw disk is read with the page cache kept ahead of the stream, which holds
// the host file open exactly as long as it is open itself; other formats are read without. The
// bytes are the disk's either way, and qemu-nbd keeps the allocator settings it inherits, with
// ours after them.
TEST_F(ProxmoxReaderTest, ColdPathReadsAheadOnRawDisksOnly) {
  const char* saved = std::getenv("GLIBC_TUNABLES");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // the pointer serves only to tell "was unset" from "was empty".
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2", 1);
  // qemu-nbd behind a wrapper that notes the settings it was given (glibc rewrites the process's
  // own copy of them).
  testsupport::TempDir dir;
  const fs::path seen = dir.path() / "tunables", wrapper = dir.path() / "qemu-nbd";
  // The script writes the variable down and then uses exec, so the real qemu-nbd keeps the
  // wrapper's process id and receives its arguments unchanged.
  testsupport::WriteFile(wrapper, "#!/bin/sh\nprintf '%s' \"$GLIBC_TUNABLES\" >'" + seen.string() +
                                      "'\nexec '" + vmtest::FindTool("qemu-nbd") + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  host_.QemuNbd = wrapper.string();
  struct Case {
    std::string path, disk, image;
    bool ahead;
  };
  // In a raw image a disk offset is also the file offset, so advice on the host file fits the
  // stream. In a qcow2 file the two differ, hence no read-ahead there.
  const std::vector<Case> cases = {
      {"proxmox:/pve1/web-101/drive-scsi0.raw", "101/drive-scsi0", "vm-101-disk-0.raw", true},
      {"proxmox:/pve1/web-101/drive-scsi1.raw", "101/drive-scsi1", "vm-101-disk-1.qcow2", false},
  };
  auto r = Reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path image = node_.ImagePath(c.image);
    auto s = r.GetVmFileReader(c.path);  // 101 is not running: the cold path
    ASSERT_TRUE(s) << s.error().message();
    // OpenCount sees this process's descriptors only. qemu-nbd has the image open as well, but in
    // its own process, so the 1 is the read-ahead's.
    EXPECT_EQ(vmtest::OpenCount(image), c.ahead ? 1 : 0);
    const std::string tunables = testsupport::ReadFile(seen);
    // Tunables are separated by colons: the inherited arena_max must come first and unchanged,
    // with the added thresholds behind it.
    EXPECT_TRUE(tunables.starts_with("glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=")) << tunables;
    EXPECT_NE(tunables.find(":glibc.malloc.trim_threshold="), std::string::npos) << tunables;
    auto d = ReadAll(**s);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(*d == node_.Image(c.disk));
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(vmtest::OpenCount(image), 0);
    // substr(4) drops "101/", so "101/drive-scsi0" becomes "drive-scsi0", the name the socket is
    // made from.
    EXPECT_FALSE(vmtest::ProcessWithArg(host_.ColdSocket(101, c.disk.substr(4))));
  }
  if (saved != nullptr) {
    ::setenv("GLIBC_TUNABLES", restore.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

// Files that cannot be read fail with a clear error, and leave no process behind.
TEST_F(ProxmoxReaderTest, UnreadableFilesAreClearErrors) {
  struct Case {
    std::string path, want;
  };
  // Machine 201 is in the API's listing but its configuration cannot be opened on this host, so
  // both its vm.conf and its disk fail at that step. The other cases fail on the storage, the disk
  // key, the file name or the path itself.
  const std::vector<Case> cases = {
      {"proxmox:/pve1/files-102/drive-virtio1.raw",
       "proxmox cold backup: pvesm path nas:vm-102-disk-1: exit status 255: storage 'nas' does not exist"},
      {"proxmox:/pve1/files-102/drive-virtio2.raw",
       "proxmox cold backup: disk virtio2 not found in conf for vmid 102"},
      {"proxmox:/pve1/remote-201/vm.conf", "proxmox GetVmFileReader: open conf vmid 201: "},
      {"proxmox:/pve1/remote-201/drive-scsi0.raw", "proxmox cold backup: open pve conf "},
      {"proxmox:/pve1/files-102/notes.txt",
       "proxmox GetVmFileReader: unknown file type \"notes.txt\" in path "
       "\"proxmox:/pve1/files-102/notes.txt\""},
      {"proxmox:/pve1", "proxmox GetVmFileReader: invalid vm file path \"proxmox:/pve1\""},
      {"proxmox:/pve1/files/vm.conf", "proxmox GetVmFileReader: cannot extract vmid from \"files\""},
  };
  auto r = Reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = r.GetVmFileReader(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
    EXPECT_EQ(s.error().message().find(vmtest::kNodeSecret), std::string::npos);
  }
  EXPECT_FALSE(vmtest::ProcessWithArg(node_.root().string() + "/tmp/vm-102"));
}

TEST_F(ProxmoxReaderTest, ConfigurationFileIsServedAsItIs) {
  // The reader is a temporary and is gone after this statement, so the stream must work without
  // it.
  auto s = Reader().GetVmFileReader("proxmox:/pve1/files-102/vm.conf");
  ASSERT_TRUE(s) << s.error().message();
  // Remaining is checked before the first read, when it still equals the full size.
  EXPECT_EQ((*s)->Remaining(), static_cast<std::int64_t>(node_.conf102.size()));
  auto d = ReadAll(**s);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, node_.conf102);
  EXPECT_TRUE((*s)->Close());
}

TEST(PveConf, VolumeOfADiskKey) {
  testsupport::TempDir dir;
  // Each line holds a trap: options after a comma, spaces around the value, options without a
  // volume, and a key that stands only in a snapshot section.
  testsupport::WriteFile(
      dir / "101.conf",
      "name: web\nscsi0: local-lvm:vm-101-disk-0,iothread=1,size=32G\nscsi1:   local:x.qcow2  \n"
      "virtio0: ,size=1G\n[snap1]\nvirtio1: local:old\n");
  struct Case {
    std::string key;
    std::string want;  // volume, or the error
    bool ok;
  };
  // The volume runs from the first colon to the first comma, trimmed, so "scsi1:   local:x.qcow2
  // " gives "local:x.qcow2" with its inner colon kept. virtio1 appears only below [snap1] and does
  // not count, and "scsi" must not match as the beginning of "scsi0".
  for (const auto& c : std::vector<Case>{{"scsi0", "local-lvm:vm-101-disk-0", true},
                                         {"scsi1", "local:x.qcow2", true},
                                         {"virtio0", "empty volume for disk virtio0 in vmid 101 conf", false},
                                         {"virtio1", "disk virtio1 not found in conf for vmid 101", false},
                                         {"scsi", "disk scsi not found in conf for vmid 101", false}}) {
    SCOPED_TRACE(c.key);
    auto v = parsePveConfDisk((dir / "101.conf").string(), 101, c.key);
    if (c.ok) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.want);
    }
  }
}

}  // namespace
