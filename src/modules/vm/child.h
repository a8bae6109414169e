// Child processes of the disk reader: the storage tool, run to completion with both outputs
// kept, and qemu-nbd, left running in the background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace modules::vm {

struct Captured {
  int status = 0;  // as waitpid gives it
  std::string out, err;
};

// Starts argv (argv[0] searched in PATH when it has no slash) and waits for its end. An error
// only when it could not start; the exit status is the caller's to judge.
util::Result<Captured> RunCaptured(const std::vector<std::string>& argv);

// Starts argv in the background: standard output discarded, standard error shared. `env` entries
// ("NAME=value") replace or add to this process's environment for the child.
util::Result<pid_t> StartBackground(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {});

// "exit status N" or "signal: <name>", as a status reads in errors.
std::string ExitText(int status);
bool ExitedOk(int status);

}  // namespace modules::vm
