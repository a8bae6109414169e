// The router, the middleware and the runHttp command.
#include "web/server.h"

#include <httplib.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <list>

#include "platform/log.h"
#include "platform/paths.h"
#include "util/strings.h"
#include "web/handlers.h"
#include "web/zipfs.h"

namespace web {

namespace {

// What a route asks of the caller once users exist. Open asks nothing and Token asks for a valid
// token. The other three each need their own flag on the user and do not include one another: an
// administrator without AllowConfig is refused on a Config route.
enum class Need { Open, Token, Config, Restore, Admin };

// A route's path is kept already split, so matching compares segment by segment. The segment
// "{jobid}" stands for any text that is not empty.
struct Route {
  std::vector<std::string> segs;
  std::string method;  // empty: any
  Handler handler;
  Need need;
};

// Keeps the empty pieces: "/jobs/a" gives "", "jobs", "a", and "/jobs/a/" gives one more empty
// piece at the end. A trailing slash therefore matters, and "/jobs/a/check" does not match the
// route that ends in "check/".
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

Route R(const std::string& path, const std::string& method, Handler h, Need need) {
  return {Split(path), method, h, need};
}

// GetMuxRouter's table, in matching order.
const std::vector<Route>& Routes() {
  // Built once, on the first call, and never changed, so the worker threads can share it and Serve
  // can keep a pointer to one of its entries.
  static const std::vector<Route> kRoutes = {
      R("/version", "", VersionHandler, Need::Open),
      R("/authenticate", "", AuthenticateHandler, Need::Open),
      R("/credentials", "GET", CredentialsListHandler, Need::Admin),
      R("/credentials", "POST", CredentialsUpdateHandler, Need::Admin),
      R("/credentials", "DELETE", CredentialsDeleteHandler, Need::Admin),
      R("/config", "", ConfigHandler, Need::Token),
      R("/check_port", "", CheckPortHandler, Need::Token),
      R("/jobs", "", JobsHandler, Need::Token),
      R("/jobs/{jobid}/backup_config", "GET", JobConfigHandler, Need::Token),
      R("/jobs/{jobid}/backup_config", "POST", JobUpdateConfigHandler, Need::Config),
      R("/jobs/{jobid}", "", JobInfoHandler, Need::Token),
      R("/jobs/{jobid}/register", "", RegisterHandler, Need::Config),
      R("/jobs/{jobid}/check/", "", CheckHandler, Need::Config),
      R("/jobs/{jobid}/run_calc", "", RunCalcHandler, Need::Config),
      R("/jobs/{jobid}/run_synchro", "", RunSynchroHandler, Need::Config),
      R("/jobs/{jobid}/run_backup", "", RunBackupHandler, Need::Config),
      R("/jobs/{jobid}/run_restore", "POST", RunRestoreHandler, Need::Restore),
      R("/jobs/{jobid}/resto_treenode/", "", RestoTreenodeHandler, Need::Restore),
      R("/jobs/{jobid}/resto_treenode_all/", "", RestoTreenodeAllHandler, Need::Restore),
      R("/jobs/{jobid}/resto_versions/", "", RestoVersionsHandler, Need::Restore),
      R("/jobs/{jobid}/stats", "", StatsHandler, Need::Token),
      R("/jobs/{jobid}/saveRemoteDisk", "POST", JobSaveRemoteDiskSaveHandler, Need::Config),
      R("/jobs/{jobid}/saveHypervisor", "POST", JobSaveHypervisorSaveHandler, Need::Config),
      R("/jobs/{jobid}/progress", "", ProgressHandler, Need::Token),
      R("/treenode/{jobid}/", "", TreenodeHandler, Need::Token),
      R("/rename_job", "POST", JobRenameHandler, Need::Config),
      R("/add_job", "POST", JobAddHandler, Need::Config),
      R("/del_job", "POST", JobDeleteHandler, Need::Config),
      R("/kill_current_task/{jobid}", "POST", KillCurrentTaskHandler, Need::Config),
  };
  return kRoutes;
}

bool PathMatches(const Route& r, const std::vector<std::string>& segs) {
  if (r.segs.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (r.segs[i] == "{jobid}") {
      // An empty job id is no match, so "/jobs//stats" is treated as an unknown path instead of
      // reaching a handler with an empty key.
      if (segs[i].empty()) return false;
    } else if (r.segs[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

bool MethodMatches(const Route& r, const std::string& method) {
  if (r.method.empty()) return true;
  // HEAD is accepted wherever GET is, so the table needs no separate entries for it.
  return r.method == method || (r.method == "GET" && method == "HEAD");
}

struct HostPort {
  std::string host;
  std::string port;  // empty when absent
};

// Splits at the last colon, or after the closing bracket for an IPv6 address: "[::1]:8183" gives
// "::1" and "8183", without the brackets. An IPv6 address must come in brackets, because a bare
// "::1" would be cut into ":" and "1".
HostPort SplitHostPort(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // A bracket that is never closed leaves the whole text as the host, which then has no port.
    if (close == std::string::npos) return {s, ""};
    HostPort hp{s.substr(1, close - 1), ""};
    if (close + 1 < s.size() && s[close + 1] == ':') hp.port = s.substr(close + 2);
    return hp;
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return {s, ""};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

bool IsIpLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two. Only the verdict of inet_pton is
  // used, not the bytes.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An empty host, as in ":8183", means all addresses, and Bind turns it into 0.0.0.0.
bool IsWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string LogTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form writes into a local struct, because several workers may log at the same time and
  // localtime shares one static buffer.
  localtime_r(&tt, &tm);
  // The month names come from a table so that the log format does not follow the process locale,
  // as strftime's "%b" would.
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  return fmt::format("{:02d}/{}/{:04d}:{:02d}:{:02d}:{:02d} {}", tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

// A failed read gives true here, which sends Serve into the permission branch, where it answers
// 500 instead of running the handler.
bool HasUsers(const util::Result<config::Config>& cfg) { return !cfg || !cfg->Global.Security.Users.empty(); }

// The users as the file holds them; a missing file is created first (it then holds none), an
// unreadable one counts as holding users, so nothing opens by mistake.
util::Result<config::Config> ReadUsers() {
  if (auto st = config::CreateConfigFileIfMissing(); !st) logging::Error(st.error());
  return config::ReadConfig();
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  // Names are not looked up: "localhost" is the only one accepted. An empty host is not loopback
  // either, so Bind asks for a configured user before it listens on ":8183".
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

struct Server::Impl {
  Context ctx;
  TokenStore tokens;
  httplib::Server http;
  std::optional<ZipFs> static_fs, gui_fs;
  std::string listen_host;
  // Written by Bind before the server starts to accept, then read by HostAllowed on the worker
  // threads without a lock. It must not change while the server runs.
  int port = 0;
  // Guards tasks, which handlers on different worker threads add to through Background.
  std::mutex tasks_mu;
  std::list<std::thread> tasks;
  std::string exe;

  explicit Impl(Context c) : ctx(std::move(c)) {
    exe = ctx.self_exe.empty() ? platform::ExecutablePath() : ctx.self_exe;
    std::string dir = ctx.resource_dir;
    // A directory given in the context wins over the platform's. If neither is known, the lookups
    // below run with an empty path.
    if (dir.empty()) {
      auto r = platform::GetResourcePath();
      if (r) dir = *r;
    }
    // A bundle that cannot be opened is not fatal: the optional stays empty, the API still works,
    // and Serve answers page requests from the other bundle or with 404.
    if (auto fs = getZipFs("static", dir)) static_fs = std::move(*fs);
    if (auto fs = getZipFs("gui", dir)) gui_fs = std::move(*fs);
    // Browsers keep several idle connections open for the whole idle limit: each holds a worker.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http.set_keep_alive_timeout(300);
    http.set_keep_alive_max_count(1000);
    // 1 << 20 is 1048576 bytes, the largest request body accepted. The library refuses a longer
    // one before Dispatch is called.
    http.set_payload_max_length(1 << 20);
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      // The client gets a fixed text, not the message of the exception, which could hold internal
      // details.
      res.status = 500;
      res.set_content("internal error\n", "text/plain; charset=utf-8");
    });
    // Every answer, errors of the server itself included.
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Methods", "*");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
      res.set_header("Cache-Control", "no-store");
    });
    // The lambda keeps a bare pointer to this object. It stays valid because Server holds Impl
    // through a unique_ptr and ~Impl stops the server first.
    auto h = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
    // The library's own routing is bypassed: one pattern takes each path and Serve does the
    // matching. HEAD needs no line because the library passes it to the GET handlers.
    http.Get(".*", h);
    http.Post(".*", h);
    http.Put(".*", h);
    http.Patch(".*", h);
    http.Delete(".*", h);
    http.Options(".*", h);
  }

  ~Impl() {
    // The server stops before the join so that the tasks are awaited after requests have been told
    // to end. Destruction then lasts as long as the longest running task.
    http.stop();
    std::lock_guard lk(tasks_mu);
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }

  // Starts a thread that outlives the request. It is kept in the list until ~Impl joins it, even
  // after it has finished. An exception that leaves fn ends the whole process, so fn must catch
  // its own.
  void Background(std::function<void()> fn) {
    std::lock_guard lk(tasks_mu);
    tasks.emplace_back(std::move(fn));
  }

  // The Host of a request must name this server: DNS rebinding gives a foreign name.
  bool HostAllowed(const httplib::Request& req) const {
    if (!req.has_header("Host")) return false;
    HostPort hp = SplitHostPort(req.get_header_value("Host"));
    const std::string want = std::to_string(port);
    // A browser leaves the port out of Host when it is 80, so a missing port is accepted only
    // then. On port 8183, "localhost:8183" passes and plain "localhost" is refused.
    if (hp.port.empty() ? port != 80 : hp.port != want) return false;
    if (hp.host == "localhost" || hp.host == "127.0.0.1" || hp.host == "::1") return true;
    // When listening on all addresses there is no single name to compare with. A numeric address
    // is accepted because rebinding works through a DNS name; other names are refused.
    if (IsWildcard(listen_host)) return IsIpLiteral(hp.host);
    return hp.host == listen_host;
  }

  static bool SafeMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    // Two clocks are read: the system clock gives the time shown in the log, and the steady clock
    // gives the duration, which a clock adjustment cannot distort.
    const auto start = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    // A browser's preflight request carries no token, so it is answered here before any check. The
    // headers it looks for are added by the post-routing handler.
    if (req.method == "OPTIONS") {
      res.status = 200;
      return;
    }
    Reply out;
    Serve(req, out);
    // Taken before the body is moved out below, since the log line needs the size and a moved
    // string no longer tells it.
    const std::size_t size = out.body.size();
    // A handler that sets neither a status nor a body gets 200 with an empty answer; a body
    // without a status also goes out as 200.
    if (out.status == 0 && out.body.empty()) {
      res.status = 200;
    } else {
      res.status = out.status == 0 ? 200 : out.status;
      res.body = std::move(out.body);  // tree answers run to megabytes
      if (!out.content_type.empty()) res.set_header("Content-Type", out.content_type);
    }
    if (req.path.ends_with("/progress")) return;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const std::string len = req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "-1";
    logging::Info(fmt::format("HTTP - {}:{} - - {} \"{} {} {}\" {} {} {} {} {}us", req.remote_addr,
                              req.remote_port, LogTime(start), req.method, req.path, req.version, out.status,
                              size, len, req.get_header_value("User-Agent"), us.count()));
  }

  void Serve(const httplib::Request& req, Reply& out) {
    if (!HostAllowed(req)) {
      out.Error(403, "Forbidden: unknown host");
      return;
    }
    // Another site's page in the operator's browser must not drive the API.
    if (req.has_header("Origin") && !SafeMethod(req.method) &&
        req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      out.Error(403, "Forbidden: cross-site request");
      return;
    }
    const auto segs = Split(req.path);
    const Route* route = nullptr;
    bool path_known = false;
    for (const auto& r : Routes()) {
      if (!PathMatches(r, segs)) continue;
      path_known = true;
      // The search goes on when only the path fits, which lets GET and POST on the same path have
      // separate entries. path_known remembers such a near miss for the 405 below.
      if (MethodMatches(r, req.method)) {
        route = &r;
        break;
      }
    }
    if (!route) {
      // Paths under "/static/" use the static bundle if it is loaded. All others, and those too
      // when it is not, look in the gui bundle.
      const ZipFs* fs = req.path.starts_with("/static/") && static_fs ? &*static_fs
                        : gui_fs                                      ? &*gui_fs
                                                                      : nullptr;
      if (fs) {
        if (auto body = fs->Find(req.path)) {
          out.status = 200;
          out.body = std::string(*body);
          // The type is chosen by file name, and a path that ends in a slash has none, so it is
          // typed as the index page.
          std::string name = req.path.ends_with("/") || req.path == "/" ? "index.html" : req.path;
          out.content_type = ContentTypeOf(name);
        } else {
          out.Error(404, "404 page not found");
        }
        return;
      }
      // Reached only when no bundle was picked above. A known path with the wrong method then
      // gives 405; with a bundle loaded, the same request is looked up as a file and ends in 404
      // if there is none.
      if (path_known)
        out.status = 405;
      else
        out.Error(404, "404 page not found");
      return;
    }
    if (route->need != Need::Open) {
      // The users are read again on each such request, so a user added, removed or given other
      // rights counts from the next request without a restart.
      auto cfg = ReadUsers();
      if (HasUsers(cfg)) {
        if (!cfg) {
          out.Error(500, "cannot read the users: " + cfg.error().message());
          return;
        }
        const std::string auth = req.get_header_value("Authorization");
        std::optional<config::ConfigGlobalSecurityUser> user;
        // 7 is the length of "Bearer " with its space. The token is looked up against the users
        // just read from the file. A missing header or another scheme leaves user empty and gives
        // 401.
        if (auth.starts_with("Bearer ")) user = tokens.Lookup(auth.substr(7), cfg->Global.Security.Users);
        if (!user) {
          out.Error(401, "Unauthorized");
          return;
        }
        bool ok = route->need == Need::Token || (route->need == Need::Config && user->AllowConfig) ||
                  (route->need == Need::Restore && user->AllowRestore) ||
                  (route->need == Need::Admin && user->AllowAdmin);
        if (!ok) {
          out.Error(403, "Forbidden: permission missing");
          return;
        }
      }
    }
    // Made anew for each request, but ctx and tokens are the shared ones of this server. The
    // lambda is how a handler starts work that goes on after its answer.
    Env env{ctx, tokens, static_cast<int>(::getpid()),
            [this](std::function<void()> fn) { Background(std::move(fn)); }, exe};
    Request r{req, req.method, req.path, req.body};
    route->handler(env, r, out);
  }
};

Server::Server(Context ctx) : impl_(std::make_unique<Impl>(std::move(ctx))) {}
Server::~Server() = default;

// Must succeed before Serve is called. It returns the real port, which differs from the requested
// one when that was 0.
util::Result<int> Server::Bind(const std::string& listen) {
  HostPort hp = SplitHostPort(listen);
  if (hp.port.empty()) return util::Fail("listen " + listen + ": missing port in address");
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(hp.port, &used);
    // stoi stops at the first character that is not a digit, so "80x" would pass as 80; comparing
    // used, here 2, with the length 3 catches it. The throw joins the errors of stoi itself in the
    // one catch below.
    if (used != hp.port.size() || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return util::Fail("listen " + listen + ": invalid port");
  }
  auto users = ReadUsers();
  // An unreadable user list is treated like an empty one here, so listening beyond loopback needs
  // at least one user that can be read. The test comes before the bind, so no port is opened when
  // it fails.
  if (!IsLoopbackHost(hp.host) && (!users || users->Global.Security.Users.empty()))
    return util::Fail(
        "runHttp: refusing to listen on " + listen +
        " while no user is configured: create a user first (on 127.0.0.1:8183, in the interface's "
        "users screen), then listen on other addresses");
  // Kept as it was given, not as bind_host: HostAllowed compares it with the name the client used
  // and must still recognise the empty form as a wildcard.
  impl_->listen_host = hp.host;
  const std::string bind_host = hp.host.empty() ? "0.0.0.0" : hp.host == "localhost" ? "127.0.0.1" : hp.host;
  if (port == 0) {
    port = impl_->http.bind_to_any_port(bind_host);
    if (port < 0) return util::Fail("listen tcp " + listen + ": bind failed");
  } else if (!impl_->http.bind_to_port(bind_host, port)) {
    return util::Fail("listen tcp " + listen + ": bind: address already in use or not available");
  }
  // Stores the port in use, not the 0 that may have been asked for, because HostAllowed compares
  // the Host header with it.
  impl_->port = port;
  return port;
}

// Blocks the calling thread until Stop is called or the server fails.
util::Status Server::Serve() {
  if (!impl_->http.listen_after_bind()) return util::Fail("http server stopped with an error");
  return {};
}

void Server::Stop() { impl_->http.stop(); }
int Server::port() const { return impl_->port; }

util::Status RunHttp(Context ctx, const std::string& listen) {
  Server server(std::move(ctx));
  auto port = server.Bind(listen);
  if (!port) return util::Fail(port.error());
  HostPort hp = SplitHostPort(listen);
  std::string shown = listen;
  if (hp.port == "0") shown = listen.substr(0, listen.size() - 1) + std::to_string(*port);
  logging::Info("Running on http://" + shown);
  // When this returns, server is destroyed, and that waits for the background tasks, so RunHttp
  // ends only after they do.
  return server.Serve();
}

}  // namespace web
