// The reader of a Proxmox VE node: machines listed through the API, each machine as "vm.conf" plus
// one raw image per disk; a running machine's disk read through its own QEMU's NBD server (hot
// path, export added over QMP), a stopped machine's through a qemu-nbd process (cold path). Every
// export is read-only and removed when its stream is closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "modules/vm/host.h"
#include "modules/vm/nbd.h"
#include "modules/vm/pveapi.h"
#include "modules/vm/readahead.h"
#include "modules/vm/vm_reader.h"

namespace modules::vm {

class VmInfoReaderProxmox final : public VmInfoReader {
 public:
  VmInfoReaderProxmox(const config::Hypervisor& hv, ProxmoxHost host);

  util::Status Close() override { return {}; }
  util::Result<std::shared_ptr<VmFileStream>> GetVmFileReader(const std::string& full_path) override;
  util::Result<std::vector<VmInfo>> ListVm(const std::string& path) override;
  util::Result<std::vector<VmInfo>> ListVmFiles(const std::string& path) override;

  const ProxmoxHost& host() const { return host_; }

 private:
  util::Status ensureNodeKnown(std::int64_t vmid);

  std::shared_ptr<pveapi::ProxmoxClient> client_;
  ProxmoxHost host_;
  std::mutex mu_;  // guards nodeByVmid_
  std::map<std::int64_t, std::string> nodeByVmid_;
};

// The stream of one disk: the NBD connection plus what must be undone at its close.
class nbdReadCloser final : public VmFileStream {
 public:
  nbdReadCloser(std::unique_ptr<nbd::Conn> conn, std::int64_t vmid, std::string export_id, pid_t nbd_cmd,
                ProxmoxHost host);
  ~nbdReadCloser() override;
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::optional<std::int64_t> Remaining() const override {
    return conn_->Size() - static_cast<std::int64_t>(conn_->Offset());
  }
  // Closes the connection, then stops qemu-nbd or removes the QEMU export; errors are gathered.
  util::Status Close() override;
  void setColdSocket(std::string socket) { coldSocket_ = std::move(socket); }
  // Cold path: keeps the page cache of the disk's host file ahead of the stream until Close.
  void setReadAhead(std::unique_ptr<ReadAhead> ra) { readAhead_ = std::move(ra); }
  // False when the process was already ending: nothing would undo the export at its exit.
  bool registered() const { return cleanupId_ != 0; }

 private:
  std::unique_ptr<nbd::Conn> conn_;
  std::int64_t vmid_;
  std::string exportID_;
  pid_t nbdCmd_;  // -1 on the hot path
  std::string coldSocket_;
  std::unique_ptr<ReadAhead> readAhead_;
  ProxmoxHost host_;
  std::uint64_t cleanupId_ = 0;
  bool closed_ = false;
};

// Parts of the reader, exposed for tests.
util::Result<std::pair<std::int64_t, std::string>> parseVmFilePath(const std::string& full_path);
util::Result<std::string> parsePveConfDisk(const std::string& conf_path, std::int64_t vmid,
                                           const std::string& key);
util::Result<std::string> getHostDiskPath(const ProxmoxHost& host, const std::string& volume_id);
util::Status waitForSocket(const std::string& path);
util::Status startHotNbd(const ProxmoxHost& host, std::int64_t vmid, const std::string& disk,
                         const std::string& export_id, const std::string& socket);
util::Status stopHotNbd(const ProxmoxHost& host, std::int64_t vmid, const std::string& export_id);
// The cold path's qemu-nbd and the host path it serves.
struct ColdExport {
  pid_t pid = -1;
  std::string hostPath;
};
util::Result<ColdExport> startColdNbd(const ProxmoxHost& host, std::int64_t vmid, const std::string& disk,
                                      const std::string& export_id, const std::string& socket);
// The environment entry qemu-nbd is started with: this process's GLIBC_TUNABLES (`inherited`,
// possibly empty) followed by the allocator thresholds that keep qemu-nbd's request buffers.
std::string QemuNbdEnvironment(std::string_view inherited);
// Exports this process has added to a machine's QEMU and not yet removed.
int HotExportCount(std::int64_t vmid);

}  // namespace modules::vm
