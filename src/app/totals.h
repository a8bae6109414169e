// The job's expected totals, recorded after a calculation or a backup.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace app {

// Reads the configuration file afresh and saves it with only the job's Params.Total and
// Params.TotalSize changed, so edits made by other processes meanwhile are kept. An unreadable
// file records nothing (its error is returned); a save failure is returned as
// "Error while saving config : <error>".
util::Status RecordJobTotals(const std::string& job_key, std::int64_t files, std::int64_t bytes);

}  // namespace app
