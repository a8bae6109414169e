// calc: count the entries and bytes of a job's selection and record them as its expected totals.
#include <cstdio>

#include "app/vapp.h"
#include "engine/progress.h"
#include "engine/stats.h"
#include "platform/log.h"

namespace app {

// Feeds module iterators and the file system walker into the same counters through ScanCb. Only an
// unreadable configuration makes it return an error; trouble while scanning or recording is logged
// and the count is still printed.
util::Status VApp::RunCalc(const std::string& job_key) {
  auto cfg = config::ReadConfig();
  if (!cfg) {
    // A backup calls this too: the operation fails, the process goes on.
    util::Error err("RunCalc ReadConfig() cannot read config file - " + cfg.error().message());
    logging::Error(err);
    return util::Fail(std::move(err));
  }
  cfg->HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true}, job_key);
  auto stats = engine::NewStats();
  config::JobConfig job = cfg->GetJob(job_key);
  PointVloggerAt(job);

  // The totals stored in the job so far go in as the expected ones; the new count replaces them
  // only after the walk.
  engine::ProgressInfo progress =
      engine::newProgressInfo(job_key, "calc", job.Params.TotalSize, job.Params.Total);
  std::int64_t counter = 0;
  logging::Debug("Start Iterator");
  ScanCb(
      [&](engine::VFile f) {
        logging::Info(f.FullPath, " (", f.GetOsPath(), ")");
        stats->IncNbFile();
        stats->IncSourceSize(f.Size());
        // Tested before the increment, so the first entry reports at once: 2500 entries write
        // progress at counter 0, 1000 and 2000.
        if (counter % 1000 == 0) {
          progress.UpdateProgress(*stats, f.FullPath, false);
          logging::Infof("Progress {} % Total Size {}", progress.Percentage,
                         engine::HumanBytes(stats->Values().SourceFileSize));
          progress.WriteProgress();
        }
        ++counter;
      },
      job);
  logging::Debug("End Iterator");
  // Covers the entries counted since the last multiple of 1000, and an empty selection, for which
  // the callback never ran.
  progress.UpdateProgress(*stats, "Calc OK", true);
  progress.WriteProgress();

  auto values = stats->Values();
  if (auto st = engine::RecordJobTotals(job_key, static_cast<std::int64_t>(values.SourceFiles),
                                        static_cast<std::int64_t>(values.SourceFileSize));
      !st) {
    logging::Error(st.error());
  }
  // Mirrors the totals into the in-memory copy, which RecordJobTotals does not receive, so later
  // steps of this process see the new figures.
  if (TempCfg) {
    auto& t = TempCfg->Jobs[job_key];
    t.Params.Total = static_cast<std::int64_t>(values.SourceFiles);
    t.Params.TotalSize = static_cast<std::int64_t>(values.SourceFileSize);
  }
  logging::Debug("Calc OK");
  std::string line =
      logging::Sprintln(values.SourceFileSize, "octets,", engine::HumanBytes(values.SourceFileSize), ",",
                        values.SourceFiles, "files");
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace app
