// The VM restore's configuration rewriting: map lines per restored disk, storage and format.
#include <gtest/gtest.h>

#include "restore/vma_restore.h"

namespace {

// The storage is the text before the first colon, and the format comes from the volume's last
// extension, with any options after the comma cut off. "x.qcow2.bak" ends in "bak" and so falls
// back to raw; "/dev/sdb" has no colon and gets "local" and raw.
TEST(VmRestore, ParseDiskStorageFormat) {
  struct Case {
    std::string value, storage, format;
  };
  for (const auto& c : std::vector<Case>{{"local-lvm:vm-101-disk-0,iothread=1,size=32G", "local-lvm", "raw"},
                                         {"local:101/vm-101-disk-0.qcow2,size=8G", "local", "qcow2"},
                                         {"nfs:101/vm-101-disk-1.vmdk", "nfs", "vmdk"},
                                         {"/dev/sdb", "local", "raw"},
                                         {"local:101/x.qcow2.bak,size=1G", "local", "raw"}}) {
    EXPECT_EQ(restore::parseDiskStorageFormat(c.value), std::make_pair(c.storage, c.format)) << c.value;
  }
}

// A configuration key is matched to a restored disk by putting "drive-" before it, as in virtio1
// and drive-virtio1. The CD-ROM on ide2 has no such disk and gets no line.
TEST(VmRestore, MapLinesForRestoredDisksOnly) {
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> disks;
    std::string want;
  };
  const std::string base =
      "scsi0: local-lvm:vm-101-disk-0,size=32G\nide2: local:iso/x.iso,media=cdrom\nvirtio1: local:101/d.qcow2\n";
  const std::vector<Case> cases = {
      {"two disks, CD-ROM left out", base, {"drive-scsi0", "drive-virtio1"},
       base + "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:\n#qmdump#map:virtio1:drive-virtio1:local:qcow2:\n"},
      {"a disk not restored", base, {"drive-virtio1"}, base + "#qmdump#map:virtio1:drive-virtio1:local:qcow2:\n"},
      {"no disk at all", base, {}, base},
      {"no final line break", "scsi0: local:a", {"drive-scsi0"}, "scsi0: local:a\n#qmdump#map:scsi0:drive-scsi0:local:raw:\n"},
      {"spaces around key and value", " scsi0 :  nas:vm-1-disk-0 ", {"drive-scsi0"},
       " scsi0 :  nas:vm-1-disk-0 \n#qmdump#map:scsi0:drive-scsi0:nas:raw:\n"},
  };
  // The whole text is compared, so the original lines must survive untouched, odd spaces included.
  // Map lines follow in configuration order, after a line break if the last line lacked one.
  for (const auto& c : cases) EXPECT_EQ(restore::appendQmdumpMapTags(c.conf, c.disks), c.want) << c.name;
}

// The archive takes what follows the last dash, number or not, and the whole name if there is no
// dash.
TEST(VmRestore, ArchiveName) {
  EXPECT_EQ(restore::vmaFileName("web-101"), "vzdump-qemu-101.vma");
  EXPECT_EQ(restore::vmaFileName("my-web-server-7"), "vzdump-qemu-7.vma");
  EXPECT_EQ(restore::vmaFileName("vm-restore"), "vzdump-qemu-restore.vma");
  EXPECT_EQ(restore::vmaFileName("plain"), "vzdump-qemu-plain.vma");
}

}  // namespace
