// Job and configuration handlers.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "catalog/localdb.h"
#include "config/app_config.h"
#include "engine/os_file_iterator.h"
#include "platform/log.h"
#include "schedule/updateconfig.h"
#include "util/strings.h"
#include "util/version.h"
#include "web/handlers.h"

namespace web {

namespace {

// The keys the job form may change (the updater's table).
bool KnownJobKey(const std::string& k) {
  // The match is exact and case-sensitive, so "scheduler.Hour" is not a known key.
  // JobUpdateConfigHandler runs every key of the form through this list before it builds the
  // updater, and one unlisted name refuses the whole request.
  static const char* kKeys[] = {"params.active",
                                "scheduler.hour",
                                "scheduler.min",
                                "scheduler.monday",
                                "scheduler.tuesday",
                                "scheduler.wednesday",
                                "scheduler.thursday",
                                "scheduler.friday",
                                "scheduler.saturday",
                                "scheduler.sunday",
                                "scheduler.repetition_min",
                                "scheduler.backup_if_planning_missed",
                                "files.expression",
                                "files.includepattern",
                                "files.excludepattern",
                                "script.before_backup",
                                "script.after_backup",
                                "security.io_priority",
                                "security.max_recv_speed",
                                "security.max_send_speed",
                                "shutdown_after_backup",
                                "skip_start_synchro_if_synced_within_seconds"};
  for (const char* key : kKeys)
    if (k == key) return true;
  return false;
}

// Gives the form one text type for a schedule value that may be stored as text or as a number: the
// number 7 and the text "7" both come out as "7". A value that is not set becomes "<nil>", the
// same text ValueText produces for a JSON null.
std::string SchedText(const config::SchedValue& v) {
  switch (v.kind) {
    case config::SchedValue::Kind::Missing:
      return "<nil>";
    case config::SchedValue::Kind::Text:
      return v.text;
    case config::SchedValue::Kind::Int:
      return std::to_string(v.num);
    default:
      return v.AsText();
  }
}

// The form edits a pattern list as one text with a pattern per line; an empty list gives an empty
// text.
std::string ListField(const std::vector<std::string>& v) { return util::Join(v, "\n"); }

// A JSON number in its default text form: shortest digits, exponent form from 1e+06 on and
// below 1e-04 (1000000 gives 1e+06).
std::string NumberText(double d) {
  // Zero is settled first, which also turns negative zero into "0" rather than "-0".
  if (d == 0) return "0";
  char buf[64];
  // The number is first written in scientific form only to learn its decimal exponent: 1500000
  // gives "1.5e+06", so the mantissa is "1.5" and the exponent 6.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // Exponents from -4 to 5 fall through to the plain form below. 250000 has exponent 5 and stays
  // "250000", while 1500000 has exponent 6 and becomes "1.5e+06"; 0.0001 stays plain and 0.00001
  // becomes "1e-05".
  if (exp < -4 || exp >= 21 || (exp >= 6)) {
    std::string mant = sci.substr(0, e);
    std::string ex = sci.substr(e + 1);
    char sign = ex[0] == '-' ? '-' : '+';
    // The sign is taken off here and put back at the end, so the digits can be brought to at least
    // two places: "+06" gives "06", and a three-digit exponent such as "+100" keeps all its
    // digits.
    std::string digits = ex.substr(ex[0] == '-' || ex[0] == '+' ? 1 : 0);
    while (digits.size() > 1 && digits[0] == '0' && digits.size() > 2) digits.erase(0, 1);
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + sign + digits;
  }
  // The buffer is reused, which is fine because sci holds its own copy of the first result. The 64
  // bytes are ample, since only exponents below 6 reach this line.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Turns a form value into the text that UpdateKey takes. Strings pass unquoted, true and false
// become words, and every number goes through a double, so 30 and 30.0 both give "30". Arrays and
// objects keep their JSON text.
std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return NumberText(v.get<double>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// The names written here are the ones JobSaveRemoteDiskSaveHandler reads back, so a key renamed on
// one side must be renamed on the other or the field is lost on the next save.
ojson DiskJson(const config::Disk& d) {
  ojson j;
  j["drive"] = d.Drive;
  j["password"] = d.Password;
  j["cryptpassword"] = d.CryptPassword;
  j["unc"] = d.Unc;
  j["user"] = d.User;
  return j;
}

// These names must stay in step with those read by JobSaveHypervisorSaveHandler, because the form
// posts the whole list back.
ojson HypervisorJson(const config::Hypervisor& h) {
  ojson j;
  j["id"] = h.ID;
  j["type"] = h.Type;
  j["url"] = h.Url;
  j["insecure"] = h.Insecure;
  j["username"] = h.Username;
  j["password"] = h.Password;
  return j;
}

// Copies one member of an object into out. An absent or null member leaves out at its default, so
// the callers see an empty string or the struct's own initial value. A member of the wrong type
// makes get throw a json exception, which each caller must catch to answer 400.
template <typename T>
void Field(const json& j, const char* key, T& out) {
  if (j.contains(key) && !j[key].is_null()) out = j[key].get<T>();
}

// Parse failures come back as a failed result, not as an exception. The result may still be an
// array, a number or null, so the callers test for the shape they need before they read members.
util::Result<json> DecodeBody(const Request& req) {
  try {
    return json::parse(req.body);
  } catch (const json::exception& e) {
    // Asked only after the parse has failed: a body that is empty or all white space gets the
    // short message "EOF" in place of the parser's longer text.
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return util::Fail("EOF");
    return util::Fail(e.what());
  }
}

// Sets exists on both paths but err only when lstat fails, so err means something only when exists
// is false. The "warning" icon it then returns is what the tree shows for an included path that is
// gone.
std::string PathIcon(const std::string& path, bool* exists, std::string* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *exists = false;
    *err = "lstat " + path + ": " + std::strerror(errno);
    return "warning";
  }
  *exists = true;
  // lstat does not follow links, so a symbolic link is seen as a link and gets the folder icon
  // whatever it points to. A link whose target is missing still counts as existing.
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? "folder" : "file";
}

// Builds the tree nodes for a list of selected paths. Modules are asked first, and the disk is
// looked at only for a path that no module claims, since a module's path need not exist as a file.
// If two modules support the same scheme, the path gets a node from each.
ojson PathNodes(Env& env, config::JobConfig& job, const std::vector<std::string>& paths, bool include) {
  ojson nodes = ojson::array();
  for (const auto& path : paths) {
    bool taken = false;
    for (const auto& m : env.ctx.modules) {
      if (!m->SupportScheme(path)) continue;
      taken = true;
      // The folder icon stands when the module has no tree provider, when the lookup fails or when
      // it finds no node; a failure is logged but the path is still listed.
      std::string icon = "folder";
      if (auto tp = m->GetTreenodeProvider(job)) {
        auto n = tp->GetNodeByPath(path);
        if (!n)
          logging::Error("JobConfigHandler GetNodeByPath error - ", n.error());
        else if (*n)
          icon = (*n)->Icon;
      }
      ojson node;
      node["icon"] = icon;
      node["path"] = path;
      node["parents"] = filepathParents(path);
      nodes.push_back(std::move(node));
    }
    if (taken) continue;
    bool exists = false;
    std::string err;
    std::string icon = PathIcon(path, &exists, &err);
    if (!exists) {
      logging::Error(std::string("JobConfigHandler warning: ") + (include ? "include" : "exclude") +
                     " path does not exist on disk - " + err);
      // A missing excluded path is left out of the answer, while a missing included one stays with
      // the warning icon so the operator can see it and remove it.
      if (!include) continue;
    }
    ojson node;
    node["icon"] = icon;
    node["path"] = path;
    node["parents"] = filepathParents(path);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Takes the job by value, so whatever start_gui or a module does to it stays in this copy and
// never reaches the caller's job. The hook runs first because everything below reads the job after
// it.
ojson JobGuiConfig(Env& env, config::JobConfig job) {
  if (env.ctx.start_gui) env.ctx.start_gui(job);
  ojson j;
  ojson files;
  files["exclude"] = PathNodes(env, job, job.Files.Exclude, false);
  files["excludepattern"] = ListField(job.Files.Excludepattern);
  files["include"] = PathNodes(env, job, job.Files.Include, true);
  files["includepattern"] = ListField(job.Files.Includepattern);
  files["expression"] = job.Files.Expression;
  j["files"] = std::move(files);
  // The label and the registration fields are fixed blanks whatever the job holds, and registered
  // is always false here. JobInfoHandler is the one that reports the client id, the server and the
  // real registration state.
  j["label"] = "";
  ojson params;
  params["clientid"] = "";
  params["clientkey"] = "";
  params["server"] = "";
  params["registered"] = false;
  params["active"] = job.Params.Active;
  j["params"] = std::move(params);
  const auto& s = job.Scheduler;
  ojson sch;
  sch["hour"] = SchedText(s.Hour);
  sch["min"] = SchedText(s.Min);
  sch["monday"] = s.Monday;
  sch["tuesday"] = s.Tuesday;
  sch["wednesday"] = s.Wednesday;
  sch["thursday"] = s.Thursday;
  sch["friday"] = s.Friday;
  sch["saturday"] = s.Saturday;
  sch["sunday"] = s.Sunday;
  sch["repetition_min"] = SchedText(s.RepetitionMin);
  sch["backup_if_planning_missed"] = s.BackupIfPlanningMissed;
  j["scheduler"] = std::move(sch);
  ojson sec;
  sec["max_recv_speed"] = job.Security.MaxRecvSpeed;
  sec["max_send_speed"] = job.Security.MaxSendSpeed;
  sec["io_priority"] = job.Security.IoPriority;
  j["security"] = std::move(sec);
  j["shutdown_after_backup"] = job.ShutdownAfterBackup;
  ojson disks = ojson::array();
  // RemoteDisk is a list of maps. The form gets a flat list without the map keys, which the save
  // handler makes anew from the position of each disk.
  for (const auto& m : job.RemoteDisk)
    for (const auto& [k, d] : m) disks.push_back(DiskJson(d));
  j["remote_disk"] = std::move(disks);
  ojson script;
  script["before_backup"] = job.Script.BeforeBackup;
  script["after_backup"] = job.Script.AfterBackup;
  j["script"] = std::move(script);
  // An empty list is sent as null, not as an empty array, so the reader of this answer must accept
  // both null and an array.
  if (job.Hypervisors.empty()) {
    j["hypervisor"] = nullptr;
  } else {
    ojson hv = ojson::array();
    for (const auto& h : job.Hypervisors) hv.push_back(HypervisorJson(h));
    j["hypervisor"] = std::move(hv);
  }
  return j;
}

// Tries each address of the host in turn until one accepts a connection. The timeout covers one
// address, not the whole call: with 1000 ms and three silent addresses it can take about three
// seconds, plus the time the name lookup needs.
bool TcpReachable(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    // The socket is non-blocking so that connect returns at once and poll can bound the wait; a
    // blocking connect could hold the worker far longer than timeout_ms.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll gives 0 on a timeout, which leaves ok false and moves on to the next address.
      if (::poll(&p, 1, timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also makes the socket writable, so poll alone cannot tell success
        // from failure. SO_ERROR holds the outcome of the connect, and 0 means it went through.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// Reads the configuration for a handler whose job key comes from the path.
bool JobKeyOk(const Request& req, Reply& out, std::string* key) {
  *key = req.JobId();
  // On a bad key the 400 answer is already written, so a caller that gets false must return
  // without touching the reply.
  if (!ValidJobKey(*key)) {
    out.Error(400, "invalid job key");
    return false;
  }
  return true;
}

}  // namespace

// Logs a failed read under the handler's name and hands the result back unchanged; the caller
// still has to test it and choose the answer.
util::Result<config::Config> ReadConfigLogged(const char* who) {
  auto cfg = config::ReadConfig();
  if (!cfg) logging::Error(std::string(who) + " ReadConfig could not parse config file - ", cfg.error());
  return cfg;
}

void VersionHandler(Env&, const Request&, Reply& out) {
  std::string v = util::kVersion;
  // Keeps the part before the first space, so "1.2 abc" gives "1.2". Without a space, find returns
  // npos and substr keeps the whole text.
  out.Text(200, v.substr(0, v.find(' ')));
}

void ConfigHandler(Env&, const Request&, Reply& out) {
  auto s = config::GetAppConfigString();
  if (!s) {
    logging::Error(s.error());
    out.status = 200;
    return;
  }
  out.Text(200, *s);
}

void CheckPortHandler(Env& env, const Request&, Reply& out) {
  ojson j;
  j["log"] = true;
  // The wait is one second for each address of the probe host, and the request is held for that
  // time.
  j["server"] = TcpReachable(env.ctx.probe_host, env.ctx.probe_port, 1000);
  out.Json(j);
}

void JobsHandler(Env&, const Request&, Reply& out) {
  // A fresh installation has no file yet, so it is created before the read. A failure here is only
  // logged, and the read below then decides the outcome: an unreadable file gives an empty list,
  // not an error status.
  if (auto st = config::CreateConfigFileIfMissing(); !st) logging::Error(st.error());
  auto cfg = config::ReadConfig();
  ojson list = ojson::array();
  if (!cfg) {
    std::printf("%s\n", cfg.error().message().c_str());
  } else {
    for (const auto& [key, job] : cfg->Jobs) {
      ojson e;
      e["id"] = key;
      e["label"] = job.Label;
      list.push_back(std::move(e));
    }
  }
  out.Json(list);
}

void JobInfoHandler(Env&, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto cfg = ReadConfigLogged("JobInfoHandler");
  if (!cfg) {
    out.Error(500, cfg.error().message());
    return;
  }
  config::JobConfig job = cfg->GetJob(key);
  json j;
  j["id"] = key;
  j["client_id"] = job.Params.Clientid;
  j["server"] = job.Params.Server;
  // A job counts as registered only when it has both a client id and a client key. Without both,
  // the local database is not opened and the blank defaults below are what the client gets.
  const bool registered = !job.Params.Clientid.empty() && !job.Params.Clientkey.empty();
  j["registered"] = registered;
  // The defaults go in first so that these names are present in every answer; the values found in
  // the database overwrite them further down.
  for (const char* k :
       {"user_nom_machine", "user_last_backup", "user_historique", "contrat_libelle", "contrat_email_alerte"})
    j[k] = "";
  // sync_ok takes three forms: false when the job is unregistered or the database holds no infos,
  // the text "0" when the database cannot be opened, and the text "1" when infos were found.
  j["sync_ok"] = false;
  if (registered) {
    auto db = catalog::NewRODB(key);
    if (!db) {
      j["sync_ok"] = "0";
    } else {
      auto infos = (*db)->GetInfos();
      if (infos && !infos->empty()) {
        logging::Info(util::Join(
            [&] {
              std::vector<std::string> v;
              for (const auto& [k, val] : *infos) v.push_back(k + "=" + val);
              return v;
            }(),
            " "));
        j["sync_ok"] = "1";
        // Runs after the fixed members are set, so an info with the same name as one of them
        // replaces it in the answer.
        for (const auto& [k, val] : *infos) j[k] = val;
      } else {
        logging::Info("Error info");
      }
      (*db)->Close();
    }
  }
  out.Json(j);
}

void JobConfigHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto cfg = ReadConfigLogged("JobConfigHandler");
  if (!cfg) {
    out.Error(500, cfg.error().message());
    return;
  }
  out.Json(JobGuiConfig(env, cfg->GetJob(key)), false);
}

void JobUpdateConfigHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto body = DecodeBody(req);
  if (!body || !body->is_object()) {
    std::string msg = body ? "json: cannot unmarshal " + std::string(body->type_name()) + " into an object"
                           : body.error().message();
    logging::Error("JobUpdateConfigHandler - ", msg);
    out.Error(400, msg);
    return;
  }
  // All the keys are checked before the first one is applied, so a form with a bad key near its
  // end changes nothing.
  for (const auto& [k, v] : body->items()) {
    if (!KnownJobKey(k)) {
      out.Error(400, "unknown configuration key: " + k);
      return;
    }
  }
  {
    // Answers 404 for a job that is not in the file. When the file cannot be read this test is
    // passed over and the updater below reports the problem. The block drops this copy of the
    // configuration before the updater starts.
    auto cfg = config::ReadConfig();
    if (cfg && !cfg->Jobs.contains(key)) {
      out.Error(404, "no job " + key);
      return;
    }
  }
  auto up = config::ConfigUpdaterService::New(key);
  if (!up) {
    logging::Error("JobUpdateConfigHandler - ", up.error());
    out.Error(400, up.error().message());
    return;
  }
  bool schedule_changed = false;
  for (const auto& [k, v] : body->items()) {
    // A refused value returns at once, before Save is reached, so the handler saves either the
    // whole form or none of it.
    auto r = up->UpdateKey(k, ValueText(v));
    if (!r) {
      logging::Error("JobUpdateConfigHandler - ", r.error());
      out.Error(400, r.error().message());
      return;
    }
    // UpdateKey has already run by this line, so the short circuit skips no key. One change that
    // the updater reports as touching the schedule is enough to reschedule the job.
    schedule_changed = schedule_changed || *r;
  }
  if (auto st = up->Save(); !st) {
    logging::Error("JobUpdateConfigHandler - ", st.error());
    out.Error(400, st.error().message());
    return;
  }
  // The file is read again so that the hooks and the answer work from what was saved. If that read
  // fails, the updater's own copy of the job stands in.
  auto cfg = config::ReadConfig();
  config::JobConfig job = cfg ? cfg->GetJob(key) : up->Job;
  // The hook runs only when the schedule changed, while after_update_config follows each
  // successful save. Either hook may be unset.
  if (schedule_changed && env.ctx.reschedule) env.ctx.reschedule(job);
  if (env.ctx.after_update_config) env.ctx.after_update_config(job);
  out.Json(JobGuiConfig(env, job), false);
}

void CheckHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  const std::string path = req.Query("path");
  if (path.empty() || !ValidBrowsePath(path)) {
    out.Error(400, "invalid path");
    return;
  }
  auto cfg = ReadConfigLogged("CheckHandler");
  if (!cfg) {
    out.Error(500, cfg.error().message());
    return;
  }
  logging::Infof("Check path: {}", path);
  config::JobConfig job = cfg->GetJob(key);
  // Works on the local copy, which is put back into the configuration on the next line; without
  // that step Save would write the job as it was before the check.
  engine::CheckPath(job, path);
  cfg->Jobs[key] = job;
  // A failed save is logged and the handler goes on, so the client still gets a node built from
  // the changed job.
  if (auto st = cfg->Save(); !st) logging::Error("CheckHandler Save error - ", st.error());
  std::optional<engine::BackupNodeInfo> node;
  bool taken = false;
  for (const auto& m : env.ctx.modules) {
    if (!m->SupportScheme(path)) continue;
    auto tp = m->GetTreenodeProvider(job);
    if (!tp) continue;
    // Set only once a provider exists. A module that supports the scheme but has no tree for this
    // job leaves the path to the disk branch below, unlike in PathNodes, where supporting the
    // scheme is enough.
    taken = true;
    auto n = tp->GetNodeByPath(path);
    if (!n)
      logging::Error("CheckHandler GetNodeByPath error - ", n.error());
    else
      node = *n;
  }
  if (!taken) {
    auto at = path.rfind('/');
    // The node's name is what follows the last slash: "/srv/data/docs" gives "docs", and a path
    // without a slash is its own name.
    auto n = newNodeInfo(job, path, at == std::string::npos ? path : path.substr(at + 1));
    if (!n) {
      out.status = 400;
      return;
    }
    node = *n;
  }
  if (!node) {
    out.Text(200, "null");
    return;
  }
  out.status = 200;
  out.body = node->ToJson();
}

void RegisterHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto body = DecodeBody(req);
  std::string server, name, ckey;
  try {
    // A body that failed to parse, a wrong shape and a wrong member type all end up as exceptions
    // here, so one catch answers 400 for the three cases.
    if (!body) throw std::runtime_error(body.error().message());
    if (!body->is_object()) throw std::runtime_error("json: cannot unmarshal into RegisterRequest");
    Field(*body, "server", server);
    Field(*body, "name", name);
    Field(*body, "key", ckey);
  } catch (const std::exception& e) {
    logging::Info("RegisterHandler - ", std::string(e.what()));
    out.Error(400, e.what());
    return;
  }
  // Empty fields answer 200 with a "ko" status in the body, so the client must read the body to
  // tell success from failure. The first empty field in the order name, key, server is the one
  // reported.
  if (name.empty()) {
    out.Text(200, R"({"status":"ko", "error":"Computer name field cannot be empty."})");
    return;
  }
  if (ckey.empty()) {
    out.Text(200, R"({"status":"ko", "error":"Contract key field cannot be empty."})");
    return;
  }
  if (server.empty()) {
    out.Text(200, R"({"status":"ko", "error":"Server field cannot be empty."})");
    return;
  }
  auto url = config::GetFullServerUrl(server);
  util::Status st;
  if (!url) {
    st = util::Fail(url.error());
  } else {
    logging::Info("RegisterHandler - machine Job ", key, " ", name, " server ", *url);
    // Without a registration hook the request ends as an ordinary failure and takes the same "ko"
    // path as a bad server address.
    if (!env.ctx.register_machine) {
      st = util::Fail("registration is not available");
    } else {
      st = env.ctx.register_machine(*url, ckey, name, key);
    }
  }
  if (!st) {
    // dump adds the quotes and escapes what is inside them, so a message that contains a quote or
    // a line break still gives valid JSON.
    out.Text(200, R"({"status":"ko", "error":)" + json(st.error().message()).dump() + "}");
    return;
  }
  out.Text(200, "Ok");
}

void JobSaveRemoteDiskSaveHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto body = DecodeBody(req);
  std::vector<config::Disk> disks;
  // The whole list is decoded before the configuration is read, so one bad entry answers 400 and
  // leaves the stored disks as they were.
  try {
    if (!body) throw std::runtime_error(body.error().message());
    if (!body->is_array()) throw std::runtime_error("json: cannot unmarshal into []Disk");
    for (const auto& d : *body) {
      if (!d.is_object()) throw std::runtime_error("json: cannot unmarshal into Disk");
      config::Disk disk;
      Field(d, "drive", disk.Drive);
      Field(d, "password", disk.Password);
      Field(d, "cryptpassword", disk.CryptPassword);
      Field(d, "unc", disk.Unc);
      Field(d, "user", disk.User);
      disks.push_back(disk);
    }
  } catch (const std::exception& e) {
    logging::Error("JobSaveRemoteDiskSaveHandler - ", std::string(e.what()));
    out.Error(400, e.what());
    return;
  }
  auto cfg = ReadConfigLogged("JobSaveRemoteDiskSaveHandler");
  if (cfg && cfg->Jobs.contains(key)) {
    // A reference into the configuration, not a copy: Save writes what is changed through it, and
    // it stays valid only as long as cfg does.
    auto& job = cfg->Jobs[key];
    // The posted list replaces the stored one and is not merged with it; an empty array removes
    // all the disks. Keys are numbered again from zero, so two disks become "disk0" and "disk1" in
    // the order they were posted.
    job.RemoteDisk.clear();
    for (std::size_t i = 0; i < disks.size(); ++i)
      job.RemoteDisk.push_back({{"disk" + std::to_string(i), disks[i]}});
    if (auto st = cfg->Save(); !st) logging::Error(st.error());
    if (env.ctx.after_update_config) env.ctx.after_update_config(job);
  }
  out.Json(json("ok"));
}

void JobSaveHypervisorSaveHandler(Env& env, const Request& req, Reply& out) {
  std::string key;
  if (!JobKeyOk(req, out, &key)) return;
  auto body = DecodeBody(req);
  std::vector<config::Hypervisor> hvs;
  try {
    if (!body) throw std::runtime_error(body.error().message());
    if (!body->is_array()) throw std::runtime_error("json: cannot unmarshal into []Hypervisor");
    // Members left out of an entry keep the defaults of a new Hypervisor, not the values stored
    // earlier, because the list is replaced as a whole. The client must therefore send each entry
    // complete.
    for (const auto& h : *body) {
      if (!h.is_object()) throw std::runtime_error("json: cannot unmarshal into Hypervisor");
      config::Hypervisor hv;
      Field(h, "id", hv.ID);
      Field(h, "type", hv.Type);
      Field(h, "url", hv.Url);
      Field(h, "insecure", hv.Insecure);
      Field(h, "username", hv.Username);
      Field(h, "password", hv.Password);
      hvs.push_back(hv);
    }
  } catch (const std::exception& e) {
    logging::Error("JobSaveHypervisorSaveHandler - ", std::string(e.what()));
    out.Error(400, e.what());
    return;
  }
  auto cfg = ReadConfigLogged("JobSaveHypervisorSaveHandler");
  if (cfg && cfg->Jobs.contains(key)) {
    auto& job = cfg->Jobs[key];
    job.Hypervisors = hvs;
    if (auto st = cfg->Save(); !st) logging::Error(st.error());
    if (env.ctx.after_update_config) env.ctx.after_update_config(job);
  }
  out.Json(json("ok"));
}

namespace {

// Both fields stay empty when the request leaves them out; each change decides what an empty id
// means for it.
struct JobBody {
  std::string jobid, label;
};

util::Result<JobBody> DecodeJobBody(const Request& req) {
  auto body = DecodeBody(req);
  if (!body) return util::Fail(body.error());
  if (!body->is_object())
    return util::Fail("json: cannot unmarshal " + std::string(body->type_name()) + " into an object");
  JobBody b;
  // A wrong member type is caught here and returned as a failure, because JobListChange has no
  // catch of its own.
  try {
    Field(*body, "jobid", b.jobid);
    Field(*body, "label", b.label);
  } catch (const json::exception& e) {
    return util::Fail(e.what());
  }
  return b;
}

// The three job-list changes share their shape: read, decode, change, save, "ok".
template <typename Change>
void JobListChange(const char* who, const Request& req, Reply& out, Change change) {
  // The file is read first but its result is tested after the body, so a request with both a bad
  // body and an unreadable file is answered with 400, not 500.
  auto cfg = ReadConfigLogged(who);
  auto b = DecodeJobBody(req);
  if (!b) {
    logging::Error(std::string(who) + " - ", b.error());
    out.Error(400, b.error().message());
    return;
  }
  if (!cfg) {
    out.Error(500, cfg.error().message());
    return;
  }
  // A change that returns false must have filled the reply itself; nothing is saved then. One that
  // returns true leaves the reply alone, since "ok" is written below.
  if (!change(*cfg, *b, out)) return;
  if (auto st = cfg->Save(); !st) logging::Error(st.error());
  out.Json(json("ok"));
}

}  // namespace

void JobRenameHandler(Env&, const Request& req, Reply& out) {
  JobListChange("JobRenameHandler", req, out, [](config::Config& cfg, const JobBody& b, Reply&) {
    // Only the label changes; the job keeps its key. An id that is not in the list changes nothing
    // and is still answered with "ok".
    if (auto it = cfg.Jobs.find(b.jobid); it != cfg.Jobs.end()) it->second.Label = b.label;
    return true;
  });
}

void JobAddHandler(Env&, const Request& req, Reply& out) {
  JobListChange("JobAddHandler", req, out, [](config::Config& cfg, const JobBody& b, Reply& o) {
    // The key is cleaned before it is tested, so the test sees the exact text that will be stored
    // and later used in the request paths.
    const std::string key = config::sanitizeJobKey(b.jobid);
    if (!ValidJobKey(key)) {
      o.Error(400, "invalid job key");
      return false;
    }
    cfg.AddUnregisteredJob(b.label, key);
    return true;
  });
}

void JobDeleteHandler(Env&, const Request& req, Reply& out) {
  JobListChange("JobDeleteHandler", req, out, [](config::Config& cfg, const JobBody& b, Reply&) {
    cfg.Jobs.erase(b.jobid);
    // Deleting the last job puts a default one in its place, so the list saved by this handler is
    // never empty. With only "photos" left, deleting it leaves "backup1" labelled "Backup".
    if (cfg.Jobs.empty()) cfg.AddUnregisteredJob("Backup", "backup1");
    return true;
  });
}

}  // namespace web
