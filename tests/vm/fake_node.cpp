#include "vm/fake_node.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "modules/vm/qmp.h"

namespace vmtest {

namespace fs = std::filesystem;

FakeNode::FakeNode(std::uint64_t disk_size, std::uint64_t scsi0_text_size) : size_(disk_size) {
  // Short folder names: NBD socket paths must stay within the 108 bytes of a Unix address.
  root_ = tmp_ / "n";
  images_ = tmp_ / "img";
  for (const char* d : {"etc/pve/qemu-server", "var/run/qemu-server", "tmp", "usr/sbin"}) fs::create_directories(root_ / d);
  fs::create_directories(images_);
  qemu_bin_ = FindTool("qemu-system-x86_64");
  qemu_nbd_ = FindTool("qemu-nbd");

  // In the text case scsi0 is scsi0_text_size bytes long and disk_size applies to the other images
  // only.
  if (scsi0_text_size > 0) {
    scsi0_ = TextBytes(scsi0_text_size);
    testsupport::WriteFile(images_ / "vm-101-disk-0.raw", scsi0_);
  } else {
    scsi0_ = MakeRawImage(images_ / "vm-101-disk-0.raw", size_, 101);
  }
  // scsi1_ and virtio0_ keep the raw content although the configurations name the qcow2 copies: a
  // reader of the qcow2 must get these bytes back. The three seeds differ, so mixed-up disks show
  // in a comparison.
  scsi1_ = MakeRawImage(images_ / "vm-101-disk-1.raw", size_, 1011);
  virtio0_ = MakeRawImage(images_ / "vm-102-disk-0.raw", size_, 102);
  // Without qemu-nbd no qcow2 file is made, and Ready() reports false for the same reason.
  if (!qemu_nbd_.empty()) {
    ConvertToQcow2(images_ / "vm-101-disk-1.raw", images_ / "vm-101-disk-1.qcow2");
    ConvertToQcow2(images_ / "vm-102-disk-0.raw", images_ / "vm-102-disk-0.qcow2");
  }

  conf101 =
      "boot: order=scsi0\ncores: 2\nmemory: 2048\nname: web\nide2: local:iso/debian.iso,media=cdrom\n"
      "scsi0: local-lvm:vm-101-disk-0,iothread=1,size=3M\nscsi1: local:101/vm-101-disk-1.qcow2,size=3M\n"
      "vmgenid: 0b5e1c2a\n";
  // The [snap1] section names a virtio2 volume that has no image, no entry in the pvesm script and
  // no place in the API's configuration of 102, so it must not be taken for a current disk.
  conf102 =
      "cores: 1\nname: files\nvirtio0: local:102/vm-102-disk-0.qcow2,size=3M\nvirtio1: nas:vm-102-disk-1,size=3M\n"
      "\n[snap1]\nvirtio2: local:102/vm-102-disk-2.qcow2\n";
  testsupport::WriteFile(root_ / "etc/pve/qemu-server/101.conf", conf101);
  testsupport::WriteFile(root_ / "etc/pve/qemu-server/102.conf", conf102);

  const std::string pvesm = (root_ / "usr/sbin/pvesm").string();
  // The volume names must match the configurations above letter by letter. Any other volume goes
  // to the last case, where ${2%%:*} cuts from the first colon: nas:vm-102-disk-1 prints "storage
  // 'nas' does not exist" and exits with 255.
  testsupport::WriteFile(pvesm, "#!/bin/sh\n"
                                "# fake storage tool: pvesm path <volume>\n"
                                "[ \"$1\" = path ] || { echo \"usage: pvesm path <volume>\" >&2; exit 2; }\n"
                                "case \"$2\" in\n"
                                "  local-lvm:vm-101-disk-0) echo \"" + (images_ / "vm-101-disk-0.raw").string() + "\" ;;\n"
                                "  local:101/vm-101-disk-1.qcow2) echo \"" + (images_ / "vm-101-disk-1.qcow2").string() + "\" ;;\n"
                                "  local:102/vm-102-disk-0.qcow2) echo \"" + (images_ / "vm-102-disk-0.qcow2").string() + "\" ;;\n"
                                "  *) echo \"storage '${2%%:*}' does not exist\" >&2; exit 255 ;;\n"
                                "esac\n");
  ::chmod(pvesm.c_str(), 0755);

  // FakePve expects the token as id=secret, the form that follows "PVEAPIToken=" in the header.
  // Its certificate files go to tmp_, beside root_ and not inside it.
  api_ = std::make_unique<FakePve>(tmp_.path(), std::string(kNodeTokenId) + "=" + kNodeSecret);
  // The API's view is kept by hand next to conf101 and is not equal to it: vmgenid is absent, and
  // unknownkey42 holds an object where the disks hold strings.
  nlohmann::json c101 = {{"name", "web"}, {"cores", 2}, {"ide2", "local:iso/debian.iso,media=cdrom"},
                         {"scsi0", "local-lvm:vm-101-disk-0,iothread=1,size=3M"},
                         {"scsi1", "local:101/vm-101-disk-1.qcow2,size=3M"}, {"unknownkey42", {{"nested", true}}}};
  nlohmann::json c102 = {{"name", "files"}, {"virtio0", "local:102/vm-102-disk-0.qcow2,size=3M"},
                         {"virtio1", "nas:vm-102-disk-1,size=3M"}};
  nlohmann::json c201 = {{"name", "remote"}, {"scsi0", "local-lvm:vm-201-disk-0,size=3M"}};
  api_->AddVm("pve1", {101, "web", c101});
  api_->AddVm("pve1", {102, "files", c102});
  api_->AddVm("pve2", {201, "remote", c201});
}

FakeNode::~FakeNode() { StopRunningVm(); }

bool FakeNode::Ready(std::string* why) const {
  if (qemu_bin_.empty() || qemu_nbd_.empty()) {
    *why = "QEMU is not installed (scripts/install-deps.sh installs qemu-system-x86 and qemu-utils)";
    return false;
  }
  return true;
}

bool FakeNode::StartRunningVm() {
  const std::string qmp = (root_ / "var/run/qemu-server/101.qmp").string();
  // To restart, call StopRunningVm() first: this assignment starts the new process before the old
  // Proc is destroyed, so two would overlap on one socket path. The node names are the ones
  // Image() takes after "101/".
  qemu_ = std::make_unique<Proc>(QemuArgs(qemu_bin_, qmp,
                                          {{"drive-scsi0", (images_ / "vm-101-disk-0.raw").string(), "raw"},
                                           {"drive-scsi1", (images_ / "vm-101-disk-1.qcow2").string(), "qcow2"}}));
  if (!WaitForPath(qmp)) return false;
  // Ready once the monitor answers.
  for (int i = 0; i < 200; ++i) {
    if (auto c = modules::vm::qmp::Client::Connect(qmp)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Works with no machine started too. SIGKILL gives QEMU no chance to delete its socket, and a
// stale one would make the next WaitForPath() succeed at once; the error_code form keeps a failed
// removal from throwing in the destructor.
void FakeNode::StopRunningVm() {
  if (qemu_) qemu_->Stop();
  qemu_.reset();
  std::error_code ec;
  fs::remove(root_ / "var/run/qemu-server/101.qmp", ec);
}

std::string FakeNode::Image(const std::string& disk) const {
  if (disk == "101/drive-scsi0") return scsi0_;
  if (disk == "101/drive-scsi1") return scsi1_;
  if (disk == "102/drive-virtio0") return virtio0_;
  return "";
}

void FakeNode::PatchRaw101(std::uint64_t offset, const std::string& bytes) {
  // Opening with in and out together keeps the existing content; out alone would truncate the
  // image.
  std::fstream f(images_ / "vm-101-disk-0.raw", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // Keeps Image() in step with the file. offset must not exceed the image size, or replace()
  // throws after the file has been written. A patch that crosses the end lengthens both: 4 bytes
  // at 3145726 of a 3145728-byte image add 2.
  scsi0_.replace(offset, bytes.size(), bytes);
}

}  // namespace vmtest
