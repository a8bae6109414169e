/*
 * Maps configured names to new module instances and puts them in the order their hooks are to run.
 * Each call builds fresh objects, so what a module remembers from one hook to the next belongs to
 * the list returned here. The vlogger is handed to VmModule alone, which two names lead to.
 */
#include "modules/factory.h"

#include <algorithm>

#include "modules/baremetal/module.h"
#include "modules/lvm_snapshot.h"
#include "modules/simple_modules.h"
#include "modules/vm/vm_module.h"

namespace modules {

std::pair<ModuleList, std::optional<util::Error>> ModuleFactory(const std::vector<std::string>& names,
                                                                std::shared_ptr<api::VLoggerCnx> vlogger) {
  ModuleList list;
  for (const auto& name : names) {
    std::shared_ptr<BackupModule> m;
    if (name == "scriptModule") {
      m = std::make_shared<ScriptModule>();
    } else if (name == "vssModule") {
      m = std::make_shared<VssModule>();
    } else if (name == "shutdownModule") {
      m = std::make_shared<ShutdownModule>();
    } else if (name == "multidayModule") {
      m = std::make_shared<MultidayModule>();
    } else if (name == "mountedDiskModule") {
      m = std::make_shared<MountedDiskModule>();
    } else if (name == "vmModule" || name == "proxmoxModule") {
      m = std::make_shared<vm::VmModule>(vlogger);
    } else if (name == "lvmSnapshotModule") {
      m = std::make_shared<LvmSnapshotModule>();
    } else if (name == "baremetalModule") {
      m = std::make_shared<baremetal::BaremetalModule>();
    }
    if (!m) return {list, util::Error("Unknown type for module " + name)};
    list.push_back(m);
  }
  // "shutdownModule", "lvmSnapshotModule", "scriptModule" come out as script (0), LVM (1),
  // shutdown (2); modules of equal priority keep the order of their names.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->GetPriority() < b->GetPriority(); });
  return {list, std::nullopt};
}

}  // namespace modules
