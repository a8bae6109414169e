// Server-pushed configuration changes: fetched at the start of a backup run, applied to the job
// (and to the users of the local interface), saved, and followed by a rewrite of the job's cron
// entry when its schedule changed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client.h"
#include "config/config.h"

namespace app {

// Applies the updates in order to job, and the "users" updates to security when it is given.
// True when at least one update changed the schedule.
bool applyUpdatesToJobCfg(const std::vector<protocol::Update>& updates, config::JobConfig& job,
                          config::ConfigGlobalSecurity* security);

// Applies the updates to the job of cfg (with the global users) and to the same job of temp_cfg
// (without them, so user changes are not made twice). An unknown key gets an empty job. The
// answer is the schedule flag of cfg's job.
bool applyVUpdates(config::Config& cfg, config::Config& temp_cfg, const std::vector<protocol::Update>& updates,
                   const std::string& job_key);

// The whole step of a backup run: fetch (any error leaves everything as it is), apply, save cfg
// to config_path (empty: the configuration file), and when the schedule changed start
// "schedulebackups --job <job_key>" in the background. Script changes from a server that
// protocol::ScriptChangesAllowed rejects are dropped with an error log.
void retrieveAndApplyVUpdates(protocol::Client& client, config::Config& cfg, config::Config& temp_cfg,
                              const std::string& job_key, const std::string& config_path = "");

// Starts the running executable with args, without waiting. Tests replace it; null restores the
// default.
using ChildLauncher = std::function<void(const std::vector<std::string>& args)>;
void SetCronRewriteLauncher(ChildLauncher launcher);

}  // namespace app
