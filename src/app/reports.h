// The catalog report commands: showbackups, showfiles, showversions. Each reads the
// configuration, opens the job's catalog read-only, prints its report and closes the catalog.
#pragma once

#include <string>
#include <vector>

#include "app/vapp.h"

namespace app {

// The job's backups, newest first, through the log at info level.
void RunShowBackups(VApp& app, const std::string& job_key);
// The entries under args[0] when exactly one argument is given, else under "/", on stdout.
void RunShowFiles(VApp& app, const std::string& job_key, const std::vector<std::string>& args);
// The versions of the entry at args[0], through the log at info level.
void RunShowVersions(VApp& app, const std::string& job_key, const std::vector<std::string>& args);

}  // namespace app
