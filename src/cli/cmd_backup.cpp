// backup: one backup run of the selected job, with optional CPU and heap profiles.
// autotest (hidden): the self-test folder and job.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/autotest.h"
#include "app/backup_run.h"
#include "app/terminal_progress.h"
#include "cli/cli.h"
#include "cli/profiling.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/log.h"

namespace cli {

namespace {

// Writes a heap profile at once, every interval, and once more when stopped.
class HeapProfileTask {
 public:
  HeapProfileTask(std::string path, std::chrono::seconds interval)
      : th_([path = std::move(path), interval](std::stop_token st) {
          writeHeapProfile(path);
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lk(m);
          // The predicate is always false, so wait_for returns false both on timeout and on stop,
          // and stop_requested() tells the two apart. Waiting on st lets a stop end the wait at
          // once instead of after the interval. With an interval of 120 s and a stop at 300 s,
          // profiles are written at 0, 120, 240 and 300 s.
          while (!cv.wait_for(lk, st, interval, [] { return false; }) && !st.stop_requested())
            writeHeapProfile(path);
          writeHeapProfile(path);
        }) {}
  // The jthread member joins after this body, so destruction returns only once the final profile
  // has been written.
  ~HeapProfileTask() { th_.request_stop(); }

 private:
  std::jthread th_;
};

}  // namespace

void RegisterBackupCommands(Context& ctx) {
  struct BackupFlags {
    std::string pprof, memprofile;
  };
  // The options below write into these strings during parsing, after this function has returned;
  // the handler's captured pointer keeps them alive until then.
  auto f = std::make_shared<BackupFlags>();
  CLI::App* cmd = ctx.Add("backup", "backup", Arity::Any(), [f](Context& c, const std::vector<std::string>&) {
    if (!f->pprof.empty()) StartCpuProfile(f->pprof);
    // Declared outside the if so that the task lives through the whole backup.
    std::unique_ptr<HeapProfileTask> heap;
    if (!f->memprofile.empty()) {
      // Must come before the task is created, because its thread writes a first profile
      // immediately.
      StartHeapProfiler();
      heap = std::make_unique<HeapProfileTask>(f->memprofile, std::chrono::minutes(2));
    }
    // The outcome is in the log and the progress file, not in the exit status.
    app::TerminalProgress line(STDERR_FILENO, c.flags.JobKey, "backup");
    // A failed run does not return early: its error text goes into the summary, and the profilers
    // below are still stopped.
    auto st = app::RunBackup(*c.application, c.flags.JobKey, [] {});
    line.Finish([&] {
      return app::FormatBackupSummary(
          app::CollectBackupOutcome(c.flags.JobKey, c.application->Vlogger->Bid, st.has_value(),
                                    st ? "" : st.error().message(), line.Elapsed()));
    });
    // Joins the profile thread before the profiler stops. Left to the end of the scope, the final
    // profile would be written after StopHeapProfiler.
    heap.reset();
    if (!f->memprofile.empty()) StopHeapProfiler();
    if (!f->pprof.empty()) StopCpuProfile();
  });
  cmd->add_option(
      "--pprof", f->pprof,
      "écrit un profil CPU dans ce fichier, à analyser avec l'outil pprof (go tool pprof / google-pprof)");
  cmd->add_option(
      "--memprofile", f->memprofile,
      "écrit un profil mémoire (heap) toutes les 2 minutes pendant le backup ; un horodatage est ajouté "
      "au nom de fichier");

  CLI::App* autotest =
      ctx.Add("autotest",
              "Generate random test files in current working directory and create a test backup including "
              "them, reusing "
              "credentials of an already existing job",
              Arity::Any(), [](Context& c, const std::vector<std::string>&) {
                // The steps below rely on Fatal not returning: *cfg is dereferenced without
                // another check.
                if (auto st = config::CreateConfigFileIfMissing(); !st) logging::Fatal(st.error());
                auto conf_path = config::GetConfigPath();
                // A path that cannot be determined is not fatal here; its error text is logged in
                // place of the path.
                logging::Infoln("config at", conf_path ? *conf_path : conf_path.error().message());
                auto cfg = config::ReadConfig();
                if (!cfg) logging::Fatal(cfg.error());
                cfg->HaltIfInsufficientConfig(
                    {.NoJobs = true, .MissingJob = true, .JobParamsAreIncomplete = true}, c.flags.JobKey);
                app::RunAutotest(*c.application, *cfg, c.flags.JobKey);
              });
  // CLI11 leaves commands with an empty group out of the help, and the completion scripts filter
  // on the same empty group.
  autotest->group("");  // hidden
}

}  // namespace cli
