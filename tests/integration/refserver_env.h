// The reference server as a real process on 127.0.0.1, with its test controls, next to an isolated
// vexo world (VexoEnv) registered against it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "vexo_env.h"

namespace vexotest {

using json = nlohmann::json;

// VEXO_REFSERVER_BIN, else the build tree's server beside the vexo binary.
inline std::string RefserverBin() {
  // Only an unset variable falls through to the default. There, a binary at /build/vexo gives
  // /build/tools/refserver/vexo-refserver.
  if (const char* p = std::getenv("VEXO_REFSERVER_BIN")) return p;
  return (fs::path(testsupport::VexoBin()).parent_path() / "tools" / "refserver" / "vexo-refserver").string();
}

class RefServer {
 public:
  explicit RefServer(const fs::path& data) {
    ProcOptions o;
    // Port 0 lets the system pick a free port, so servers of parallel tests do not collide. The
    // real port is known only from what the child prints.
    o.args = {"--data", data.string(), "--listen", "127.0.0.1:0", "--admin"};
    child_ = std::make_unique<testsupport::Child>(RefserverBin(), o);
    // At most 1000 rounds with a 10 ms sleep, so start-up gets about ten seconds.
    for (int i = 0; i < 1000 && url_.empty(); ++i) {
      const std::string out = child_->StdoutSoFar();
      const auto at = out.find("listening on ");
      // The line counts only once its newline has arrived; a half-written line could otherwise
      // yield a cut-off port.
      const auto eol = at == std::string::npos ? std::string::npos : out.find('\n', at);
      if (eol != std::string::npos) {
        // 13 is the length of "listening on ", and the address runs from there up to the newline.
        url_ = out.substr(at + 13, eol - at - 13);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (url_.empty()) throw std::runtime_error(RefserverBin() + " did not start: " + child_->StdoutSoFar());
    // The last colon is the one before the port, even if the address starts with a scheme: text
    // ending in ":4567" gives 4567.
    const auto colon = url_.rfind(':');
    port_ = std::stoi(url_.substr(colon + 1));
  }
  ~RefServer() {
    child_->Signal(SIGTERM);
    (void)child_->Wait(std::chrono::seconds(20));
  }

  const std::string& url() const { return url_; }

  json Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(path);
    // No answer or a status other than 200 gives a null value, and a body that is not JSON gives a
    // discarded one, so Get itself reports no error. Looping over a null result runs zero times,
    // but value() on it throws.
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  }
  void Post(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post(path, body.dump(), "application/json");
    // Any 2xx status passes, as 204 / 100 is 2. Throwing matters for Fault: a rule that was not
    // accepted must stop the test, not let it run without the fault.
    if (!r || r->status / 100 != 2) throw std::runtime_error("admin post " + path + " failed");
  }
  void Delete(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    (void)c.Delete(path);
  }

  json Requests() { return Get("/_admin/requests"); }
  void ClearRequests() { Delete("/_admin/requests"); }
  void Fault(const json& rule) { Post("/_admin/faults", rule); }
  json Logs(const std::string& uid) { return Get("/_admin/logs?uid=" + uid); }
  // -1 means that the server answered with an object lacking "objects"; a failed Get throws here
  // instead.
  std::int64_t StoreObjects() { return Get("/_admin/store").value("objects", std::int64_t{-1}); }
  std::set<std::string> StoreDigests() {
    std::set<std::string> out;
    // A digest listed twice is kept once, so the size of the set can be below the length of the
    // list.
    for (const auto& d : Get("/_admin/store").value("digests", json::array())) out.insert(d.get<std::string>());
    return out;
  }

  // Requests of a path, and the sum of their body lengths.
  static int Count(const json& reqs, const std::string& path) {
    int n = 0;
    for (const auto& r : reqs)
      if (r.value("path", "") == path) ++n;
    return n;
  }
  static std::int64_t BodyBytes(const json& reqs, const std::string& path) {
    std::int64_t n = 0;
    for (const auto& r : reqs)
      if (r.value("path", "") == path) n += r.value("body_length", std::int64_t{0});
    return n;
  }

 private:
  std::unique_ptr<testsupport::Child> child_;
  std::string url_;
  int port_ = 0;
};

// A vexo world whose job "backup1" is registered with a fresh reference server and backs up src().
class BackupWorld {
 public:
  // The server's data folder lies under env_.root(), so env_ has to exist before server_ is built.
  BackupWorld() : server_(env_.root() / "server") {
    fs::create_directories(src());
    auto r = env_.Run({"install", "-n", "test-machine", "-k", "demo", "-s", server_.url()});
    // The client id is read back from the configuration, so this must follow install.
    const std::string conf = env_.ReadConfig();
    const auto at = conf.find("clientid: ");
    if (r.exit_code != 0 || at == std::string::npos)
      throw std::runtime_error("install failed: " + r.out + r.err);
    // 10 is the length of "clientid: ". The value runs to the end of the line, and the next
    // statement strips the quotes YAML may put around it.
    uid_ = conf.substr(at + 10, conf.find('\n', at) - at - 10);
    uid_.erase(std::remove(uid_.begin(), uid_.end(), '"'), uid_.end());
    if (uid_.empty()) throw std::runtime_error("install failed: " + r.out + r.err + conf);
    r = env_.Run({"add2backup", "--reset", src().string()});
    if (r.exit_code != 0) throw std::runtime_error("add2backup failed: " + r.out + r.err);
  }

  VexoEnv& env() { return env_; }
  RefServer& server() { return server_; }
  fs::path src() const { return env_.root() / "src"; }
  const std::string& uid() const { return uid_; }

  // One `vexo backup` of backup1, with the server's request record cleared before it.
  ProcResult Backup(std::vector<std::string> extra = {}) {
    server_.ClearRequests();
    std::vector<std::string> args{"backup"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = env_.Options(args);
    o.timeout = std::chrono::seconds(300);
    return env_.Run(o);
  }
  std::string Progress() const { return testsupport::ReadFile(env_.data() / "backup1-progress.json"); }

 private:
  // Keep env_ above server_: members are built in this order and destroyed in reverse, so the
  // server is stopped before the world that holds its data goes away.
  VexoEnv env_;
  RefServer server_;
  std::string uid_;
};

}  // namespace vexotest
