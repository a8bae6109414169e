// What the route handlers share: the request and answer records and the handler environment.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/vfile.h"
#include "web/auth.h"
#include "web/server.h"

namespace web {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Request {
  const httplib::Request& raw;
  const std::string& method;
  const std::string& path;
  const std::string& body;
  // GetOneQueryParam: the first value, or empty.
  std::string Query(const std::string& name) const;
  // extractJobId: the third piece of the path split on "/".
  std::string JobId() const;
};

struct Reply {
  int status = 0;  // 0 until something is written; sent as 200
  std::string body;
  std::string content_type;
  // The plain-text error helper: the message and a line feed.
  void Error(int code, const std::string& msg);
  // Jsonify: compact JSON, logged at info level unless it carries secrets.
  void Json(const ojson& v, bool log = true);
  void Json(const json& v, bool log = true);
  void Text(int code, std::string text);
};

// The handlers' environment: the narrow context plus the server's own pieces.
struct Env {
  Context& ctx;
  TokenStore& tokens;
  int self_pid;
  // Runs work beside the server; joined when the server ends.
  std::function<void(std::function<void()>)> background;
  // The program started for backups and restores.
  std::string exe;
};

using Handler = void (*)(Env&, const Request&, Reply&);

// Job keys end up in file names: no "/", no NUL, not "." or "..", not empty.
bool ValidJobKey(const std::string& key);
// Paths from the interface: absolute or module-scheme paths without a ".." segment.
bool ValidBrowsePath(const std::string& path);

// Users and authentication.
void AuthenticateHandler(Env&, const Request&, Reply&);
void CredentialsListHandler(Env&, const Request&, Reply&);
void CredentialsUpdateHandler(Env&, const Request&, Reply&);
void CredentialsDeleteHandler(Env&, const Request&, Reply&);

// Jobs and configuration.
void VersionHandler(Env&, const Request&, Reply&);
void ConfigHandler(Env&, const Request&, Reply&);
void CheckPortHandler(Env&, const Request&, Reply&);
void JobsHandler(Env&, const Request&, Reply&);
void JobConfigHandler(Env&, const Request&, Reply&);
void JobUpdateConfigHandler(Env&, const Request&, Reply&);
void JobInfoHandler(Env&, const Request&, Reply&);
void RegisterHandler(Env&, const Request&, Reply&);
void CheckHandler(Env&, const Request&, Reply&);
void JobSaveRemoteDiskSaveHandler(Env&, const Request&, Reply&);
void JobSaveHypervisorSaveHandler(Env&, const Request&, Reply&);
void JobRenameHandler(Env&, const Request&, Reply&);
void JobAddHandler(Env&, const Request&, Reply&);
void JobDeleteHandler(Env&, const Request&, Reply&);

// Browsing, restore and tasks.
void TreenodeHandler(Env&, const Request&, Reply&);
void RestoTreenodeHandler(Env&, const Request&, Reply&);
void RestoTreenodeAllHandler(Env&, const Request&, Reply&);
void RestoVersionsHandler(Env&, const Request&, Reply&);
void StatsHandler(Env&, const Request&, Reply&);
void ProgressHandler(Env&, const Request&, Reply&);
void RunCalcHandler(Env&, const Request&, Reply&);
void RunBackupHandler(Env&, const Request&, Reply&);
void RunSynchroHandler(Env&, const Request&, Reply&);
void RunRestoreHandler(Env&, const Request&, Reply&);
void KillCurrentTaskHandler(Env&, const Request&, Reply&);

// Shared by the job and browse handlers.
// newNodeInfo: the selection-tree node of a local path, its state from the job's selection.
util::Result<engine::BackupNodeInfo> newNodeInfo(const config::JobConfig& job, const std::string& path,
                                                 const std::string& name);
// A node's state: "selected" (an include), "excluded" (inside an exclude), "included" (inside an
// include), "contains" (holds an include) or empty, the first that holds.
std::string SelectionState(const config::JobConfig& job, std::string_view path);

// SelectionState for the entries of one folder, with what the folder decides for all of them
// worked out once: comparing each of 100,000 entries with every include and exclude took seconds.
class FolderStates {
 public:
  // listed: the folder as listed, with a trailing "/". job must outlive this.
  FolderStates(const config::JobConfig& job, std::string_view listed);
  // path: listed followed by name, an entry's name as the folder lists it (not "." or "..").
  std::string State(std::string_view path, std::string_view name) const;

 private:
  const config::JobConfig& job_;
  bool plain_ = false;
  std::vector<bool> folderInInclude_, folderInExclude_;
};
// The job's configuration with the key from the path; an unknown key gives an empty job.
util::Result<config::Config> ReadConfigLogged(const char* who);
std::vector<std::string> filepathParents(const std::string& path);
std::string SlashDir(const std::string& path);

}  // namespace web
