// A fake Proxmox node under one folder (the VEXO_PROXMOX_ROOT of the agent): machine
// configurations, a fake "pvesm path", disk images of known content, a running QEMU machine with
// its QMP monitor, and the fake API (FakePve).
//
//   101 "web" on pve1, running: scsi0 raw, scsi1 qcow2, a CD-ROM
//   102 "files" on pve1, stopped: virtio0 qcow2, virtio1 on a storage pvesm does not know
//   201 "remote" on pve2: listed, but its files live on the other node
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"
#include "vm/fake_pve.h"
#include "vm/qemu_peer.h"

namespace vmtest {

inline constexpr const char* kNodeTokenId = "root@pam!vexo";
inline constexpr const char* kNodeSecret = "tok-5ecr3t-3f2a-41b7-9e0d-deadbeef0042";

class FakeNode {
 public:
  // disk_size: bytes of each disk image; scsi0_text_size, when given, makes 101's scsi0 that
  // many bytes of compressible text instead (for the incremental-backup ratio).
  explicit FakeNode(std::uint64_t disk_size = 3 << 20, std::uint64_t scsi0_text_size = 0);
  ~FakeNode();

  // False (with the reason) when QEMU is not installed.
  bool Ready(std::string* why) const;
  // Starts machine 101's QEMU and waits for its monitor.
  bool StartRunningVm();
  void StopRunningVm();

  const std::filesystem::path& root() const { return root_; }
  FakePve& api() { return *api_; }
  std::string Image(const std::string& disk) const;  // raw bytes each disk holds
  std::filesystem::path ImagePath(const std::string& name) const { return images_ / name; }
  // Overwrites bytes of the raw image behind 101's scsi0.
  void PatchRaw101(std::uint64_t offset, const std::string& bytes);
  std::string conf101, conf102;

 private:
  testsupport::TempDir tmp_;
  std::filesystem::path root_, images_;
  std::unique_ptr<FakePve> api_;
  std::unique_ptr<Proc> qemu_;
  std::string qemu_bin_, qemu_nbd_;
  std::uint64_t size_;
  std::string scsi0_, scsi1_, virtio0_;
};

}  // namespace vmtest
