// Where the Proxmox node keeps what the disk reader uses: machine configurations, QMP sockets,
// NBD sockets, the storage tool and the API. On a node every path is the fixed one; tests and the
// demo build a fake node under a folder of their own (VEXO_PROXMOX_ROOT) and serve the API on a
// port of their own (VEXO_PROXMOX_API), so that parallel runs never meet.
#pragma once

#include <cstdint>
#include <string>

namespace modules::vm {

struct ProxmoxHost {
  std::string Root;  // prefix of every host path; empty on a real node
  std::string ApiBaseUrl = "https://127.0.0.1:8006";
  std::string QemuNbd = "qemu-nbd";  // searched in PATH

  std::string ConfPath(std::int64_t vmid) const;                          // /etc/pve/qemu-server/%d.conf
  std::string QmpSocket(std::int64_t vmid) const;                         // /var/run/qemu-server/%d.qmp
  std::string HotSocket(std::int64_t vmid) const;                         // /tmp/vm-%d-nbd.sock
  std::string ColdSocket(std::int64_t vmid, const std::string& disk) const;  // /tmp/vm-%d-%s-nbd.sock
  std::string Pvesm() const;                                              // /usr/sbin/pvesm

  // The node this process runs on, with the two test overrides applied.
  static ProxmoxHost FromEnvironment();
};

// "vexo-export-%d-%s": the export id, also the NBD export name.
std::string ExportID(std::int64_t vmid, const std::string& disk);

}  // namespace modules::vm
