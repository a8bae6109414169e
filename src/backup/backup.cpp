/*
 * Runs one backup of one job, from taking its lock to the final catalog synchronisation. RunBackup
 * prepares the client and job through the module hooks, opens the server session and calls
 * runBackupLoop, then finalizeBackup, while an interval worker reports progress. In the loop,
 * scanned files are compared with a working copy of the catalog; changed ones go to the meta
 * sender, which feeds the big and full file senders, and deletions follow once all senders are
 * done. The context's client and statistics pointers are valid only during the session. Local
 * guard objects undo the lock, client and session on every return.
 */
#include "backup/backup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "backup/bigstream_runner.h"
#include "backup/fullfile_runner.h"
#include "backup/meta_runner.h"
#include "backup/usn.h"
#include "catalog/synchro.h"
#include "config/paths.h"
#include "engine/lock.h"
#include "engine/vfile.h"
#include "platform/log.h"
#include "protocol/wire.h"
#include "transport/text.h"
#include "util/strings.h"

namespace backup {

namespace {

using Clock = std::chrono::steady_clock;

std::string roundedMs(Clock::duration d) {
  return transport::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The plan of this run. No change journal is read on this platform: always a full walk.
usnIncrementalPlan planRun(const std::string& job_key, const config::JobConfig& job) {
  usnIncrementalPlan plan;
  plan.JobKey = job_key;
  // Incremental keeps its default here, and runBackupLoop later passes it to persistUsnCursors.
  plan.FilterHash = configFilterHash(job);
  return plan;
}

// The job as YAML for the debug log, its client key masked.
std::string jobText(const std::string& job_key, config::JobConfig job) {
  // The job is taken by value, so masking changes only this copy and not the key used for the
  // session.
  job.Params.Clientkey = util::MaskSecret(job.Params.Clientkey);
  config::Config c;
  c.Jobs[job_key] = std::move(job);
  return c.AsString();
}

}  // namespace

// The modification time alone tells whether a known entry changed, and an entry whose Virtual is 2
// skips that test. For example, a big file stored with time 1000 gives "" when scanned with 1000
// and "send.bigfile" when scanned with 1005. If the catalog does not know it, it gives "send.meta"
// whatever its size.
std::string CheckAction(const RunContext& ctx, const std::optional<catalog::DbFile>& db_file,
                        const engine::VFile& entry) {
  if (entry.Type.empty()) {
    ctx.Events->Warning("UnknownFileType", entry.FullPath);
    return "";
  }
  if (db_file && db_file->Virtual != 2) {
    if (db_file->GetMeta().St_mtime == entry.Meta.St_mtime) return "";
  }
  if (db_file && entry.IsBigfile()) return kActionSendBigfile;
  return kActionSendMeta;
}

void handleScannedFile(const RunContext& ctx, catalog::LocalDb* db, engine::Stats& stats, VFileChan& meta,
                       bool full_scan, const engine::VFile& scanned) {
  // A copy, because the FileDecorate hook may alter the entry and the send below moves it away.
  engine::VFile entry = scanned;
  const bool decorate_failed = ctx.Hooks.FileDecorate && ctx.Hooks.FileDecorate(entry).has_value();

  std::optional<catalog::DbFile> db_file;
  if (db) {
    auto found = db->GetFileByPath(entry.FullPath);
    if (found) {
      db_file = std::move(*found);
    } else {
      // A failed lookup leaves db_file empty, so the entry is treated as new and sent again
      // instead of being skipped.
      logging::Error("RunBackup unknown error while iterating files - ", found.error().message());
    }
  }
  // Marking does not depend on decorate_failed: the file was found on disk even if it cannot be
  // saved this time.
  if (db_file && full_scan) {
    if (auto st = db->CheckSelf(db_file->FID); !st)
      logging::Error("RunBackup: error marking file as checked - ", st.error());
    if (entry.ShouldCheckParent) {
      if (auto st = db->CheckParentFids(db_file->FID); !st)
        logging::Error("RunBackup: error marking parents as checked - ", st.error());
    }
  } else if (db_file) {
    // A negative stored size is raised to 0 before the conversion; as an unsigned number, -1 would
    // become 18446744073709551615.
    stats.RemoveBaselineEntry(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, db_file->GetMeta().St_size)));
  }

  if (decorate_failed) {
    stats.IncFailedFiles();  // the module reported why; the run must not end as if it were saved
  } else {
    const std::string action = CheckAction(ctx, db_file, entry);
    if (!action.empty()) {
      logging::Infof("[{}] {} => {}", util::ToUpper(entry.Type), entry.FullPath, action);
      stats.IncChangedFiles();
      stats.IncChangedSize(entry.Size());
      // The entry is moved out, so the log line and counters above must read it first. Only the
      // entry travels, not the action chosen for it.
      meta.send(std::move(entry));
    } else {
      logging::Infof("[{}] {}", util::ToUpper(entry.Type), entry.FullPath);
      // Nothing is left to send for this entry, so its size counts as source and as done at once.
      // Entries without a type also end up here.
      stats.IncSourceSize(entry.Size());
      stats.IncDoneSourceSize(entry.Size());
    }
  }
  stats.IncNbFile();
}

util::Status updateBackup(const RunContext& ctx, engine::ProgressInfo& progress) {
  const engine::ProgressInfo p = progress;  // one consistent reading
  const config::JobConfig& job = ctx.Job;
  auto st = ctx.Client->UpdateBackup(job.Params.Clientkey, job.Params.Clientid, ctx.Bid, p.Percentage,
                                     p.Total, p.TotalSize);
  if (!st) {
    logging::Infoln("updateBackup error -", st.error());
    // Reported as information only: the interval worker logs the returned error and tries again
    // next round, so a lost progress report does not end the backup.
    ctx.Events->Info("ProgressError", st.error());
    return st;
  }
  logging::Infof("Progress {}/{} files {}%  {}/{} {} \n", p.Total, p.MaxTotal, p.Percentage,
                 engine::HumanBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(0, p.TotalSize))),
                 engine::HumanBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(0, p.MaxSize))),
                 p.Label);
  return {};
}

void sendDeletions(const RunContext& ctx, util::Chan<std::string>& fids) {
  // recv waits for a first id, then try_recv takes only what is already queued, so a slow producer
  // gives smaller batches instead of delays. With 250 ids waiting, the batches hold 101, 101 and
  // 48.
  while (auto first = fids.recv()) {
    logging::Debug("deleted fid : ", *first);
    std::vector<protocol::DeleteRequest> batch{{*first}};
    for (int i = 0; i < 100; ++i) {
      auto more = fids.try_recv();
      if (!more) break;
      logging::Debug("deleted fid : ", *more);
      batch.push_back({*more});
    }
    // A failed request is reported and the loop goes on, because the channel must be read to its
    // end: the thread filling it could otherwise block on a full queue and never be joined.
    if (auto r = ctx.Client->Deleted(ctx.Bid, batch); !r) ctx.Events->Error("ServerError", r.error());
  }
}

util::Status runBackupLoop(RunContext& ctx, engine::ProgressInfo& progress, const RunOptions& opts) {
  auto& vlog = *ctx.Events;
  const std::string& job_key = ctx.JobKey;
  const std::string& bid = ctx.Bid;
  const config::JobConfig& job = ctx.Job;
  engine::Stats& stats = *ctx.Stats;
  const std::string data_path = config::GetDataPath();
  if (catalog::ShouldSkipStartSynchro(data_path, job, *ctx.Clock)) {
    vlog.Infof("SynchroOk", "Synchro initiale ignorée (DB synchronisée il y a moins de {}s)",
               job.SkipStartSynchroIfSyncedWithinSeconds);
  } else {
    const auto t0 = Clock::now();
    if (auto st = catalog::RunSynchro(data_path, job_key, *ctx.Client); !st) {
      // Fatal here, unlike in finalizeBackup: the walk would otherwise be compared with a catalog
      // that may be out of date.
      vlog.Critical("SynchroKo", st.error());
      logging::Error(st.error());
      return st;
    }
    vlog.Infof("SynchroOk", "Synchro initiale : {}", roundedMs(Clock::now() - t0));
  }

  (void)catalog::RemoveStaleWorkingCopies(job_key, ctx.OtherJobKeys);
  // The walk looks up entries and sets its checked marks in this copy, which belongs to this job
  // and session.
  auto opened = catalog::NewWorkingCopyDB(job_key, bid);
  if (!opened) {
    logging::Error(opened.error());
    return util::Fail(opened.error());
  }
  catalog::LocalDbPtr db = std::move(*opened);
  // Destroyed after everything declared below it, including the lister thread, so the database
  // stays open as long as that thread reads it.
  struct CloseDb {
    catalog::LocalDb& db;
    ~CloseDb() { db.Close(); }
  } close_db{*db};

  const config::PipelineSizes& defaults = ctx.Sizes;
  VFileChan meta(static_cast<std::size_t>(defaults.MetaChannelSize));
  VFileChan big(static_cast<std::size_t>(defaults.BigStreamChannelSize));
  VFileChan full(static_cast<std::size_t>(defaults.FullChannelSize));
  util::WaitGroup meta_wg, big_wg, full_wg;
  std::vector<std::jthread> senders;
  // Whatever happens below, the senders are released and joined before the channels go away.
  struct Drain {
    VFileChan &meta, &big, &full;
    std::vector<std::jthread>& senders;
    // Closing the channels lets the runners' receive loops end, and clearing the vector then joins
    // the threads. After a normal run the channels are already closed, so close must accept a
    // second call.
    ~Drain() {
      meta.close();
      big.close();
      full.close();
      senders.clear();
    }
  } drain{meta, big, full, senders};

  // Add comes before the thread starts; otherwise Wait could find a count of zero and return
  // before the runner had begun.
  meta_wg.Add();
  senders.emplace_back([&] { MetaRunner(ctx, meta, full, big, meta_wg); });
  for (int i = 0; i < defaults.NbBigstreamRunner; ++i) {
    big_wg.Add();
    std::string prefix = "bigstream" + std::to_string(i) + ": ";
    // The prefix is captured by value because the loop variable is gone before the thread ends.
    senders.emplace_back([&, prefix] { BigstreamRunner(ctx, prefix, big, big_wg); });
  }
  for (int i = 0; i < defaults.NbFullfileRunner; ++i) {
    full_wg.Add();
    senders.emplace_back([&] { FullfileRunner(ctx, full, full_wg); });
  }

  const usnIncrementalPlan plan = planRun(job_key, job);

  // Turns false at the first failed transaction step; the walk then continues without further
  // batch commits.
  bool batching = true;
  if (auto st = db->BeginCheckBatch(); !st) {
    logging::Error("RunBackup: could not start check batch transaction - ", st.error());
    batching = false;
  }
  std::int64_t counter = 0;
  // Time spent comparing and queueing, including waits on the meta channel. Subtracting it from
  // the scan time leaves the file system walk reported in the log.
  Clock::duration in_callback{};
  const auto scan_start = Clock::now();
  // Entries and folders that cannot be read are reported by the walk and counted here.
  const engine::ScanErrorFn on_scan_error = [&](const std::string&, const util::Error&) {
    stats.IncScanErrors();
  };
  ctx.Hooks.ScanCb(
      [&](engine::VFile f) {
        const auto t = Clock::now();
        handleScannedFile(ctx, db.get(), stats, meta, true, f);
        ++counter;
        // With a batch size of 2000, a walk of 4500 entries commits at 2000 and 4000 and leaves
        // 500 to the final commit. A size of 0 keeps the whole walk in one transaction, and
        // testing it first avoids a division by zero.
        if (batching && opts.CheckBatchSize > 0 &&
            counter % static_cast<std::int64_t>(opts.CheckBatchSize) == 0) {
          if (auto st = db->CommitCheckBatch(); !st) {
            logging::Error("RunBackup: could not commit check batch - ", st.error());
            batching = false;
          } else if (auto st2 = db->BeginCheckBatch(); !st2) {
            logging::Error("RunBackup: could not start check batch - ", st2.error());
            batching = false;
          }
        }
        in_callback += Clock::now() - t;
      },
      job, on_scan_error);
  const auto scan_time = Clock::now() - scan_start;
  vlog.Infof("EndIterator", "Scan terminé : {} fichiers en {} (marche FS {}, callback {})", counter,
             roundedMs(scan_time), roundedMs(scan_time - in_callback), roundedMs(in_callback));
  if (batching) {
    if (auto st = db->CommitCheckBatch(); !st)
      logging::Error("RunBackup: could not commit final check batch - ", st.error());
  }
  progress.UpdateProgress(stats, "Fin de scan", false);
  progress.WriteProgress();

  // The meta channel is closed and its runner awaited first, since that runner still sends into
  // big and full. Closing those two earlier would cut off files it has yet to pass on.
  meta.close();
  meta_wg.Wait();
  big.close();
  full.close();
  big_wg.Wait();
  full_wg.Wait();

  progress.UpdateProgress(stats, "Traitement des suppressions", false);
  progress.WriteProgress();

  util::Chan<std::string> deleted(512);
  // Listing needs its own thread: the queue holds 512 ids, and filling it from this thread would
  // block with nobody receiving. GetDeleted has to close the channel when done, because
  // sendDeletions returns only then.
  std::jthread lister([&] {
    if (auto st = db->GetDeleted(deleted); !st) logging::Error("Error deleted", st.error());
  });
  sendDeletions(ctx, deleted);
  lister.join();

  persistUsnCursors(ctx, plan.Incremental, plan);
  return {};
}

util::Status finalizeBackup(RunContext& ctx, engine::ProgressInfo& progress, IntervalWorker& worker,
                            const EndAction& end_action) {
  auto& vlog = *ctx.Events;
  engine::Stats& stats = *ctx.Stats;
  protocol::ClientInterface& client = *ctx.Client;
  const std::string& bid = ctx.Bid;
  // Stopped before GetMap is read, so the statistics sent describe the finished run.
  stats.StopChronoBackup();
  // A failure here or in Stop returns before EndBackup, which makes RunBackup's guard call
  // AbortBackup instead.
  if (auto st = client.Stat(stats.GetMap(), bid); !st) {
    vlog.Error("StatError", st.error());
    return st;
  }
  if (auto st = client.Stop(bid); !st) {
    vlog.Error("StopError", st.error());
    return st;
  }
  progress.UpdateProgress(stats, "Synchronisation finale", false);
  progress.WriteProgress();
  const auto t0 = Clock::now();
  if (auto st = catalog::RunSynchro(config::GetDataPath(), ctx.JobKey, client); !st) {
    // Only reported: the session is already closed on the server, so the run still counts as
    // completed.
    vlog.Error("SynchroKo", st.error());
  } else {
    vlog.Infof("SynchroOk", "Synchro finale : {}", roundedMs(Clock::now() - t0));
  }
  // Stopped before the last values are read and the final progress is written, so no later round
  // replaces "Backup OK". RunBackup calls Stop again, which must therefore be harmless.
  worker.Stop();
  const auto values = stats.Values();
  if (values.FailedFiles == 0 && values.ScanErrors == 0) {
    vlog.Info("BackupOk");
  } else {
    // The run went through, but not everything was stored: the server's history says so.
    vlog.Warningf("BackupOk", "{} fichier(s) non sauvegardé(s), {} erreur(s) de lecture", values.FailedFiles,
                  values.ScanErrors);
  }

  if (auto st = engine::RecordJobTotals(ctx.JobKey, static_cast<std::int64_t>(values.SourceFiles),
                                        static_cast<std::int64_t>(values.SourceFileSize));
      !st) {
    logging::Error(st.error());
  }
  logging::Infoln(values.SourceFileSize, "octets,", engine::HumanBytes(values.SourceFileSize), ",",
                  values.SourceFiles, "files");
  if (ctx.Hooks.EndBackup) ctx.Hooks.EndBackup();
  progress.UpdateProgress(stats, "Backup OK", true);
  progress.WriteProgress();
  if (end_action) end_action();
  return {};
}

util::Status RunBackup(RunContext& ctx, const EndAction& end_action, const RunOptions& opts) {
  const std::string& job_key = ctx.JobKey;
  auto locked = engine::lockBackup(job_key);
  if (!locked) return util::Fail(locked.error());
  engine::FileLock lock = std::move(*locked);
  // The first guard declared is the last to run, so the lock is held until the client is closed
  // and the module hooks have finished.
  struct Release {
    engine::FileLock& lock;
    ~Release() { engine::releaseLock(lock); }
  } release{lock};

  // Checked before StartBackup, so only the lock has to be undone on this return.
  if (engine::UpdateRunning()) {
    logging::Warning("RunBackup(): une mise à jour est en cours, backup non démarré pour le job ", job_key);
    return util::Fail("une mise à jour est en cours, backup " + job_key + " non démarré");
  }

  auto prepared = ctx.Hooks.StartBackup(job_key);
  if (!prepared) return util::Fail(prepared.error());
  // From here on, every return with this flag still false calls AbortBackup, including the skip of
  // an inactive job, which itself returns success.
  bool ended = false;
  struct AbortUnlessEnded {
    const ModuleHooks& hooks;
    const bool& ended;
    ~AbortUnlessEnded() {
      if (!ended && hooks.AbortBackup) hooks.AbortBackup();
    }
  } abort_unless_ended{ctx.Hooks, ended};
  std::shared_ptr<protocol::Client> client = prepared->client;
  // Declared after the abort guard and so run before it: the client is closed by the time
  // AbortBackup is called.
  struct CloseClient {
    std::shared_ptr<protocol::Client>& c;
    ~CloseClient() {
      if (c) c->Close();
    }
  } close_client{client};
  ctx.Job = prepared->job;
  // Rebuilt on each run, as the context may hold keys from an earlier one; runBackupLoop passes
  // them to RemoveStaleWorkingCopies.
  ctx.OtherJobKeys.clear();
  for (const auto& [key, other] : prepared->cfg.Jobs)
    if (key != job_key) ctx.OtherJobKeys.push_back(key);
  const config::JobConfig& job = ctx.Job;

  logging::Info("RunBackup(): starting backup for job", job_key);
  if (job.Params.Active != 1) {
    logging::Warning("Backup " + job_key + " is not active, skipping.");
    return {};
  }

  auto stats_ptr = engine::NewStats(*ctx.Clock);
  engine::Stats& stats = *stats_ptr;
  stats.StartChronoBackup();
  if (logging::Enabled(logging::Level::Debug)) logging::Debug("JobCfg=", jobText(job_key, job));

  auto bid = client->Start(prepared->cfg, job);
  if (!bid) {
    logging::Error(bid.error());
    engine::WriteErrorProgress(job_key, "backup", bid.error());
    return util::Fail(bid.error());
  }
  ctx.Client = client.get();
  ctx.Bid = *bid;
  ctx.Stats = &stats;
  // The context outlives this call, but the client and statistics it points to may not. This guard
  // runs before theirs and clears both pointers.
  struct EndSession {
    RunContext& ctx;
    ~EndSession() {
      ctx.Client = nullptr;
      ctx.Stats = nullptr;
    }
  } end_session{ctx};
  auto& vlog = *ctx.Events;
  vlog.Bid = *bid;
  vlog.Info("StartBackup", stats.Values().VersionClient);
  if (prepared->module_error)
    vlog.Errorf("ModuleError", "module error : {}", prepared->module_error->message());

  engine::ProgressInfo progress =
      engine::newProgressInfo(job_key, "backup", job.Params.TotalSize, job.Params.Total);
  progress.WriteProgress();

  // The callback uses ctx, progress and stats by reference, so the worker is declared after them
  // and must stop before they go away.
  auto worker = startIntervalWorker(
      [&] {
        progress.UpdateProgress(stats, "", false);
        progress.WriteProgress();
        if (auto st = updateBackup(ctx, progress); !st)
          logging::Infoln("RunBackup updateBackup error -", st.error());
      },
      opts.ProgressInterval);

  if (auto st = runBackupLoop(ctx, progress, opts); !st) {
    worker->Stop();
    return st;
  }
  auto st = finalizeBackup(ctx, progress, *worker, end_action);
  ended = st.has_value();  // EndBackup ran
  // finalizeBackup stops the worker only after the server has accepted the statistics and the
  // close; this call covers its earlier returns.
  worker->Stop();
  return st;
}

}  // namespace backup
