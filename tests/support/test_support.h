// Shared test fixtures: temporary folders, running the real binary, a recording HTTP peer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

namespace fs = std::filesystem;

// A fresh folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& content);

// Path of the built vexo executable (from VEXO_BIN).
std::string VexoBin();

struct ProcResult {
  int exit_code = -1;  // -1 when killed by a signal
  int term_signal = 0;
  std::string out;
  std::string err;
};

struct ProcOptions {
  std::vector<std::string> args;               // argv without argv[0]
  std::map<std::string, std::string> env_set;  // added or replaced
  std::vector<std::string> env_unset;
  std::string cwd;
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  // Run as this user and group (via setresuid in the child) when >= 0.
  int uid = -1;
  int gid = -1;
};

// Runs exe with opts, waits (bounded by the timeout, then SIGKILL) and captures both outputs.
ProcResult RunProcess(const std::string& exe, const ProcOptions& opts);

// A child process started in the background, for tests that signal it.
class Child {
 public:
  Child(const std::string& exe, const ProcOptions& opts);
  ~Child();
  int pid() const { return pid_; }
  void Signal(int sig);
  ProcResult Wait(std::chrono::milliseconds timeout);
  // Reads what the child wrote to stdout so far.
  std::string StdoutSoFar();

 private:
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool done_ = false;
  void Drain(bool block_until_eof);
};

// One recorded HTTP request.
struct Recorded {
  std::string method, path, body;
  std::multimap<std::string, std::string> params;  // query and form members
  std::multimap<std::string, std::string> headers;
};

// Serves an httplib server on 127.0.0.1 with a port the system chooses, on a thread of its own.
// Start after the routes are set; destruction stops the server and joins the thread, so declare it
// after everything the handlers use.
class ServerThread {
 public:
  ServerThread() = default;
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  void Start(httplib::Server& srv);
  void Stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server* srv_ = nullptr;
  std::thread th_;
  int port_ = 0;
};

// An HTTP server on 127.0.0.1 with an OS-chosen port that records every request and answers
// with the handler's status and body (200 "" by default).
class RecordingServer {
 public:
  using Handler = std::function<void(const Recorded&, int& status, std::string& body)>;
  RecordingServer();
  ~RecordingServer();
  void SetHandler(Handler h);
  int port() const { return run_.port(); }
  std::string url() const { return run_.url(); }
  std::vector<Recorded> Requests();
  // Waits until at least n requests arrived or the timeout passed; returns the count seen.
  size_t WaitForRequests(size_t n, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::mutex mu_;
  std::vector<Recorded> reqs_;
  Handler handler_;
  ServerThread run_;
};

// A TCP port on 127.0.0.1 that refuses connections (bound and closed).
int RefusedPort();

}  // namespace testsupport
