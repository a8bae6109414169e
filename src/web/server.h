// The local web API: the router with every route and its handler, the middleware (cross-origin
// and cache headers, cross-site and host checks, tokens and permissions, access log) and the two
// interface archives served from memory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "modules/factory.h"
#include "util/error.h"

namespace httplib {
class Server;
}

namespace web {

// What the handlers may use of the running program. Every member is optional except where said.
struct Context {
  // The program started as a child for backups and restores; also the only program the kill
  // route stops. Empty: the running executable.
  std::string self_exe;
  // Folder holding gui.zip and static.zip, with a trailing "/". Empty: the executable's folder.
  std::string resource_dir;
  // Read only.
  modules::ModuleList modules;
  // The calculation, run in the server; it must not end the process.
  std::function<util::Status(const std::string& job_key)> run_calc;
  // Machine registration (server URL already normalised).
  std::function<util::Status(const std::string& url, const std::string& contract_key, const std::string& name,
                             const std::string& job_key)>
      register_machine;
  // Module hooks.
  std::function<void(config::JobConfig&)> after_update_config;
  std::function<void(config::JobConfig&)> start_gui;
  // Rewrites the job's cron entry after a schedule change.
  std::function<void(const config::JobConfig&)> reschedule;
  // Backup server endpoint probed by /check_port.
  std::string probe_host = "backup.vexo.example";
  int probe_port = 443;
};

class Server {
 public:
  explicit Server(Context ctx);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address ("host:port", ":port" for every address, port 0 for a free one).
  // Refuses an address that is not loopback while the configuration holds no user.
  util::Result<int> Bind(const std::string& listen);
  // Serves until Stop; the error when serving fails.
  util::Status Serve();
  void Stop();
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The runHttp command: bind, log "Running on http://<address>", serve until stopped.
util::Status RunHttp(Context ctx, const std::string& listen);

// True for 127.0.0.0/8, ::1 and localhost.
bool IsLoopbackHost(const std::string& host);

}  // namespace web
