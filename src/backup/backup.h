// One backup of one job: lock, refreshed configuration and server updates, module start hooks,
// session, catalog sync, the walk compared against the catalog, the three sender pipelines,
// deletions, statistics, session close, final sync and the new totals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/client.h"
#include "app/vapp.h"
#include "catalog/localdb.h"
#include "config/config.h"
#include "backup/interval_worker.h"
#include "backup/pipeline.h"
#include "engine/progress.h"
#include "engine/stats.h"
#include "util/error.h"

namespace backup {

inline constexpr char kActionSendMeta[] = "send.meta";
inline constexpr char kActionSendBigfile[] = "send.bigfile";

// Called once after a successful run.
using EndAction = std::function<void()>;

struct RunOptions {
  protocol::ClientOptions Client;                         // retry waits of the run's client
  std::chrono::milliseconds ProgressInterval{5000};  // rounds of the progress worker
  std::size_t CheckBatchSize = 2000;                 // scanned entries per catalog transaction
};

util::Status RunBackup(app::VApp& application, const std::string& job_key, const EndAction& end_action,
                       const RunOptions& opts = {});

struct Prepared {
  std::shared_ptr<protocol::Client> client;
  config::JobConfig job;
  std::optional<util::Error> module_error;
};
util::Result<Prepared> prepareBackup(app::VApp& application, const std::string& job_key,
                                     const RunOptions& opts);

util::Status runBackupLoop(app::VApp& application, const std::string& job_key, const std::string& bid,
                           const config::JobConfig& job, protocol::Client& client, engine::ProgressInfo& progress,
                           engine::Stats& stats, const RunOptions& opts);

// db may be null (no catalog entry is then found).
void handleScannedFile(app::VApp& application, catalog::LocalDb* db, engine::Stats& stats, VFileChan& meta,
                       bool full_scan, const engine::VFile& entry);

// "send.meta", "send.bigfile" or "" (unchanged, or a type that cannot be sent).
std::string CheckAction(app::VApp& application, const std::optional<catalog::DbFile>& db_file,
                        const engine::VFile& entry);

util::Status finalizeBackup(app::VApp& application, const std::string& job_key, const std::string& bid,
                            protocol::Client& client, engine::Stats& stats, engine::ProgressInfo& progress,
                            IntervalWorker& worker, const EndAction& end_action, const RunOptions& opts);

util::Status updateBackup(app::VApp& application, engine::ProgressInfo& progress,
                          protocol::ClientInterface& client, const config::JobConfig& job, const std::string& bid);

// Sends the fids of deleted entries in batches of one waiting id plus at most 100 more.
void sendDeletions(app::VApp& application, util::Chan<std::string>& fids, protocol::ClientInterface& client,
                   const std::string& bid);

}  // namespace backup
