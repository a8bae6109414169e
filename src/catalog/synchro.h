// Catalog synchronisation: replaces a job's local catalog with the server's current one.
#pragma once

#include <string>

#include "protocol/client.h"
#include "config/config.h"
#include "util/clock.h"
#include "util/error.h"

namespace catalog {

// Downloads the job's catalog ("/dbm", gzip) through client into a temporary file of data_path and
// puts it in place of "<data_path>/<job key>.db" only once the whole body has been written; on any
// failure the previous catalog stays untouched and the temporary file is removed. Reports through
// the job's progress file.
util::Status RunSynchro(const std::string& data_path, const std::string& job_key,
                        protocol::ClientInterface& client);

// The synchro command's and the registration's way in: reads the configuration, checks that the
// job is registered and complete, builds its client and runs RunSynchro. Every failure, an
// unreadable configuration included, is returned. opts reaches the API client.
util::Status RunSynchroForJob(const std::string& job_key, const protocol::ClientOptions& opts = {});

// True when the job's catalog in data_path was downloaded less than
// skip_start_synchro_if_synced_within_seconds ago (by clock); false when the setting is 0 or less
// or the catalog is missing.
bool ShouldSkipStartSynchro(const std::string& data_path, const config::JobConfig& job, util::Clock& clock);

}  // namespace catalog
