/*
 * Connects the application object to the backup engine. RunBackup builds a context whose hooks
 * call back into the application, then hands it to backup::RunBackup. The StartBackup hook leads
 * to prepareBackup, which loads the configuration, applies server updates and returns the client,
 * job and configuration for the run.
 */
#include "app/backup_run.h"

#include "app/vupdate.h"
#include "platform/log.h"

namespace app {

util::Result<backup::Prepared> prepareBackup(VApp& application, const std::string& job_key,
                                             const backup::RunOptions& opts) {
  if (auto st = application.readConfig(); !st) {
    logging::Error(st.error());
    // The error is wrapped again because this function returns a Result of another type.
    return util::Fail(st.error());
  }
  const config::InsufficientConfigChecklist all{
      .NoJobs = true, .MissingJob = true, .JobParamsAreIncomplete = true};
  application.Cfg->HaltIfInsufficientConfig(all, job_key);
  application.TempCfg->HaltIfInsufficientConfig(all, job_key);

  // Settings from before the server updates, kept to build the first client and to detect changed
  // speed limits below.
  const config::JobConfig first = application.Cfg->GetJob(job_key);
  backup::Prepared p;
  p.client = protocol::NewClient(first, opts.Client);
  app::retrieveAndApplyVUpdates(*p.client, *application.Cfg, *application.TempCfg, job_key);

  auto [job, module_error] = application.StartBackup(job_key, application.TempCfg->GetJob(job_key));
  // A module error does not stop the preparation; it travels in the result for the caller to
  // handle.
  p.module_error = std::move(module_error);
  // A failed calculation is only logged and the run goes on. The job is read again because the
  // local copy dates from before the calculation.
  if (job.Params.Total == 0) {
    logging::Info("First backup, first calculate size");
    if (auto st = application.RunCalc(job_key); !st) logging::Error(st.error());
    job = application.TempCfg->GetJob(job_key);
  }
  // The client was built from first, so new limits take effect only through a new client; the old
  // one is closed before being replaced.
  if (job.Security.MaxSendSpeed != first.Security.MaxSendSpeed ||
      job.Security.MaxRecvSpeed != first.Security.MaxRecvSpeed) {
    logging::Infof(
        "Limites de bande passante modifiées par le serveur, client API reconstruit (envoi {} o/s, réception "
        "{} "
        "o/s)",
        job.Security.MaxSendSpeed, job.Security.MaxRecvSpeed);
    p.client->Close();
    p.client = protocol::NewClient(job, opts.Client);
  }
  engine::SetIOPriority(engine::ParseIOPriority(job.Security.IoPriority));
  // The process's signal watch follows this channel object, now pointed at the job.
  application.PointVloggerAt(job);
  p.cfg = *application.Cfg;
  // Moved last, since the steps above still read job.
  p.job = std::move(job);
  return p;
}

backup::RunContext NewBackupContext(VApp& application, const std::string& job_key,
                                    const backup::RunOptions& opts) {
  backup::RunContext ctx;
  ctx.JobKey = job_key;
  ctx.Sizes = application.AppConfig.Pipeline;
  if (opts.Client.Clock) ctx.Clock = opts.Client.Clock;
  ctx.Events = application.Vlogger;
  // The hooks keep this plain pointer, so application must outlive the returned context.
  VApp* a = &application;
  // opts is captured by value: it may be the temporary from the default argument, gone before the
  // hook runs.
  ctx.Hooks.StartBackup = [a, opts](const std::string& key) { return prepareBackup(*a, key, opts); };
  ctx.Hooks.ScanCb = [a](const engine::ScanCallback& cb, const config::JobConfig& job,
                         const engine::ScanErrorFn& on_error) { a->ScanCb(cb, job, on_error); };
  ctx.Hooks.FileDecorate = [a](engine::VFile& f) { return a->FileDecorate(f); };
  ctx.Hooks.EndBackup = [a] { a->EndBackup(); };
  ctx.Hooks.AbortBackup = [a] { a->AbortBackup(); };
  return ctx;
}

util::Status RunBackup(VApp& application, const std::string& job_key, const backup::EndAction& end_action,
                       const backup::RunOptions& opts) {
  backup::RunContext ctx = NewBackupContext(application, job_key, opts);
  // opts is needed twice: the context holds a copy for the preparation, and the run itself
  // receives it here.
  return backup::RunBackup(ctx, end_action, opts);
}

}  // namespace app
