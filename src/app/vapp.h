// The application object: one per process. Carries the configuration copies of the operation in
// progress, the verbosity, the module list, the remote log channel and the application defaults,
// and fans every module hook out over the list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/vlog.h"
#include "config/app_config.h"
#include "config/config.h"
#include "engine/os_file_iterator.h"
#include "modules/factory.h"

namespace app {

class VApp {
 public:
  std::optional<config::Config> Cfg;
  std::optional<config::Config> TempCfg;
  logging::Level VerbosityLevel = logging::Level::Warning;
  modules::ModuleList Modules;
  std::shared_ptr<api::VLoggerCnx> Vlogger;
  config::AppConfig AppConfig;

  // Walks one include on the file system; empty means the engine's walker (tests replace it).
  using FsScanFn = std::function<util::Status(VApp&, const std::string& root, const modules::ScanCallback&,
                                              const config::JobConfig&)>;
  FsScanFn FsScan;

  // Reads the configuration into Cfg and TempCfg (two independent copies).
  util::Status readConfig();

  // Module fan-out.
  std::pair<config::JobConfig, std::optional<util::Error>> StartBackup(const std::string& job_key,
                                                                       config::JobConfig job);
  // on_error hears of every entry or folder that could not be read, and of every include whose
  // walk failed.
  void ScanCb(const modules::ScanCallback& cb, config::JobConfig job,
              const engine::ScanErrorFn& on_error = {});
  std::optional<util::Error> FileDecorate(engine::VFile& file);
  void EndBackup();
  // A run that failed after StartBackup: the modules that hold run resources release them.
  void AbortBackup();
  void AfterUpdateConfig(config::JobConfig& job);
  void StartGui(config::JobConfig& job);
  modules::ExtractAnswer ExtractRestore(const std::string& path, util::Reader* tar);

  // Points the remote log channel at a job, with a fresh log client.
  void PointVloggerAt(const config::JobConfig& job);

  // The calc command: walks the job's selection and records its totals in the configuration.
  util::Status RunCalc(const std::string& job_key);

  util::Status RunAdd2Backup(const std::string& job_key, const std::vector<std::string>& paths,
                             bool to_includepatterns, bool to_excludes, bool to_excludepatterns, bool reset);
  void RunAddHypervisor(const std::string& job_key, const std::string& id, const std::string& type,
                        const std::string& url, const std::string& user, const std::string& password,
                        bool insecure);
};

// Builds the process's object: defaults, modules, remote log channel and its signal watch.
std::shared_ptr<VApp> NewVApp();

// As NewVApp, with a given module list and without a signal watch (tests).
std::shared_ptr<VApp> NewVAppWithModules(modules::ModuleList mods);

// Name of a signal as the logs show it ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace app
