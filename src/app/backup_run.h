// The backup command's glue: builds a run's narrow context from the application object (its
// configuration copies, modules, remote log channel and defaults) and runs it.
#pragma once

#include <string>

#include "app/vapp.h"
#include "backup/backup.h"
#include "backup/run_context.h"

namespace app {

// The run's context: the defaults' pipeline sizes, the remote log channel and the module hooks
// bound to the application object. Preparation (StartBackup hook) is prepareBackup.
backup::RunContext NewBackupContext(VApp& application, const std::string& job_key,
                                    const backup::RunOptions& opts = {});

// Re-reads the configuration into both copies, applies the server's pending updates, runs the
// modules' start hooks (and a first calculation), rebuilds the client when the server changed
// the bandwidth limits, sets the I/O priority and points the remote log channel at the job.
util::Result<backup::Prepared> prepareBackup(VApp& application, const std::string& job_key,
                                             const backup::RunOptions& opts);

util::Status RunBackup(VApp& application, const std::string& job_key, const backup::EndAction& end_action,
                       const backup::RunOptions& opts = {});

}  // namespace app
