/*
 * Runs the commands a job wants before and after its backup, and the shutdown. EndBackup is given
 * no job, so each StartBackup first copies what the end will need into members. A command that
 * fails is logged and its error returned to the caller.
 */
#include "modules/simple_modules.h"

#include "platform/log.h"
#include "platform/process.h"
#include "util/strings.h"

namespace modules {

util::Status ScriptModule::StartBackup(config::JobConfig& job) {
  if (!job.Script.BeforeBackup.empty()) BeforeBackupScriptPath = job.Script.BeforeBackup;
  // Stored before the early return below, so a job with only an after script still gets it run. An
  // empty setting leaves the member as it was.
  if (!job.Script.AfterBackup.empty()) AfterBackupScriptPath = job.Script.AfterBackup;
  if (BeforeBackupScriptPath.empty()) return {};
  logging::Info("Script module StartBackup ", BeforeBackupScriptPath);
  // The setting goes through a shell, so it may be a whole command line with arguments and pipes.
  std::vector<std::string> cmd{"sh", "-c", BeforeBackupScriptPath};
  logging::Info(util::Join(cmd, " "));
  auto r = platform::RunCommand(cmd);
  if (!r) {
    logging::Error("BeforeBackup: ", r.error());
    return util::Fail(r.error());
  }
  logging::Debug(r->out);
  logging::Debug(r->err);
  return {};
}

util::Status ScriptModule::EndBackup() {
  if (AfterBackupScriptPath.empty()) return {};
  logging::Info("Script module EndBackup ", AfterBackupScriptPath);
  auto r = platform::RunCommand({"sh", "-c", AfterBackupScriptPath}, {.discard_output = true});
  if (!r) {
    logging::Error("AfterBackup: ", r.error());
    return util::Fail(r.error());
  }
  return {};
}

util::Status ShutdownModule::StartBackup(config::JobConfig& job) {
  ShouldShutdown = job.ShutdownAfterBackup;
  logging::Info("ShutDown after backup  ? :", ShouldShutdown, job.ShutdownAfterBackup);
  return {};
}

util::Status ShutdownModule::EndBackup() {
  logging::Info("ShutDown module EndBackup ", ShouldShutdown);
  if (!ShouldShutdown) return {};
  logging::Info(util::Join(ShutdownCommand, " "));
  logging::Info("ShutDown now");
  auto r = platform::RunCommand(ShutdownCommand, {.discard_output = true});
  if (!r) {
    logging::Error("Shutdown:", r.error());
    return util::Fail(r.error());
  }
  return {};
}

}  // namespace modules
