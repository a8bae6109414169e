/*
 * Runs programs as child processes and plays the HTTP server they talk to. RunProcess wraps a
 * Child, whose constructor spawns the program with three pipes; Wait then alternates between
 * draining output and checking for exit until the program ends or the deadline passes.
 * RecordingServer answers from a ServerThread on a loopback port, and its handler and request list
 * share one mutex because requests arrive on other threads than the test's. Temporary folders and
 * whole-file reads and writes complete the set.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

// mkdtemp fills in the X's in place and creates the folder for its owner only; the permissions are
// then opened so that a child running under another uid can use it.
TempDir::TempDir() {
  fs::path base = std::getenv("VEXO_TEST_TMP") ? std::getenv("VEXO_TEST_TMP") : fs::temp_directory_path();
  fs::create_directories(base);
  std::string tmpl = (base / "vexo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::permissions(path_, fs::perms::all);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string VexoBin() {
  const char* b = std::getenv("VEXO_BIN");
  return b ? b : "vexo";
}

namespace {

std::vector<std::string> BuildEnv(const ProcOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto i = kv.find('=');
    if (i != std::string::npos) env[kv.substr(0, i)] = kv.substr(i + 1);
  }
  // Removals come before additions, so a name in both lists ends up set. That is how a case can
  // pass LOG_LEVEL although the world's options unset it.
  for (auto& u : o.env_unset) env.erase(u);
  for (auto& [k, v] : o.env_set) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int Spawn(const std::string& exe, const ProcOptions& o, int* in_w, int* out_r, int* err_r) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC only the copies made by dup2 survive the exec. Otherwise the child would
  // inherit the write end of its own stdin and never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  // Everything is allocated before the fork, since a child forked from a threaded process should
  // not allocate. argv and envp point into argv_s and envs, which must not change afterwards.
  auto envs = BuildEnv(o);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    // Groups go before the uid, because after giving up root the process may no longer change
    // them. Exit code 126 means the identity could not be set, 127 that the folder or the program
    // failed.
    if (o.gid >= 0 && (setgroups(0, nullptr) != 0 || setresgid(o.gid, o.gid, o.gid) != 0)) _exit(126);
    if (o.uid >= 0 && setresuid(o.uid, o.uid, o.uid) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent gives up the child's ends; while it held a write end, reading the output would
  // never reach its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  *in_w = in[1];
  *out_r = out[0];
  *err_r = err[0];
  return pid;
}

}  // namespace

ProcResult RunProcess(const std::string& exe, const ProcOptions& opts) {
  Child c(exe, opts);
  return c.Wait(opts.timeout);
}

Child::Child(const std::string& exe, const ProcOptions& opts) {
  int in_w;
  pid_ = Spawn(exe, opts, &in_w, &out_fd_, &err_fd_);
  if (!opts.stdin_data.empty()) {
    ssize_t n = write(in_w, opts.stdin_data.data(), opts.stdin_data.size());
    (void)n;
  }
  // Closing the write end is what tells the child that its input is complete.
  close(in_w);
  // Non-blocking reads let Drain take what is there and return, even while the child is still
  // running.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // Once Wait has reaped the child its pid may belong to another process, so done_ prevents a late
  // kill.
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Child::Signal(int sig) { kill(pid_, sig); }

// Empties both pipes as far as they go. End of file closes the descriptor and marks it -1, which
// later calls skip; a failed read, such as an empty pipe, leaves it open for the next call.
void Child::Drain(bool) {
  char buf[65536];
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd < 0) continue;
    while (true) {
      ssize_t n = read(*fd, buf, sizeof buf);
      if (n > 0) {
        (fd == &out_fd_ ? out_ : err_).append(buf, n);
        continue;
      }
      if (n == 0) {
        close(*fd);
        *fd = -1;
      }
      break;
    }
  }
}

std::string Child::StdoutSoFar() {
  Drain(false);
  return out_;
}

ProcResult Child::Wait(std::chrono::milliseconds timeout) {
  ProcResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    // Draining on each round keeps a child with much output from blocking on a full pipe and never
    // exiting.
    Drain(false);
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited = true;
      // The note stands ahead of the captured stderr, which is appended below; term_signal then
      // tells of the SIGKILL.
      r.err = "[killed after timeout]\n";
      break;
    }
    // Wakes on output or after 20 ms, which bounds how late an exit is noticed. poll ignores
    // descriptors of -1, so with both closed this is a plain pause.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    poll(fds, 2, 20);
  }
  done_ = true;
  // Grandchildren may hold the pipes open; read what is there without waiting for EOF.
  for (int i = 0; i < 5 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
    Drain(false);
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, 10) <= 0) break;
  }
  r.out = out_;
  r.err += err_;
  // A process either exits or dies by a signal, so just one of the two fields is set.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

RecordingServer::RecordingServer() : srv_(std::make_unique<httplib::Server>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    for (auto& [k, v] : req.params) r.params.emplace(k, v);
    for (auto& [k, v] : req.headers) r.headers.emplace(k, v);
    if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      for (auto& [k, v] : form) r.params.emplace(k, v);
    }
    int status = 200;
    std::string body;
    Handler handler;
    {
      // The handler is copied under the lock and called outside it, so it may itself call
      // Requests() or SetHandler() without a deadlock.
      std::lock_guard lk(mu_);
      handler = handler_;
    }
    if (handler) handler(r, status, body);
    {
      std::lock_guard lk(mu_);
      // Recorded after the handler has returned, so a request counted by WaitForRequests has been
      // handled, though its response may still be on the way.
      reqs_.push_back(r);
    }
    res.status = status;
    res.set_content(body, "application/json");
  };
  srv_->Get(".*", h);
  srv_->Post(".*", h);
  srv_->Put(".*", h);
  srv_->Delete(".*", h);
  run_.Start(*srv_);
}

// The handlers capture this, so the server thread has to end before the members they use are
// destroyed.
RecordingServer::~RecordingServer() { run_.Stop(); }

void ServerThread::Start(httplib::Server& srv) {
  srv_ = &srv;
  // Binding happens on the calling thread, so the port is known before the server thread starts.
  port_ = srv.bind_to_any_port("127.0.0.1");
  th_ = std::thread([&srv] { srv.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it (bounded) before handing out the server.
  for (int i = 0; i < 500 && !srv.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void ServerThread::Stop() {
  if (srv_ != nullptr) srv_->stop();
  if (th_.joinable()) th_.join();
}

void RecordingServer::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::vector<Recorded> RecordingServer::Requests() {
  std::lock_guard lk(mu_);
  return reqs_;
}

// Returns the count last seen: it may exceed n, and a value below n means that the timeout passed.
size_t RecordingServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t c;
    {
      std::lock_guard lk(mu_);
      c = reqs_.size();
    }
    if (c >= n || std::chrono::steady_clock::now() > deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Lets the kernel pick a free loopback port and closes the socket without listening, so a
// connection there is refused as long as nobody else takes the port.
int RefusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

}  // namespace testsupport
