// restore: bring backed-up entries of the selected job back, by path or by file id.
#include <unistd.h>

#include "app/terminal_progress.h"
#include "app/vapp.h"
#include "cli/cli.h"
#include "config/config.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "restore/file_restore.h"
#include "util/strings.h"

namespace cli {

namespace {

constexpr char kRestoreLongHelp[] = R"(Restore files and folders of a backup.

Main syntax:
  vexo restore <path>
  e.g. vexo restore /home/me/Documents/report.odt

Full example:
  vexo restore /home/me/Documents --bid 65a1f0c2e4b0a1b2c3d4e5f6 --dest /home/me/restored --recursive=false

  --bid 0            restores from the latest backup (the default)
  --dest INPLACE     restores to the original location (the default)
  --recursive=false  restores a folder without its subdirectories

Alternative syntax, by file ID:
  vexo restore --fid <id> [--fid <id> ...] --bid <backup id>
  vexo restore --fid=<id>,<id>,... --bid <backup id>

  All the given file IDs must belong to the backup named by --bid.
)";

// The restore's view of the program: the job, checked complete; the job's server client; the
// remote log channel pointed at the job and watching signals; the modules' restore hook.
restore::RestoreContext restoreContext(app::VApp& application, const std::string& job_key) {
  // An unreadable configuration is logged with its context and then ends the run, since all that
  // follows needs the job's settings.
  auto cfg = config::ReadConfig();
  if (!cfg) {
    logging::Error("RunRestore ReadConfig() cannot read config file - ", cfg.error());
    logging::Fatal(cfg.error());
  }
  cfg->HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true, .JobParamsAreIncomplete = true},
                                job_key);
  // The signal handler holds a weak pointer so that it does not keep the log channel alive. Once
  // the channel is gone, lock() yields null and the signal is not reported there.
  std::weak_ptr<api::VLoggerCnx> weak = application.Vlogger;
  platform::signalHandler([weak](int sig) {
    if (auto v = weak.lock()) {
      // Critical is called on a copy of the channel object, not on the shared one the rest of the
      // program uses.
      api::VLoggerCnx snapshot = *v;
      snapshot.Critical("ShuttingDown", app::SignalName(sig));
    }
  });
  restore::RestoreContext ctx;
  ctx.JobKey = job_key;
  ctx.Job = cfg->GetJob(job_key);
  // This must follow GetJob, because the channel is pointed at the job just stored in ctx.
  application.PointVloggerAt(ctx.Job);
  ctx.NewClient = [](const config::JobConfig& job) -> std::shared_ptr<protocol::ClientInterface> {
    // The returned pointer does not own the client directly: its deleter holds c. When the last
    // user lets go, the deleter calls Close() on a client that is still alive, and destroying the
    // deleter then drops this reference to it.
    std::shared_ptr<protocol::Client> c = protocol::NewClient(job);
    // Its idle connections close when the restore lets it go.
    return std::shared_ptr<protocol::ClientInterface>(c.get(),
                                                      [c](protocol::ClientInterface*) { c->Close(); });
  };
  ctx.ReportCritical = [vlogger = application.Vlogger](const std::string& code, const util::Error& err) {
    if (vlogger) vlogger->Critical(code, err);
  };
  // The application is captured by reference, so the context must not outlive the VApp it was
  // built from. The log channel above is captured as a shared pointer instead and has no such
  // limit.
  ctx.RenameEntry = [&application](const std::string& path) {
    return application.ExtractRestore(path, nullptr).name;
  };
  return ctx;
}

}  // namespace

void RegisterVarchCommand(Context& ctx);  // cmd_varch.cpp

void RegisterRestoreCommands(Context& ctx) {
  struct RestoreFlags {
    std::string bid = "0";
    std::string dest = "INPLACE";
    bool recursive = true;
    std::vector<std::string> fids;
  };
  auto f = std::make_shared<RestoreFlags>();
  CLI::App* cmd =
      ctx.Add("restore", "Restore file", Arity::Any(), [f](Context& c, const std::vector<std::string>& args) {
        std::string path;
        // Just the first argument is used as the path. Without one, path stays empty and
        // RunRestore gets the file ids; when both are given, both are passed on.
        if (!args.empty()) {
          path = args[0];
          logging::Infoln("Restore path:", path, "bid:", f->bid, "dest:", f->dest,
                          "recursive:", f->recursive);
        } else {
          logging::Infoln("File IDs:", f->fids, "dest:", f->dest, "recursive:", f->recursive);
        }
        // The context is built before the progress line, so a configuration error ends the run
        // before anything is drawn on the terminal.
        const restore::RestoreContext ctx = restoreContext(*c.application, c.flags.JobKey);
        app::TerminalProgress line(STDERR_FILENO, c.flags.JobKey, "restore");
        auto st = restore::RunRestore(ctx, path, f->fids, f->recursive, f->bid, f->dest);
        // Finish comes before the Fatal below because Fatal ends the process, and the summary of a
        // failed restore would otherwise be lost.
        line.Finish([&] {
          return app::RestoreSummary(c.flags.JobKey, st.has_value(), st ? "" : st.error().message(),
                                     line.Elapsed());
        });
        if (!st) logging::Fatal(st.error());
      });
  cmd->footer(kRestoreLongHelp);
  cmd->add_option("-b,--bid", f->bid,
                  "Backup ID; use the special 0 value to reference the most recent backup available")
      ->capture_default_str();
  cmd->add_option(
         "-d,--dest", f->dest,
         "location where you want the backup to be restored to; use the special INPLACE value in order to "
         "restore files back to the original backed-up location")
      ->capture_default_str();
  // The default_str call sets just the text shown in the help; the real default is the field's own
  // initial value. The form --recursive=false turns it off.
  cmd->add_flag("-r,--recursive", f->recursive, "recurse subdirectories")->default_str("true");
  // Repeated options and comma lists add up: --fid a,b --fid c gives the three ids a, b and c.
  cmd->add_option("-f,--fid", f->fids, "File ID; can be used multiple times")->delimiter(',');
  RegisterVarchCommand(ctx);
}

}  // namespace cli
