#include "restore/file_restore.h"

#include <chrono>
#include <memory>

#include "catalog/localdb.h"
#include "platform/log.h"
#include "restore/varchive.h"
#include "restore/vma_restore.h"

namespace restore {

namespace {

constexpr std::chrono::milliseconds kProgressWriteEvery{200};
// The five virtual-machine schemes, in the order in which a path's scheme is looked up.
constexpr const char* kVmSchemes[] = {"vm:", "vmware:", "vmfake:", "hyperv:", "proxmox:"};

void setLabel(engine::ProgressInfo* progress, const std::string& label) {
  if (!progress) return;
  progress->UpdateRestoreProgress(progress->Total, progress->TotalSize, label, false);
  progress->WriteProgress();
}

}  // namespace

bool isProxmoxVmDir(const std::optional<catalog::DbFile>& entry) {
  if (!entry || entry->Type != "Dir") return false;
  const std::string& path = entry->Path;
  std::string_view scheme;
  for (const char* s : kVmSchemes) {
    if (path.starts_with(s)) {
      scheme = s;
      break;
    }
  }
  if (scheme != "proxmox:") return false;
  std::string_view rest = std::string_view(path).substr(scheme.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.find('/') != std::string_view::npos;
}

util::Status ExtractVarch(const RestoreContext& ctx, util::Reader& stream, const std::string& dest,
                          engine::ProgressInfo* progress) {
  auto reader = NewVArchiveReader(stream);
  if (!reader) return util::Fail("ExtractVarch: the restore stream is not a varchive");
  const std::int64_t base_entries = progress ? progress->Total : 0;
  const std::int64_t base_bytes = progress ? progress->TotalSize : 0;
  RenameFn rename;
  if (ctx.RenameEntry) {
    rename = [&ctx](const std::string& path) {
      auto name = ctx.RenameEntry(path);
      return name ? *name : path;
    };
  }
  ProgressFn report;
  if (progress) {
    // The counters follow every block; the file (a new file and a rename each time) is written at
    // most every kProgressWriteEvery, or a restore of small files spends its time rewriting it.
    report = [progress, base_entries, base_bytes, last = std::chrono::steady_clock::time_point{}](
                 std::int64_t entries, std::int64_t bytes, std::int64_t, const std::string& target) mutable {
      progress->UpdateRestoreProgress(base_entries + entries, base_bytes + bytes, target, false);
      const auto now = std::chrono::steady_clock::now();
      if (now - last < kProgressWriteEvery) return;
      last = now;
      progress->WriteProgress();
    };
  }
  util::Status st = reader->Extract(dest, rename, report);
  if (progress) progress->WriteProgress();  // the last counters, whenever the last write was
  return st;
}

util::Status RestoreFid(const RestoreContext& ctx, protocol::ClientInterface& client, const std::string& fid,
                        const std::string& bid, bool recursive, const std::string& entry_path,
                        const std::string& dest, engine::ProgressInfo* progress) {
  setLabel(progress, "Prepare restoration stream");
  std::string restoration_id;
  if (auto session = client.StartRestoration(entry_path); !session) {
    logging::Errorf("RestoreFid : StartRestoration() : {}", session.error().message());
  } else {
    restoration_id = session->RestorationId;
  }
  auto stream = client.Restore2(fid, bid, recursive);
  if (!stream) {
    logging::Errorf("RestoreFid : Restore() : {}", stream.error().message());
    return util::Fail(stream.error());
  }
  util::Status extracted = ExtractVarch(ctx, **stream, dest, progress);
  (void)(*stream)->Close();
  if (!extracted) {
    logging::Errorf("RestoreFid : ExtractVarch() : {}", extracted.error().message());
    if (ctx.ReportCritical) ctx.ReportCritical("RestoreError", extracted.error());
    return extracted;
  }
  setLabel(progress, "end restoration stream");
  if (!restoration_id.empty()) {
    if (auto st = client.StopRestoration(restoration_id); !st) {
      logging::Errorf("RestoreFid StopRestoration() : {}", st.error().message());
      return util::Fail(st.error());
    }
  }
  return {};
}

util::Status RunRestore(const RestoreContext& ctx, const std::string& path,
                        const std::vector<std::string>& fids_in, bool recursive, const std::string& bid,
                        const std::string& dest_in) {
  const std::string& job_key = ctx.JobKey;
  auto db = catalog::NewRODB(job_key);
  if (!db) {
    logging::Error("RunRestore NewRODB() cannot open local db - ", db.error());
    return util::Fail(db.error());
  }
  std::unique_ptr<catalog::LocalDb> localdb = std::move(*db);

  std::vector<std::string> fids = fids_in;
  if (!path.empty()) {
    auto entry = localdb->GetFileByPath(path);
    if (!entry) {
      logging::Error("RunRestore GetFileByPath() cannot get dbfile - ", entry.error());
      localdb->Close();
      return util::Fail(entry.error());
    }
    if (!*entry) {
      // Nothing to restore is not a restore that went well.
      util::Error err("RunRestore: " + path + " is not in the catalog");
      logging::Error(err);
      engine::WriteErrorProgress(job_key, "restore", err);
      localdb->Close();
      return util::Fail(err);
    }
    fids.push_back((*entry)->FID);
  }
  const std::string dest = (dest_in.empty() || dest_in == "INPLACE") ? "/" : dest_in;

  engine::ProgressInfo progress = engine::newProgressInfo(job_key, "restore", 0, 0);
  progress.UpdateRestoreProgress(0, 0, "Starting Restore", false);
  progress.WriteProgress();

  std::shared_ptr<protocol::ClientInterface> client = ctx.NewClient(ctx.Job);
  auto finish = [&] {
    client.reset();
    localdb->Close();
  };

  for (const std::string& fid : fids) {
    auto entry = localdb->GetFileByFid(fid);
    if (entry && !*entry) entry = util::Fail("no entry with fid " + fid + " in the catalog");
    if (!entry) {
      logging::Error("RunRestore GetFileByFid() cannot get dbfile - ", entry.error());
      progress.SetError(entry.error());
      finish();
      return util::Fail(entry.error());
    }
    util::Status st;
    if (isProxmoxVmDir(*entry)) {
      // Machine directories are rebuilt as VMA archives the hypervisor's restore tool imports.
      st = RestoreProxmoxVm(*client, fid, bid, *localdb, dest, &progress);
    } else {
      st = RestoreFid(ctx, *client, fid, bid, recursive, (*entry)->Path, dest, &progress);
    }
    if (!st) {
      logging::Error("RunRestore RestoreFid() error - ", st.error());
      progress.SetError(st.error());
      finish();
      return st;
    }
  }

  progress.UpdateRestoreProgress(progress.Total, progress.TotalSize, "Restore Ok", true);
  progress.WriteProgress();
  finish();
  return {};
}

}  // namespace restore
