/*
 * Starts helper programs through posix_spawnp, without a shell in between. RunCaptured waits for
 * the program and returns both output streams with the raw wait status, which ExitText and
 * ExitedOk interpret. StartBackground returns as soon as the program is started and leaves waiting
 * for it to the caller.
 */
#include "modules/vm/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace modules::vm {

namespace {

util::Result<pid_t> spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* fa,
                          const std::vector<std::string>& env = {}) {
  if (argv.empty()) return util::Fail("exec: no command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (!env.empty()) {
    // The child gets the parent's variables except those that env sets anew, so no name is passed
    // twice on that account.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        const auto eq = x.find('=');
        // The "=" is part of the comparison: "LANG=C" replaces "LANG=de" but not "LANGUAGE=de". An
        // x without "=" gives npos and replaces nothing.
        return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& x : env) envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], fa, nullptr, args.data(), env.empty() ? environ : envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return util::Fail("fork/exec " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "unknown status " + std::to_string(status);
}

bool ExitedOk(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

util::Result<Captured> RunCaptured(const std::vector<std::string>& argv) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child; the copies that dup2 makes as 1 and 2 do
  // not inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return util::Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return util::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto pid = spawn(argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return util::Fail(pid.error());
  }
  Captured c;
  int fds[2] = {out[0], err[0]};
  std::string* bufs[2] = {&c.out, &c.err};
  char buf[8192];
  // Both pipes are drained together, because a child blocked on a full one would never finish the
  // other. End of file can arrive only because the parent has closed its own write ends.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0, map[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        // p holds only the open streams, so map leads back: once stdout has ended, p[0] is stderr
        // and map[0] is 1.
        map[n++] = i;
      }
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up may come with data still in the pipe, so it is read like ordinary input until
      // read returns 0.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = map[k];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
  // Waiting comes after draining, since a child stuck writing would not exit; an interrupted wait
  // is repeated.
  while (::waitpid(*pid, &c.status, 0) < 0 && errno == EINTR) {
  }
  return c;
}

util::Result<pid_t> StartBackground(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; standard input and error remain those of the parent.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(argv, &fa, env);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace modules::vm
