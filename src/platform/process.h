// Starting child processes: captured runs for short commands, and background starts of the
// program itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct CommandOptions {
  std::vector<std::string> extra_env;  // "K=V" entries appended to the process environment
  bool capture_stderr = true;
  bool discard_output = false;  // stdout and stderr to /dev/null
  CommandResult* keep = nullptr;  // receives the exit code and captured output, also on failure
};

// Runs argv[0] (searched in PATH when it has no slash) without a shell and waits. An error when
// it cannot start, is killed by a signal, or exits non-zero ("exit status N"); the captured
// output also reaches opts.keep when given, so that a failure can quote the tool's own words.
util::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// Starts exe with args in the background, sharing stdout/stderr; logs the start; does not wait.
// Returns the pid, or -1 when it could not start.
int RunForkedCommand(const std::string& exe, const std::vector<std::string>& args);

// As RunForkedCommand, but waits; the callback runs exactly once, after a failed start or after
// the process ended.
void RunForkedCommandCallback(const std::function<void()>& cb, const std::string& exe,
                              const std::vector<std::string>& args);

}  // namespace platform
