/*
 * Starts child processes with posix_spawnp and turns their wait status into results or log lines.
 * Spawn does the start for both kinds of run: RunCommand gives it pipes or /dev/null, drains the
 * pipes and reaps the child, while RunForkedCommand lets the child inherit the parent's output and
 * hands back a pid not yet reaped. RunForkedCommandCallback takes that pid and waits on it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"

extern char** environ;

namespace platform {

namespace {

std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into v's own strings, so v must stay alive and unchanged while they are used.
// The closing null ends the list for exec: {"ls", "-l"} gives three pointers.
std::vector<char*> CPtrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

util::Error ErrnoError(const std::string& what, int err) {
  return util::Error(what + ": " + std::strerror(err));
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown status";
}

// Spawns with optional pipes for stdout/stderr. Returns pid or an error.
util::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                          int out_fd, int err_fd, bool devnull) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (devnull) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    // dup2 leaves the copy without close-on-exec, so the child keeps descriptor 1 while the pipe's
    // own descriptors vanish at exec. A negative fd leaves the parent's stream in place.
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  }
  auto args = argv;
  auto env = EnvWith(extra_env);
  auto cargs = CPtrs(args);
  auto cenv = CPtrs(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno, hence rc is passed on.
  if (rc != 0) return util::Fail(ErrnoError("exec: \"" + argv[0] + "\"", rc));
  return pid;
}

}  // namespace

util::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty()) return util::Fail("exec: no command");
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (!opts.discard_output) {
    if (pipe2(out, O_CLOEXEC) != 0) return util::Fail(ErrnoError("pipe", errno));
    if (opts.capture_stderr && pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return util::Fail(ErrnoError("pipe", errno));
    }
  }
  auto pid = Spawn(argv, opts.extra_env, out[1], err[1], opts.discard_output);
  // Our copies of the write ends must go before reading: a pipe reports EOF only once every write
  // end is closed, so the loop below would never finish.
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  CommandResult res;
  if (!pid) {
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return util::Fail(pid.error());
  }
  // Read both pipes until EOF so a chatty child never blocks on a full pipe.
  int fds[2] = {out[0], err[0]};
  std::string* bufs[2] = {&res.out, &res.err};
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0, map[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        // p holds only the open streams, so map leads back to the stream: once stdout is closed,
        // stderr sits in p[0] and map[0] is 1.
        map[n++] = i;
      }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up may come without POLLIN; it still has to reach read(), whose 0 closes the
      // stream, or poll would keep returning at once.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = map[k];
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r > 0) {
        bufs[i]->append(buf, r);
      } else if (r == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (opts.keep) *opts.keep = res;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::Fail(StatusText(status));
  return res;
}

int RunForkedCommand(const std::string& exe, const std::vector<std::string>& args) {
  logging::Info(exe, args);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = Spawn(argv, {}, -1, -1, false);
  if (!pid) {
    logging::Error("start command error", pid.error());
    return -1;
  }
  logging::Debug("command started with PID", static_cast<int>(*pid));
  return *pid;
}

void RunForkedCommandCallback(const std::function<void()>& cb, const std::string& exe,
                              const std::vector<std::string>& args) {
  int pid = RunForkedCommand(exe, args);
  if (pid > 0) {
    int status = 0;
    int r;
    // status means something only when waitpid succeeded, so r is kept to tell a failed wait from
    // a failed command.
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      logging::Error("wait command error", util::Error(std::strerror(errno)));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      logging::Error("wait command error", util::Error(StatusText(status)));
    }
  }
  cb();
}

}  // namespace platform
