// Machine registration: registers the machine under a contract, (re)creates the job as a
// registered job with default settings, saves the configuration and downloads the job's catalog.
#pragma once

#include <string>

#include "app/vapp.h"
#include "protocol/client.h"
#include "util/error.h"

namespace app {

// server_url is already normalised (config::GetFullServerUrl). The job under job_key is replaced
// whole; nothing is saved when the registration fails. The job stays registered in the file when
// only the catalog download fails. opts reaches the API clients (tests pass a manual clock).
util::Status RunInstall(VApp& application, const std::string& server_url, const std::string& contract_key,
                        const std::string& machine_name, const std::string& job_key,
                        const protocol::ClientOptions& opts = {});

}  // namespace app
