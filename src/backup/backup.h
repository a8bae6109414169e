// One backup of one job: lock, refreshed configuration and server updates, module start hooks,
// session, catalog sync, the walk compared against the catalog, the three sender pipelines,
// deletions, statistics, session close, final sync and the new totals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/interval_worker.h"
#include "backup/pipeline.h"
#include "backup/run_context.h"
#include "catalog/localdb.h"
#include "config/config.h"
#include "engine/progress.h"
#include "engine/stats.h"
#include "protocol/client.h"
#include "util/error.h"

namespace backup {

inline constexpr char kActionSendMeta[] = "send.meta";
inline constexpr char kActionSendBigfile[] = "send.bigfile";

// Called once after a successful run.
using EndAction = std::function<void()>;

struct RunOptions {
  protocol::ClientOptions Client;                    // retry waits of the run's client
  std::chrono::milliseconds ProgressInterval{5000};  // rounds of the progress worker
  std::size_t CheckBatchSize = 2000;                 // scanned entries per catalog transaction
};

// The whole run: lock, preparation (ctx.Hooks.StartBackup), session, walk, senders, deletions,
// statistics, close, final synchronisation, totals. ctx's session members are filled here.
util::Status RunBackup(RunContext& ctx, const EndAction& end_action, const RunOptions& opts = {});

// ctx.Job, ctx.Client, ctx.Bid and ctx.Stats are set.
util::Status runBackupLoop(RunContext& ctx, engine::ProgressInfo& progress, const RunOptions& opts);

// db may be null (no catalog entry is then found).
void handleScannedFile(const RunContext& ctx, catalog::LocalDb* db, engine::Stats& stats, VFileChan& meta,
                       bool full_scan, const engine::VFile& entry);

// "send.meta", "send.bigfile" or "" (unchanged, or a type that cannot be sent).
std::string CheckAction(const RunContext& ctx, const std::optional<catalog::DbFile>& db_file,
                        const engine::VFile& entry);

util::Status finalizeBackup(RunContext& ctx, engine::ProgressInfo& progress, IntervalWorker& worker,
                            const EndAction& end_action);

util::Status updateBackup(const RunContext& ctx, engine::ProgressInfo& progress);

// Sends the fids of deleted entries in batches of one waiting id plus at most 100 more.
void sendDeletions(const RunContext& ctx, util::Chan<std::string>& fids);

}  // namespace backup
