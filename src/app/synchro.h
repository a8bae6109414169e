// Catalog synchronisation: replaces a job's local catalog with the server's current one.
#pragma once

#include <string>

#include "protocol/client.h"
#include "app/vapp.h"
#include "config/config.h"
#include "util/error.h"

namespace app {

// Downloads the job's catalog ("/dbm", gzip) into a temporary file of the data folder and puts it
// in place of the catalog only once the whole body has been written; on any failure the previous
// catalog stays untouched and the temporary file is removed. Reports through the job's progress
// file. An unreadable configuration or an unregistered job ends the process (fatal).
// opts reaches the API client (tests pass a manual clock for the retry waits).
util::Status RunSynchro(VApp& application, const std::string& job_key, const protocol::ClientOptions& opts = {});

// True when the job's catalog was downloaded less than skip_start_synchro_if_synced_within_seconds
// ago; false when the setting is 0 or less or the catalog is missing.
bool ShouldSkipStartSynchro(const config::JobConfig& job);

}  // namespace app
