// The command tree: flag variables, command registration with arity and handler, privilege gates.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/vapp.h"
#include "util/version.h"

namespace cli {

using util::kVersion;

// Variables behind the flags. --job and --jobid (and backup's own --job) share JobKey.
struct Flags {
  std::string ConfDir;
  std::string JobKey = "backup1";
  bool Verbose = false;
  std::string LogLevel = "warning";
  bool Privileged = false;
};

// How many positional arguments a command takes.
struct Arity {
  int min = 0;
  int max = -1;  // -1: no limit
  static Arity Any() { return {0, -1}; }
  static Arity Exactly(int n) { return {n, n}; }
  static Arity AtLeast(int n) { return {n, -1}; }
};

struct Context;
using Handler = std::function<void(Context&, const std::vector<std::string>& args)>;

struct Command {
  CLI::App* app = nullptr;
  Arity arity;
  Handler handler;
  std::vector<std::string> args;  // positional arguments collected by the parser
};

struct Context {
  CLI::App& root;
  std::shared_ptr<app::VApp> application;
  Flags flags;
  std::map<const CLI::App*, std::unique_ptr<Command>> commands;
  // Set by the handlers that return errors (chunkdisk, diskmeta): the command then exits with 1.
  std::optional<util::Error> failure;

  // Registers a sub-command of parent (the root when null) and returns it for its flags.
  CLI::App* Add(const std::string& name, const std::string& short_help, Arity arity, Handler handler,
                CLI::App* parent = nullptr);
  // True when --privileged was given or the user is the platform's administrative user.
  bool Privileged() const;
};

// Registration of each command group (one file each).
void RegisterInfoCommands(Context& ctx);      // version, info
void RegisterConfigCommands(Context& ctx);    // add2backup, addhypervisor
void RegisterScheduleCommands(Context& ctx);  // daemonize, schedule, schedulebackups, scheduleupdate
void RegisterServiceCommands(Context& ctx);   // service install|remove|ensure|start|stop
void RegisterHelpCommands(Context& ctx);      // help, completion
void RegisterUpdateConfigCommand(Context& ctx);
void RegisterBackupCommands(Context& ctx);  // backup, autotest
void RegisterCalcCommand(Context& ctx);
void RegisterInstallCommand(Context& ctx);
void RegisterSynchroCommand(Context& ctx);
void RegisterReportCommands(Context& ctx);   // showbackups, showfiles, showversions
void RegisterRestoreCommands(Context& ctx);  // restore, varch
void RegisterWebCommands(Context& ctx);      // runHttp, wgui
void RegisterDiskCommands(Context& ctx);     // chunkdisk, diskmeta
void RegisterRunCronCommands(Context& ctx);  // runCron, runService
void RegisterUpdateCommand(Context& ctx);

// The privileged gate of runCron, runHttp, schedule and wgui: false (and the refusal printed or
// logged) when the handler must not run.
bool PrivilegedGate(Context& ctx, const std::string& command, bool log_instead_of_print = false);

// The direct sub-command of app with that name, or null.
const CLI::App* FindSubcommand(const CLI::App* app, const std::string& name);

// The help of a command with its full command path in the usage line.
std::string HelpText(const CLI::App* app);

// Prompt on stdout without a newline, one line from stdin, CR/LF trimmed.
std::string readText(const std::string& prompt);

int Execute(int argc, char** argv);

}  // namespace cli
