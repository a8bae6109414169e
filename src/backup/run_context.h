// What one backup run and its senders work with, handed down by the application: the job, the
// pipeline sizes, a clock, the remote log channel, the module hooks and, once the session is
// open, the client, the backup id and the statistics. Nothing here reaches the application itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/vlog.h"
#include "config/app_config.h"
#include "config/config.h"
#include "engine/os_file_iterator.h"
#include "engine/stats.h"
#include "engine/vfile.h"
#include "protocol/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace backup {

// The job as the run uses it, with what the application prepared around it.
struct Prepared {
  std::shared_ptr<protocol::Client> client;
  config::Config cfg;  // the configuration read at the start (for Start)
  config::JobConfig job;
  std::optional<util::Error> module_error;  // from the modules' start hooks
};

// The module fan-out and preparation, as the application provides them.
struct ModuleHooks {
  // Refreshes the configuration, applies the server's pending updates, runs the modules' start
  // hooks (and a first calculation) and points the remote log channel at the job.
  std::function<util::Result<Prepared>(const std::string& job_key)> StartBackup;
  // Walks every include of the job; on_error hears of every entry or folder that could not be read.
  std::function<void(const engine::ScanCallback& cb, const config::JobConfig& job,
                     const engine::ScanErrorFn& on_error)>
      ScanCb;
  // Lets the modules decorate one entry; the last error, if any.
  std::function<std::optional<util::Error>(engine::VFile& file)> FileDecorate;
  std::function<void()> EndBackup;
  // A run that stops after StartBackup without reaching its end: releases what the modules left
  // on the machine for the run (snapshots), without EndBackup's end-of-run work. May be empty.
  std::function<void()> AbortBackup;
};

struct RunContext {
  std::string JobKey;
  config::JobConfig Job;
  // The configuration's other job keys: their catalogs are never taken for this job's stale copies.
  std::vector<std::string> OtherJobKeys;
  config::PipelineSizes Sizes;
  util::Clock* Clock = &util::Clock::Real();
  // The remote log channel; one without a server only logs locally.
  std::shared_ptr<api::VLoggerCnx> Events = std::make_shared<api::VLoggerCnx>();
  ModuleHooks Hooks;

  // The session, once open.
  protocol::ClientInterface* Client = nullptr;
  std::string Bid;
  engine::Stats* Stats = nullptr;
};

}  // namespace backup
