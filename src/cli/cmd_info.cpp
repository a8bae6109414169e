// version and info.
#include <iostream>

#include "cli/cli.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/log.h"
#include "util/strings.h"

namespace cli {

namespace {

// The single argument "uid" prints just the client id, or an empty line when the job key is
// unknown. It returns before the completeness check, so it also works for a job whose settings are
// incomplete.
void RunInfo(Context& ctx, const std::vector<std::string>& args) {
  auto path = config::GetConfigPath();
  std::string cfg_path = path ? *path : "";
  std::string log_path = config::GetLogfilePath();
  auto cfg = config::ReadConfig();
  // Fatal has to end the process here, because cfg is dereferenced from this point on without
  // another check.
  if (!cfg) logging::Fatal(cfg.error());
  const std::string& key = ctx.flags.JobKey;
  if (args.size() == 1 && args[0] == "uid") {
    auto it = cfg->Jobs.find(key);
    std::cout << (it == cfg->Jobs.end() ? "" : it->second.Params.Clientid) << "\n";
    return;
  }
  std::cout << "config at " << cfg_path << "\n";
  std::cout << "log at " << log_path << "\n";
  std::cout << "data at " << config::GetDataPath() << "\n";
  std::cout << "modules " << util::BracketList(ctx.application->AppConfig.Modules) << "\n" << std::flush;
  // The paths and modules are printed first so that they show even when this check halts the run.
  // The at(key) below relies on it: for a missing job, at would throw std::out_of_range.
  cfg->HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true, .JobParamsAreIncomplete = true}, key);
  const auto& job = cfg->Jobs.at(key);
  std::cout << logging::Sprintln("Job : ", key, "  uid: ", job.Params.Clientid,
                                 "  vkey: ", util::MaskSecret(job.Params.Clientkey),
                                 "  config file: ", cfg_path)
            << "\n";
}

}  // namespace

void RegisterInfoCommands(Context& ctx) {
  ctx.Add("info", "Print info", Arity::Any(), RunInfo);
  ctx.Add("version", "show Version", Arity::Any(),
          [](Context&, const std::vector<std::string>&) { std::cout << kVersion << "\n"; });
}

}  // namespace cli
