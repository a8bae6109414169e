// The backup module contract: hooks into every backup run, browsing and restore.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/vfile.h"
#include "util/error.h"
#include "util/io.h"

namespace modules {

// Lower runs first. 0: the configuration is re-read after the module's StartBackup.
using Priority = std::int8_t;

using ScanCallback = std::function<void(engine::VFile)>;

class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual util::Result<std::vector<engine::VFile>> ReadDir(const std::string& path) = 0;
  virtual util::Status Scan(const std::string& path, const ScanCallback& cb) = 0;
};

class TreenodeProvider {
 public:
  virtual ~TreenodeProvider() = default;
  virtual util::Result<std::optional<engine::BackupNodeInfo>> GetNodeByPath(const std::string& path) = 0;
  virtual util::Result<std::vector<engine::BackupNodeInfo>> GetNodesInPath(const std::string& path) = 0;
};

struct ExtractAnswer {
  std::optional<std::string> name;  // relative name under which the entry is restored
  bool flag = false;
};

class BackupModule {
 public:
  virtual ~BackupModule() = default;
  virtual util::Status AfterUpdateConfig(config::JobConfig& job) = 0;
  virtual util::Status EndBackup() = 0;
  virtual ExtractAnswer ExtractRestore(const std::string& path, util::Reader* tar) = 0;
  virtual util::Status FileDecorate(engine::VFile& file) = 0;
  virtual util::Result<std::shared_ptr<Iterator>> GetIterator(config::JobConfig& job) = 0;
  virtual std::string GetName() const = 0;
  virtual Priority GetPriority() const = 0;
  virtual std::shared_ptr<TreenodeProvider> GetTreenodeProvider(config::JobConfig& job) = 0;
  virtual util::Status StartBackup(config::JobConfig& job) = 0;
  virtual util::Status StartGui(config::JobConfig& job) = 0;
  virtual bool SupportScheme(const std::string& path) = 0;
};

// A module whose start hook leaves something on the machine that must not outlive a run failing
// after that hook (an LVM snapshot). Such a run calls this instead of EndBackup, whose other work
// (after-backup script, shutdown) belongs to runs that reach their end.
class RunResources {
 public:
  virtual ~RunResources() = default;
  virtual void ReleaseAfterFailedRun() = 0;
};

// A module that does nothing in every hook; real modules override what they use.
class NoopModule : public BackupModule {
 public:
  util::Status AfterUpdateConfig(config::JobConfig&) override { return {}; }
  util::Status EndBackup() override { return {}; }
  ExtractAnswer ExtractRestore(const std::string&, util::Reader*) override { return {}; }
  util::Status FileDecorate(engine::VFile&) override { return {}; }
  util::Result<std::shared_ptr<Iterator>> GetIterator(config::JobConfig&) override {
    return std::shared_ptr<Iterator>();
  }
  std::shared_ptr<TreenodeProvider> GetTreenodeProvider(config::JobConfig&) override { return nullptr; }
  util::Status StartBackup(config::JobConfig&) override { return {}; }
  util::Status StartGui(config::JobConfig&) override { return {}; }
  bool SupportScheme(const std::string&) override { return false; }
};

}  // namespace modules
