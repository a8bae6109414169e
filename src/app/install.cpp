// Machine registration.
#include "app/install.h"

#include "catalog/synchro.h"
#include "config/config.h"
#include "platform/log.h"

namespace app {

util::Status RunInstall(VApp& application, const std::string& server_url, const std::string& contract_key,
                        const std::string& machine_name, const std::string& job_key,
                        const protocol::ClientOptions& opts) {
  // Has to precede ReadConfig: a machine being registered for the first time may have no file to
  // read.
  if (auto st = config::CreateConfigFileIfMissing(); !st) {
    logging::Error(st.error());
    return st;
  }
  auto cfg = config::ReadConfig();
  if (!cfg) {
    logging::Error("RunInstall ReadConfig error - ", cfg.error());
    return util::Fail(cfg.error());
  }

  config::JobConfig job = cfg->GetJob(job_key);
  std::shared_ptr<protocol::Client> client = protocol::NewClient(job, opts);
  auto answer = client->Register(server_url, contract_key, machine_name);
  // Closed before the answer is checked, so the failure path releases the connection too.
  client->Close();
  if (!answer) {
    logging::Error("Register:", answer.error());
    return util::Fail(answer.error());
  }

  // AddJob and Save come before the download because RunSynchroForJob is given only the job key:
  // the new credentials reach it through the saved file, not through this local cfg.
  cfg->AddJob(server_url, machine_name, answer->ClientId, answer->ClientKey, job_key);
  if (auto st = cfg->Save(); !st) {
    logging::Error("RunInstall Save error - ", st.error());
    return st;
  }
  logging::Info("register success uid = ", answer->ClientId);

  return catalog::RunSynchroForJob(job_key, opts);
}

}  // namespace app
