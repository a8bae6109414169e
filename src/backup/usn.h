// Change-journal runs: the plan that replaces the full walk, the per-job cursor file, and the two
// procedures that handle the journal's changed and deleted paths. No journal is read on this
// platform, so every run gets the empty plan; the procedures are kept whole for a platform that has
// one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/client.h"
#include "backup/pipeline.h"
#include "backup/run_context.h"
#include "catalog/localdb.h"
#include "config/config.h"
#include "engine/stats.h"

namespace backup {

struct usnVolumeState {
  std::uint64_t JournalID = 0;  // journalId
  std::int64_t NextUsn = 0;     // nextUsn
  std::string CapturedAt;       // capturedAt, RFC 3339
};

struct usnStateFile {
  std::map<std::string, usnVolumeState> Volumes;  // volumes
  std::string LastFullScan;                       // lastFullScan, RFC 3339
  std::string ConfigHash;                         // configHash
};

struct usnStateStore {
  std::string Path;
  usnStateFile State;
  util::Status save() const;
};

struct usnIncrementalPlan {
  bool Incremental = false;
  std::vector<std::string> ChangedPaths;
  std::vector<std::string> DeletedPaths;
  std::map<std::string, usnVolumeState> VolumeCursors;
  std::string JobKey;
  std::string FilterHash;
  // Journal path → (backup path, accepted).
  std::function<std::pair<std::string, bool>(const std::string&)> PathMapper;
};

// data folder / job key + ".usn.json"
std::string usnStatePath(const std::string& job_key);
// Always a usable store; the error says why it is (partly) empty.
std::pair<usnStateStore, std::optional<util::Error>> loadUsnStateStore(const std::string& path);
// SHA-256 over the job's selection lists, order-independent within each list.
std::string configFilterHash(const config::JobConfig& job);

std::int64_t runIncrementalScan(const RunContext& ctx, catalog::LocalDb* db, engine::Stats& stats,
                                VFileChan& meta, const usnIncrementalPlan& plan,
                                const config::JobConfig& job);
std::int64_t applyIncrementalDeletions(const RunContext& ctx, catalog::LocalDb* db, engine::Stats& stats,
                                       const std::string& bid, protocol::ClientInterface& client,
                                       const usnIncrementalPlan& plan, const config::JobConfig& job);
void persistUsnCursors(const RunContext& ctx, bool incremental, const usnIncrementalPlan& plan);

}  // namespace backup
