/*
 * Passes each stage of a backup, a restore or a configuration change to the modules in list order.
 * In most hooks a failing module is logged and the loop goes on, so the others still get their
 * turn. Includes that no module handles go to the file system walker. The methods share the
 * configuration copies and one remote log channel, which must be pointed at a job before its
 * messages are sent. The commands that edit a job work on a freshly read configuration and save
 * that, leaving the shared copies alone.
 */
#include "app/vapp.h"

#include <signal.h>

#include "engine/os_file_iterator.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace app {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::shared_ptr<VApp> NewVAppWithModules(modules::ModuleList mods) {
  auto a = std::make_shared<VApp>();
  a->VerbosityLevel = logging::Level::Warning;
  a->Vlogger = std::make_shared<api::VLoggerCnx>();
  a->Vlogger->Verbosity = logging::Level::Warning;
  a->Modules = std::move(mods);
  return a;
}

std::shared_ptr<VApp> NewVApp() {
  auto a = NewVAppWithModules({});
  // A weak reference keeps the signal handler from extending the life of the log channel; once the
  // channel is gone, the handler does nothing.
  std::weak_ptr<api::VLoggerCnx> weak = a->Vlogger;
  platform::signalHandler([weak](int sig) {
    if (auto v = weak.lock()) {
      api::VLoggerCnx snapshot = *v;
      snapshot.Critical("ShuttingDown", SignalName(sig));
    }
  });
  // The defaults must be loaded before the factory runs, as they name the modules to build. A
  // factory error is logged and the modules it did return are kept.
  a->AppConfig = config::ensureAppConfig();
  auto [mods, err] = modules::ModuleFactory(a->AppConfig.Modules, a->Vlogger);
  if (err) logging::Error(*err);
  a->Modules = std::move(mods);
  return a;
}

// Each copy is assigned only after its own read succeeds. If the second read fails, Cfg is already
// new while TempCfg keeps its earlier content.
util::Status VApp::readConfig() {
  auto first = config::ReadConfig();
  if (!first) return util::Fail(first.error());
  Cfg = std::move(*first);
  auto second = config::ReadConfig();
  if (!second) return util::Fail(second.error());
  TempCfg = std::move(*second);
  return {};
}

// Changes the channel in place instead of replacing it, because the module factory and the signal
// handler were given this same object.
void VApp::PointVloggerAt(const config::JobConfig& job) {
  Vlogger->Uid = job.Params.Clientid;
  Vlogger->Server = job.Params.Server;
  Vlogger->Vkey = job.Params.Clientkey;
  Vlogger->HttpClient = std::make_shared<api::LogHttpClient>(15000);
}

// The job is a local copy handed from module to module, and the caller gets it back as the last
// one left it. A failing module does not stop the others, and only the last error is returned.
std::pair<config::JobConfig, std::optional<util::Error>> VApp::StartBackup(const std::string& job_key,
                                                                           config::JobConfig job) {
  PointVloggerAt(job);
  std::optional<util::Error> last;
  for (auto& m : Modules) {
    if (auto st = m->StartBackup(job); !st) {
      logging::Error("start module error : ", st.error());
      last = st.error();
    }
    if (!TempCfg) TempCfg.emplace();
    TempCfg->Jobs[job_key] = job;
    // After a priority 0 module the file is read again, and the job for the following modules
    // comes from there, replacing what was held in memory. If that read fails, TempCfg still holds
    // the job stored just above, so the loop continues with it.
    if (m->GetPriority() == 0) {
      logging::Debug("Refresh conf");
      if (auto st = readConfig(); !st) logging::Error(st.error());
      if (!TempCfg) TempCfg.emplace();
      job = TempCfg->GetJob(job_key);
    }
  }
  return {job, last};
}

// For each include, every module that supports its scheme is asked, with no stop at the first, so
// two such modules both feed cb. A failed include is logged and the next one is still walked.
void VApp::ScanCb(const modules::ScanCallback& cb, config::JobConfig job,
                  const engine::ScanErrorFn& on_error) {
  for (const auto& path : job.Files.Include) {
    bool handled = false;
    for (auto& m : Modules) {
      if (!m->SupportScheme(path)) continue;
      auto it = m->GetIterator(job);
      if (!it) {
        logging::Error(it.error());
        Vlogger->Critical("ModuleScanError", it.error());
        // A failed iterator still counts as handled; otherwise the file system walker would take
        // the module's path for a folder.
        handled = true;
        continue;
      }
      // A null iterator without an error means the module declines, and the include can still fall
      // through to the walker.
      if (*it) {
        handled = true;
        if (auto st = (*it)->Scan(path, cb); !st) {
          logging::Error(st.error());
          Vlogger->Critical("ModuleScanError", st.error());
        }
      }
    }
    if (handled) continue;
    util::Status st;
    if (FsScan) {
      st = FsScan(*this, path, cb, job);
    } else {
      engine::OsFileIterator walker(Vlogger, job, on_error);
      st = walker.Scan(path, cb);
    }
    if (!st) {
      logging::Error(st.error());
      Vlogger->Critical("ScanError", st.error());
      if (on_error) on_error(path, st.error());
    }
  }
}

std::optional<util::Error> VApp::FileDecorate(engine::VFile& file) {
  std::optional<util::Error> last;
  for (auto& m : Modules) {
    if (auto st = m->FileDecorate(file); !st) {
      logging::Error(st.error());
      Vlogger->Error("ModuleError", st.error());
      last = st.error();
    }
  }
  return last;
}

void VApp::EndBackup() {
  for (auto& m : Modules) {
    if (auto st = m->EndBackup(); !st) {
      Vlogger->Critical("ModuleEndError", st.error());
      logging::Error("end module error", m->GetName(), " ", st.error());
    }
  }
}

void VApp::AbortBackup() {
  for (auto& m : Modules)
    if (auto* r = dynamic_cast<modules::RunResources*>(m.get())) r->ReleaseAfterFailedRun();
}

void VApp::AfterUpdateConfig(config::JobConfig& job) {
  for (auto& m : Modules)
    if (auto st = m->AfterUpdateConfig(job); !st) logging::Error(st.error());
}

void VApp::StartGui(config::JobConfig& job) {
  for (auto& m : Modules)
    if (auto st = m->StartGui(job); !st) logging::Error(st.error());
}

// The first module to set a name or a flag wins, so list order decides; an empty answer means that
// none claimed the entry.
modules::ExtractAnswer VApp::ExtractRestore(const std::string& path, util::Reader* tar) {
  for (auto& m : Modules) {
    auto a = m->ExtractRestore(path, tar);
    if (a.name || a.flag) return a;
  }
  return {};
}

util::Status VApp::RunAdd2Backup(const std::string& job_key, const std::vector<std::string>& paths,
                                 bool to_includepatterns, bool to_excludes, bool to_excludepatterns,
                                 bool reset) {
  auto cfg = config::ReadConfig();
  if (!cfg) return util::Fail(cfg.error());
  cfg->HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true}, job_key);
  config::JobConfig job = cfg->GetJob(job_key);
  // Empties all four lists, not just the one about to receive the paths.
  if (reset) {
    job.Files.Include.clear();
    job.Files.Includepattern.clear();
    job.Files.Exclude.clear();
    job.Files.Excludepattern.clear();
  }
  // The first true flag decides: with both to_excludes and to_excludepatterns set, the paths go to
  // Exclude. With no flag they go to Include.
  auto& target = to_includepatterns   ? job.Files.Includepattern
                 : to_excludes        ? job.Files.Exclude
                 : to_excludepatterns ? job.Files.Excludepattern
                                      : job.Files.Include;
  target.insert(target.end(), paths.begin(), paths.end());
  // Runs after the insertion so the new paths are reduced along with the old ones. The job is a
  // copy, so it must be stored back before Save.
  job.ReduceIncludesExcludes();
  cfg->Jobs[job_key] = job;
  return cfg->Save();
}

void VApp::RunAddHypervisor(const std::string& job_key, const std::string& id, const std::string& type,
                            const std::string& url, const std::string& user, const std::string& password,
                            bool insecure) {
  auto cfg = config::ReadConfig();
  if (!cfg) {
    logging::Error(cfg.error());
    return;
  }
  // Uses find because indexing would create an empty job under an unknown key; such a key changes
  // nothing and saves nothing.
  auto it = cfg->Jobs.find(job_key);
  if (it == cfg->Jobs.end()) return;
  // The values are positional and differ from the parameter order: insecure comes before user and
  // password.
  it->second.Hypervisors.push_back({id, type, url, insecure, user, password});
  (void)cfg->Save();
}

}  // namespace app
