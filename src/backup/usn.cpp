/*
 * Turns a plan of changed and deleted paths into the work of a backup run and keeps the journal
 * cursors between runs. Changed paths are read from disk again, filtered and passed to
 * handleScannedFile; deleted paths are looked up in the catalog, taken off the statistics baseline
 * and reported to the server in batches. Both loops map the path first and then test it against
 * the job's includes. The cursors live in one JSON file per job, which is loaded, merged with the
 * plan's volumes and written back as a whole. Failures on a single path are logged and skipped, so
 * neither loop stops early.
 */
#include "backup/usn.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "config/paths.h"
#include "engine/os_file_iterator.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "protocol/names.h"
#include "util/strings.h"

namespace backup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Formats the current time in UTC, which is what makes the literal Z suffix true. The text takes
// 20 characters and a NUL, so the 32-byte buffer is enough.
std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Volume names become JSON keys through EncodeName and come back through DecodeName in fromJson,
// so the two functions must change together, as must the key strings they share.
ordered_json toJson(const usnStateFile& s) {
  ordered_json vols = ordered_json::object();
  for (const auto& [name, v] : s.Volumes)
    vols[protocol::EncodeName(name)] = {
        {"journalId", v.JournalID}, {"nextUsn", v.NextUsn}, {"capturedAt", v.CapturedAt}};
  return {{"volumes", vols}, {"lastFullScan", s.LastFullScan}, {"configHash", s.ConfigHash}};
}

// A missing key gives zero or an empty string. A key of the wrong type, or a volume entry that is
// not an object, makes the JSON library throw, which loadUsnStateStore catches.
usnStateFile fromJson(const nlohmann::json& j) {
  usnStateFile s;
  if (auto it = j.find("volumes"); it != j.end() && it->is_object()) {
    for (const auto& [name, v] : it->items()) {
      usnVolumeState st;
      st.JournalID = v.value("journalId", std::uint64_t{0});
      st.NextUsn = v.value("nextUsn", std::int64_t{0});
      st.CapturedAt = v.value("capturedAt", std::string());
      s.Volumes[protocol::DecodeName(name)] = st;
    }
  }
  s.LastFullScan = j.value("lastFullScan", std::string());
  s.ConfigHash = j.value("configHash", std::string());
  return s;
}

// An empty list of roots matches nothing, so a job without includes gets no path through either
// loop.
bool inAny(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return platform::IsPathInPath(path, r); });
}

}  // namespace

std::string usnStatePath(const std::string& job_key) {
  return (fs::path(config::GetDataPath()) / (job_key + ".usn.json")).string();
}

std::pair<usnStateStore, std::optional<util::Error>> loadUsnStateStore(const std::string& path) {
  usnStateStore store{path, {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file yet is the normal state before the first save, so it gives an empty store without an
    // error. Other open failures are reported, but the store still carries its path and can be
    // saved.
    if (errno == ENOENT) return {store, std::nullopt};
    return {store, util::Error("open " + path + ": " + std::strerror(errno))};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.empty()) return {store, std::nullopt};
  try {
    store.State = fromJson(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    store.State = {};
    return {store, util::Error(std::string("decode ") + path + ": " + e.what())};
  }
  return {store, std::nullopt};
}

util::Status usnStateStore::save() const {
  // Cursors that survive a crash only as a stale copy make the next run rescan: worth an fsync.
  return platform::WriteFileAtomic(Path, toJson(State).dump(2), 0600, platform::Durability::Flush);
}

std::string configFilterHash(const config::JobConfig& job) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The list is taken by value so that sorting it leaves the job's own order alone.
  auto section = [&](const char* label, std::vector<std::string> values) {
    EVP_DigestUpdate(ctx, label, std::strlen(label));
    std::sort(values.begin(), values.end());
    for (const auto& v : values) {
      // The length in front of each value keeps its boundaries in the hash: without it the lists
      // {"ab", "c"} and {"a", "bc"} would feed the same bytes. It is written high byte first, so
      // the hash does not depend on the machine's byte order.
      const auto n = static_cast<std::uint32_t>(v.size());
      const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      EVP_DigestUpdate(ctx, len, 4);
      EVP_DigestUpdate(ctx, v.data(), v.size());
    }
  };
  // The labels and the order of these calls are part of the hash. Changing either gives an
  // unchanged job a different value from the ConfigHash already stored.
  section("include", job.Files.Include);
  section("exclude", job.Files.Exclude);
  section("includepattern", job.Files.Includepattern);
  section("excludepattern", job.Files.Excludepattern);
  section("expression", {job.Files.Expression});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return util::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::int64_t runIncrementalScan(const RunContext& ctx, catalog::LocalDb* db, engine::Stats& stats,
                                VFileChan& meta, const usnIncrementalPlan& plan,
                                const config::JobConfig& job) {
  auto& vlog = *ctx.Events;
  // The plan names just the changed files, so the totals of the whole source come from the
  // catalog. If they cannot be read, the scan still runs, without a seeded baseline.
  if (db) {
    if (auto totals = db->SumCatalog(); totals) {
      stats.SeedBaseline(totals->Count, totals->Bytes);
      logging::Infof("USN incremental: baseline from catalog: {} files, {} bytes", totals->Count,
                     totals->Bytes);
    } else {
      logging::Error(totals.error());
      vlog.Errorf("UsnScanError", "USN incremental: could not seed source totals from catalog: {}",
                  totals.error().message());
    }
  }
  std::int64_t kept = 0;
  for (const auto& raw : plan.ChangedPaths) {
    std::string path = raw;
    if (plan.PathMapper) {
      auto [mapped, ok] = plan.PathMapper(raw);
      if (!ok) continue;
      path = mapped;
    }
    if (!inAny(path, job.Files.Include)) continue;
    struct stat st {};
    // lstat looks at a symbolic link itself, not at its target. A path that has disappeared since
    // the journal recorded it ends here and is no error for the run.
    if (::lstat(path.c_str(), &st) != 0) {
      logging::Debugf("USN incremental: lstat {} failed, skipping: {}", path, std::strerror(errno));
      continue;
    }
    auto made = engine::NewVFileForOsFile(path, st);
    if (!made) {
      logging::Debugf("USN incremental: {} skipped: {}", path, made.error().message());
      continue;
    }
    engine::VFile f = std::move(*made);
    if (!engine::Keep(f, job)) continue;
    handleScannedFile(ctx, db, stats, meta, false, f);
    ++kept;
  }
  return kept;
}

std::int64_t applyIncrementalDeletions(const RunContext& ctx, catalog::LocalDb* db, engine::Stats& stats,
                                       const std::string& bid, protocol::ClientInterface& client,
                                       const usnIncrementalPlan& plan, const config::JobConfig& job) {
  auto& vlog = *ctx.Events;
  std::int64_t count = 0;
  std::vector<protocol::DeleteRequest> batch;
  // Sends what has gathered and empties the batch whatever the server answers; an error goes to
  // the remote log and the loop carries on.
  auto flush = [&] {
    if (batch.empty()) return;
    if (auto r = client.Deleted(bid, batch); !r) vlog.Error("ServerError", r.error());
    batch.clear();
  };
  for (const auto& raw : plan.DeletedPaths) {
    std::string path = raw;
    if (plan.PathMapper) {
      auto [mapped, ok] = plan.PathMapper(raw);
      if (!ok) continue;
      path = mapped;
    }
    // The excludes are tested by path here because a deleted file can no longer be read to build
    // the VFile that Keep takes.
    if (!inAny(path, job.Files.Include) || inAny(path, job.Files.Exclude)) continue;
    if (!db) continue;
    auto found = db->GetFileByPath(raw);
    if (!found) {
      logging::Error(found.error());
      vlog.Errorf("UsnScanError", "USN incremental: lookup of deleted path failed: {}",
                  found.error().message());
      continue;
    }
    // A path the catalog does not know has no fid to report, so it is passed over.
    if (!*found) continue;
    const catalog::DbFile& f = **found;
    logging::Debugf("USN incremental: deleted {} (fid {})", raw, f.FID);
    // A negative size is raised to 0 before the cast, since -1 as an unsigned value would take
    // 18446744073709551615 bytes off the baseline.
    stats.RemoveBaselineEntry(static_cast<std::uint64_t>(std::max<std::int64_t>(0, f.GetMeta().St_size)));
    batch.push_back({f.FID});
    ++count;
    // With 250 known deletions this sends two batches of 100, and the flush after the loop sends
    // the last 50.
    if (batch.size() == 100) flush();
  }
  flush();
  return count;
}

void persistUsnCursors(const RunContext& ctx, bool incremental, const usnIncrementalPlan& plan) {
  if (plan.VolumeCursors.empty()) return;
  auto& vlog = *ctx.Events;
  auto [store, err] = loadUsnStateStore(usnStatePath(plan.JobKey));
  if (err) {
    logging::Warning(*err);
    vlog.Warningf("UsnScanError", "USN: could not load checkpoint file, rewriting: {}", err->message());
  }
  // Merging by name keeps the stored cursors of volumes that this plan does not mention.
  for (const auto& [name, v] : plan.VolumeCursors) store.State.Volumes[name] = v;
  // Only a full walk has applied the current filters to every file, so an incremental run leaves
  // the stored time and filter hash as they were.
  if (!incremental) {
    store.State.LastFullScan = nowRfc3339();
    store.State.ConfigHash = plan.FilterHash;
  }
  if (auto st = store.save(); !st) {
    logging::Error(st.error());
    vlog.Errorf("UsnScanError", "USN: could not persist checkpoint: {}", st.error().message());
  }
}

}  // namespace backup
