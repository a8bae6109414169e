// Builds the process's module list from the names of the application defaults.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/vlog.h"
#include "modules/contract.h"

namespace modules {

using ModuleList = std::vector<std::shared_ptr<BackupModule>>;

// Known names build their module; the list is stably sorted by priority. At the first unknown
// name the modules built so far are returned unsorted with "Unknown type for module <name>".
std::pair<ModuleList, std::optional<util::Error>> ModuleFactory(const std::vector<std::string>& names,
                                                                std::shared_ptr<api::VLoggerCnx> vlogger);

}  // namespace modules
