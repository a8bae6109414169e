// Before/after scripts, shutdown after backup, and the modules that do nothing on Linux.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "modules/contract.h"

namespace modules {

class ScriptModule final : public NoopModule {
 public:
  std::string BeforeBackupScriptPath;
  std::string AfterBackupScriptPath;

  util::Status StartBackup(config::JobConfig& job) override;
  util::Status EndBackup() override;
  std::string GetName() const override { return "ScriptModule"; }
  // 0 places the before script ahead of the snapshot module (1) and has the configuration re-read
  // once the script has run.
  Priority GetPriority() const override { return 0; }
};

class ShutdownModule final : public NoopModule {
 public:
  // False until StartBackup copies the job's setting, so an EndBackup without a preceding
  // StartBackup does not power the machine off.
  bool ShouldShutdown = false;
  // The command run when the flag is set; tests point it at something harmless.
  std::vector<std::string> ShutdownCommand{"shutdown", "-h", "now"};

  util::Status StartBackup(config::JobConfig& job) override;
  util::Status EndBackup() override;
  std::string GetName() const override { return "ShutdownModule"; }
  // Comes after the script module (0) and the LVM module (1); among modules that also have 2, the
  // order of the configured names decides.
  Priority GetPriority() const override { return 2; }
};

// Overrides no hook, so a run passes through it unchanged, yet ModuleFactory still accepts its
// name instead of failing on it.
class VssModule final : public NoopModule {
 public:
  std::string GetName() const override { return "VssModule"; }
  Priority GetPriority() const override { return 1; }

 private:
  std::string snapshotId;
};

class MultidayModule final : public NoopModule {
 public:
  std::string GetName() const override { return "MultidayModule"; }
  Priority GetPriority() const override { return 2; }
};

class MountedDiskModule final : public NoopModule {
 public:
  std::string GetName() const override { return "mountedDiskModule"; }
  Priority GetPriority() const override { return 2; }

 private:
  std::vector<std::map<std::string, config::Disk>> remoteDisks;
};

}  // namespace modules
