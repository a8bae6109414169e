/*
 * Builds the command line, parses it and runs the chosen command. The Register functions add their
 * commands through Context::Add, which records for each a handler and the number of arguments it
 * accepts. Execute then parses, checks that number, settles the job key, runs PreRun and calls the
 * handler, in that order. Context carries the flags that parsing writes and the handlers read.
 * Usage errors go through UsageError and return 1, while help returns 0 without running a handler.
 */
#include "cli/root.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"
#include "config/paths.h"
#include "platform/detect_os.h"
#include "platform/log.h"
#include "util/strings.h"

namespace cli {

namespace {

// Standard help, except that restore leaves out its usage line (its long help shows the syntax).
class VexoFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_name() == "restore") return "";
    return CLI::Formatter::make_usage(app, name);
  }
  // Sub-commands sorted by name, whatever the registration order.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    // An empty group name marks a hidden command, such as runService, which still runs but is not
    // listed.
    auto subs = app->get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); });
    if (subs.empty()) return "";
    std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->get_name() < b->get_name(); });
    std::string out = "\nSubcommands:\n";
    for (const CLI::App* s : subs) out += make_subcommand(s);
    return out;
  }
};

// Runs before the command line is parsed, so the level comes from LOG_LEVEL and --confdir has no
// effect on the path read here. PreRun sets the logger's level again from the flags.
void initializeLogging() {
  std::string path = config::GetLogfilePath();
  logging::Level level = logging::LevelFromEnv(std::getenv("LOG_LEVEL"));
  logging::SetLevel(level);
  logging::AddFileHook(path, level);
}

// Pre-run step of every command: data folder, verbosity, plain logger, log level.
util::Status PreRun(Context& ctx) {
  if (!ctx.flags.ConfDir.empty()) config::SetAltDataDir(ctx.flags.ConfDir);
  // Verbose replaces the level before it is parsed below, so "-v -l debug" ends up at INFO.
  if (ctx.flags.Verbose) {
    ctx.application->VerbosityLevel = logging::Level::Info;
    ctx.flags.LogLevel = "INFO";
  }
  logging::SetPlainOutput(STDOUT_FILENO);
  auto lvl = logging::ParseLevel(ctx.flags.LogLevel);
  if (!lvl) return util::Fail(lvl.error());
  logging::SetLevel(*lvl);
  return {};
}

// Options that take a value, so that the GUI switch does not read their values as commands.
bool TakesValue(const std::string& a) {
  return a == "-l" || a == "--log-level" || a == "--confdir" || a == "--job" || a == "--jobid";
}

// True when the arguments name no command. "--job a1 -v" gives true, because a1 is skipped as the
// value of --job; "--job a1 info" gives false at info. The help flag is noticed just up to the
// point where the scan stops.
bool DesignatesRoot(const std::vector<std::string>& args, bool* help) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") *help = true;
    // What follows "--" is positional, so the root is meant just when nothing follows.
    if (a == "--") return i + 1 >= args.size();
    if (a.starts_with("-")) {
      // Covers the two-word form. "--job=a1" is a single word that does not match TakesValue, so
      // nothing more is skipped. A new root option with a value must be added there too.
      if (TakesValue(a)) ++i;
      continue;
    }
    return false;
  }
  return true;
}

// The deepest parsed sub-command.
const CLI::App* Selected(const CLI::App* app) {
  // Without a filter get_subcommands returns the parsed ones, and the root accepts at most one.
  // For "service start" the recursion goes from the root to service and then to start.
  for (const CLI::App* sub : app->get_subcommands()) return Selected(sub);
  return app;
}

// Shows the message with the help on stdout and also logs it. The 1 returned is meant as the exit
// status, so callers return it directly.
int UsageError(Context& ctx, const CLI::App* app, const std::string& msg) {
  std::cout << "Error: " << msg << "\n";
  std::cout << HelpText(app) << std::flush;
  logging::Error(util::Error(msg));
  return 1;
}

// The job key by command-line order: the last of --job/--jobid given wins.
void ResolveJobKey(Context& ctx, const CLI::App* app) {
  // Both options write the same JobKey, so parsing alone need not leave the one typed last.
  // Starting at the selected command and going up, each level is read backwards: for "--jobid b
  // --job a" the first match is --job, which sets a.
  for (const CLI::App* a = app; a; a = a->get_parent()) {
    const auto& order = a->parse_order();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const std::string& n = (*it)->get_name();
      if (n == "--job" || n == "--jobid") {
        ctx.flags.JobKey = (*it)->results().empty() ? ctx.flags.JobKey : (*it)->results().back();
        return;
      }
    }
  }
}

}  // namespace

const CLI::App* FindSubcommand(const CLI::App* app, const std::string& name) {
  // The filter that accepts everything matters: without one, CLI11 returns just the sub-commands
  // already parsed, and this is also called before parsing.
  for (const CLI::App* s : app->get_subcommands([](const CLI::App*) { return true; }))
    if (s->get_name() == name) return s;
  return nullptr;
}

std::string HelpText(const CLI::App* app) {
  std::vector<std::string> names;
  // Walking up while inserting at the front puts the root first, as in "vexo service install".
  for (const CLI::App* a = app; a; a = a->get_parent()) names.insert(names.begin(), a->get_name());
  // Not App::help(): it describes the parsed sub-command instead, so `vexo help` would print the
  // help of `help` rather than the root's.
  return app->get_formatter()->make_help(app, util::Join(names, " "), CLI::AppFormatMode::Normal);
}

CLI::App* Context::Add(const std::string& name, const std::string& short_help, Arity arity, Handler handler,
                       CLI::App* parent) {
  CLI::App* p = parent ? parent : &root;
  CLI::App* sub = p->add_subcommand(name, short_help);
  // Options the sub-command does not know are passed to its parent, so "vexo info --job a1" works
  // like "vexo --job a1 info".
  sub->fallthrough();
  sub->set_help_flag("-h,--help", "help for " + name);
  // Allocated on its own because the option below is bound to the args field: moving the pointer
  // into the map leaves that address unchanged. CLI11 accepts any number of arguments there, and
  // Execute checks the arity.
  auto cmd = std::make_unique<Command>();
  cmd->app = sub;
  cmd->arity = arity;
  cmd->handler = std::move(handler);
  // A group (no handler) dispatches to its own sub-commands and takes no arguments.
  if (cmd->handler) sub->add_option("args", cmd->args)->expected(0, -1);
  commands[sub] = std::move(cmd);
  return sub;
}

bool Context::Privileged() const {
  return flags.Privileged || platform::IamRoot(application->AppConfig.Platform);
}

bool PrivilegedGate(Context& ctx, const std::string& command, bool log_instead_of_print) {
  // A caller must stop when this returns false; the user has been told by then, on the console or
  // in the log.
  if (ctx.Privileged()) return true;
  if (log_instead_of_print) {
    logging::Info("Run as root with the --privileged flag");
  } else {
    std::cout << "Run as root with the --privileged flag" << std::endl;
  }
  logging::Debug("RunSudo: No effect on linux", command);
  return false;
}

std::string readText(const std::string& prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  // At end of input the line stays empty, so callers get an empty string. The trim removes a
  // carriage return left by Windows line endings.
  std::getline(std::cin, line);
  return util::Trim(line, "\r\n");
}

int Execute(int argc, char** argv) {
  initializeLogging();
  auto application = app::NewVApp();

  CLI::App root(std::string("Vexo backup client cli - Version ") + kVersion, "vexo");
  root.formatter(std::make_shared<VexoFormatter>());
  root.set_help_flag("-h,--help", "help for vexo");
  // Zero is allowed so that a bare "vexo" reaches the help below instead of failing to parse.
  root.require_subcommand(0, 1);
  // Must exist before the options are added, since they are bound to its flags, and must live
  // until the handler has returned.
  Context ctx{root, application, {}, {}};
  root.add_option("--confdir", ctx.flags.ConfDir, "config folder");
  root.add_option("--job", ctx.flags.JobKey, "Job id")->capture_default_str();
  root.add_option("--jobid", ctx.flags.JobKey, "Job id")->capture_default_str();
  root.add_flag("-v,--verbose", ctx.flags.Verbose, "Set LogLevel Info ( overwrite log-level)");
  root.add_option("-l,--log-level", ctx.flags.LogLevel, "Log level (debug, info, warn, error, fatal, panic")
      ->capture_default_str();
  root.add_flag("--privileged", ctx.flags.Privileged, "default: false.");

  // Registered by name so that the help lists them sorted.
  RegisterBackupCommands(ctx);
  RegisterCalcCommand(ctx);
  RegisterConfigCommands(ctx);
  RegisterDiskCommands(ctx);
  RegisterHelpCommands(ctx);
  RegisterInfoCommands(ctx);
  RegisterInstallCommand(ctx);
  RegisterScheduleCommands(ctx);
  RegisterReportCommands(ctx);
  RegisterRestoreCommands(ctx);
  RegisterRunCronCommands(ctx);
  RegisterServiceCommands(ctx);
  RegisterSynchroCommand(ctx);
  RegisterUpdateCommand(ctx);
  RegisterUpdateConfigCommand(ctx);
  RegisterWebCommands(ctx);

  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  // With V_RUN_GUI set to 1, a line without a command starts the GUI. The name goes in front and
  // the root options still work through fallthrough: "--job a1" becomes "wgui --job a1".
  if (DesignatesRoot(args, &help) && !help) {
    const char* gui = std::getenv("V_RUN_GUI");
    if (gui && std::string(gui) == "1" && FindSubcommand(&root, "wgui")) {
      args.insert(args.begin(), "wgui");
    }
  }

  // CLI11 takes the arguments of a vector from its back, so they have to be handed over in
  // reverse.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  // The specific exception classes derive from CLI::ParseError, so its handler must stay last or
  // it would turn a request for help into an error.
  try {
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    std::cout << HelpText(Selected(&root)) << std::flush;
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All) << std::flush;
    return 0;
  } catch (const CLI::ExtrasError& e) {
    const CLI::App* sel = Selected(&root);
    std::string msg = e.what();
    // No command was recognised, so the first word that is not an option is named in the message
    // in place of CLI11's own text.
    if (sel == &root && !args.empty()) {
      for (auto& a : args)
        if (!a.starts_with("-")) {
          msg = "unknown command \"" + a + "\" for \"vexo\"";
          break;
        }
    }
    return UsageError(ctx, sel, msg);
  } catch (const CLI::ParseError& e) {
    return UsageError(ctx, Selected(&root), e.what());
  }

  const CLI::App* sel = Selected(&root);
  auto it = ctx.commands.find(sel);
  // A line without a command is not an error: it prints the root help and returns 0, before the
  // data folder or log level is applied.
  if (sel == &root || it == ctx.commands.end()) {
    std::cout << HelpText(sel) << std::flush;
    return 0;
  }
  Command& cmd = *it->second;
  int n = static_cast<int>(cmd.args.size());
  // Equal bounds mean an exact count, tested first for its clearer message: varch with two
  // arguments gives "accepts 1 arg(s), received 2".
  if (cmd.arity.min == cmd.arity.max && n != cmd.arity.min) {
    return UsageError(ctx, sel, fmt::format("accepts {} arg(s), received {}", cmd.arity.min, n));
  }
  if (n < cmd.arity.min) {
    return UsageError(ctx, sel,
                      fmt::format("requires at least {} arg(s), only received {}", cmd.arity.min, n));
  }
  // A negative maximum means there is no upper limit.
  if (cmd.arity.max >= 0 && n > cmd.arity.max) {
    return UsageError(ctx, sel, fmt::format("accepts at most {} arg(s), received {}", cmd.arity.max, n));
  }
  // Must come before the handler, which reads the settled key from the flags.
  ResolveJobKey(ctx, sel);
  if (auto st = PreRun(ctx); !st) return UsageError(ctx, sel, st.error().message());
  if (cmd.handler) cmd.handler(ctx, cmd.args);
  // A handler can set failure to have its error shown like a usage error, with the command's help
  // and exit status 1.
  if (ctx.failure) return UsageError(ctx, sel, ctx.failure->message());
  return 0;
}

}  // namespace cli
