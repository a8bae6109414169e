/*
 * Builds the node's paths and the export id from a machine id and disk name, each path prefixed by
 * Root, which an unset environment leaves empty.
 */
#include "modules/vm/host.h"

#include <cstdlib>

#include <fmt/format.h>

#include "modules/vm/qmp.h"

namespace modules::vm {

std::string ProxmoxHost::ConfPath(std::int64_t vmid) const {
  return fmt::format("{}/etc/pve/qemu-server/{}.conf", Root, vmid);
}
std::string ProxmoxHost::QmpSocket(std::int64_t vmid) const {
  return qmp::SocketPath(Root, static_cast<int>(vmid));
}
std::string ProxmoxHost::HotSocket(std::int64_t vmid) const { return fmt::format("{}/tmp/vm-{}-nbd.sock", Root, vmid); }
std::string ProxmoxHost::ColdSocket(std::int64_t vmid, const std::string& disk) const {
  return fmt::format("{}/tmp/vm-{}-{}-nbd.sock", Root, vmid, disk);
}
std::string ProxmoxHost::Pvesm() const { return Root + "/usr/sbin/pvesm"; }

ProxmoxHost ProxmoxHost::FromEnvironment() {
  ProxmoxHost h;
  if (const char* r = std::getenv("VEXO_PROXMOX_ROOT"); r && *r) {
    // Trailing slashes are dropped because each path pattern brings its own leading one:
    // "/srv/node//" becomes "/srv/node", and "/" alone ends up empty, the same as unset.
    h.Root = r;
    while (h.Root.size() > 1 && h.Root.back() == '/') h.Root.pop_back();
    if (h.Root == "/") h.Root.clear();
  }
  if (const char* a = std::getenv("VEXO_PROXMOX_API"); a && *a) h.ApiBaseUrl = a;
  return h;
}

std::string ExportID(std::int64_t vmid, const std::string& disk) { return fmt::format("vexo-export-{}-{}", vmid, disk); }

}  // namespace modules::vm
