// The virtual-machine backup module: the machines of the job's first hypervisor as directories,
// each machine's configuration and disks as files, read through the hypervisor's reader when the
// backup reaches them; browsing nodes for them; and the restore-time name of their entries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/vlog.h"
#include "modules/contract.h"
#include "modules/vm/host.h"
#include "modules/vm/vm_reader.h"

namespace modules::vm {

// The reader for a hypervisor's type: Proxmox, the demonstration reader, the two unsupported
// ones, or none (logged as "Unsupported vm type: %s").
std::unique_ptr<VmInfoReader> NewVmInfoReader(const config::Hypervisor& hv, const ProxmoxHost& host);

class VmIterator final : public Iterator {
 public:
  VmIterator(config::Hypervisor hv, std::unique_ptr<VmInfoReader> reader,
             std::shared_ptr<api::VLoggerCnx> events = nullptr);
  util::Result<std::vector<engine::VFile>> ReadDir(const std::string& path) override;
  util::Status Scan(const std::string& path, const ScanCallback& cb) override;
  util::Status Close();

  VmInfoReader* reader() const { return vmInfoReader_.get(); }
  const config::Hypervisor& hypervisor() const { return hypervisorConfig_; }
  std::string String() const;

 private:
  util::Result<std::vector<engine::VFile>> listMachines(const std::string& hv_path);
  util::Result<std::vector<engine::VFile>> listFiles(const std::string& vm_path);
  engine::VFile rootEntry() const;
  std::string scheme() const;

  config::Hypervisor hypervisorConfig_;
  std::unique_ptr<VmInfoReader> vmInfoReader_;
  std::shared_ptr<api::VLoggerCnx> events_;
};

std::unique_ptr<VmIterator> NewVmIterator(const config::Hypervisor& hv, const ProxmoxHost& host,
                                          std::shared_ptr<api::VLoggerCnx> events = nullptr);

class VmModule final : public BackupModule {
 public:
  explicit VmModule(std::shared_ptr<api::VLoggerCnx> events = nullptr, ProxmoxHost host = ProxmoxHost::FromEnvironment())
      : events_(std::move(events)), host_(std::move(host)) {}

  util::Status AfterUpdateConfig(config::JobConfig&) override { return {}; }
  util::Status EndBackup() override;
  ExtractAnswer ExtractRestore(const std::string& path, util::Reader* tar) override;
  util::Status FileDecorate(engine::VFile& file) override;
  util::Result<std::shared_ptr<Iterator>> GetIterator(config::JobConfig& job) override;
  std::string GetName() const override { return "VmModule"; }
  Priority GetPriority() const override { return 2; }
  std::shared_ptr<TreenodeProvider> GetTreenodeProvider(config::JobConfig& job) override;
  util::Status StartBackup(config::JobConfig& job) override;
  util::Status StartGui(config::JobConfig&) override { return {}; }
  bool SupportScheme(const std::string& path) override;

  const std::optional<config::Hypervisor>& hypervisorConfig() const { return hypervisorConfig_; }

 private:
  std::shared_ptr<api::VLoggerCnx> events_;
  ProxmoxHost host_;
  std::optional<config::Hypervisor> hypervisorConfig_;
  std::unique_ptr<VmIterator> iterator_;  // made by the last FileDecorate
};

class VmProvider final : public TreenodeProvider {
 public:
  VmProvider(std::optional<config::JobConfig> job, VmModule* module) : jobConfig_(std::move(job)), vmModule_(module) {}
  util::Result<std::optional<engine::BackupNodeInfo>> GetNodeByPath(const std::string& path) override;
  util::Result<std::vector<engine::BackupNodeInfo>> GetNodesInPath(const std::string& path) override;

 private:
  std::optional<config::JobConfig> jobConfig_;
  VmModule* vmModule_;
};

// "contains", "included", "excluded", "selected" or empty: how a path stands in the job's selection.
std::string getVmNodeState(const std::string& path, const config::JobConfig& job);

// The demonstration reader (type "vmfake").
class VmInfoReaderFake final : public VmInfoReader {
 public:
  util::Status Close() override { return {}; }
  util::Result<std::shared_ptr<VmFileStream>> GetVmFileReader(const std::string& full_path) override;
  util::Result<std::vector<VmInfo>> ListVm(const std::string& path) override;
  util::Result<std::vector<VmInfo>> ListVmFiles(const std::string& path) override;
};

// Readers of types this build does not support: every operation fails with `message`.
class VmInfoReaderUnsupported final : public VmInfoReader {
 public:
  explicit VmInfoReaderUnsupported(std::string message) : message_(std::move(message)) {}
  util::Status Close() override { return util::Fail(message_); }
  util::Result<std::shared_ptr<VmFileStream>> GetVmFileReader(const std::string&) override {
    return util::Fail(message_);
  }
  util::Result<std::vector<VmInfo>> ListVm(const std::string&) override { return util::Fail(message_); }
  util::Result<std::vector<VmInfo>> ListVmFiles(const std::string&) override { return util::Fail(message_); }

 private:
  std::string message_;
};

}  // namespace modules::vm
