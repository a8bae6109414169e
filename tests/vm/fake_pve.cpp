/*
 * Serves canned node, machine and configuration data over TLS from a background thread. Tests fill
 * the tables through AddNode(), AddVm() and SetAnswer(), before or between requests, and one route
 * handler answers from them. The handler logs the request, checks the token, looks for a replaced
 * answer and only then builds the regular one. mu_ guards the tables and logs, because tests and
 * handler use them from different threads.
 */
#include "vm/fake_pve.h"

#include <httplib.h>

#include <stdexcept>

namespace vmtest {

namespace {

// Runs in dir, so the relative file names in args land there. A failure throws and so ends the
// FakePve constructor before a server exists.
void Openssl(const std::vector<std::string>& args, const testsupport::fs::path& dir) {
  testsupport::ProcOptions o;
  o.args = args;
  o.cwd = dir.string();
  auto r = testsupport::RunProcess("/usr/bin/openssl", o);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

FakePve::FakePve(const testsupport::fs::path& dir, std::string token) : token_(std::move(token)) {
  // The client connects to an IP address, so the certificate needs it as a subjectAltName. CA:TRUE
  // fits its second role: ca_file() gives the same certificate out as the trust root.
  testsupport::WriteFile(dir / "pve-ext.cnf",
                         "[req]\ndistinguished_name=dn\n[dn]\n[ext]\nsubjectAltName=IP:127.0.0.1\n"
                         "basicConstraints=critical,CA:TRUE\nkeyUsage=digitalSignature,keyCertSign\n"
                         "extendedKeyUsage=serverAuth\n");
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase.
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "pve.key", "-out", "pve.crt", "-days", "2",
           "-subj", "/CN=127.0.0.1", "-config", "pve-ext.cnf", "-extensions", "ext"},
          dir);
  cert_ = (dir / "pve.crt").string();
  key_ = (dir / "pve.key").string();
  srv_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  srv_->Get(R"(/api2/json/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Held for the whole handler, so requests are answered one at a time.
    std::lock_guard lk(mu_);
    const std::string auth = req.get_header_value("Authorization");
    // Logged before the token check, so refused requests show up as well; a missing header is
    // logged as an empty string.
    auth_.push_back(auth);
    paths_.push_back(req.path);
    if (auth != "PVEAPIToken=" + token_) {
      res.status = 401;
      res.set_content("{\"data\":null}", "application/json");
      return;
    }
    // Replaced answers come after the token check: a wrong token still gets 401 on such a path.
    // The key is the full path, starting with /api2/json.
    if (auto it = answers_.find(req.path); it != answers_.end()) {
      res.status = it->second.status;
      res.set_content(it->second.body, "application/json");
      return;
    }
    nlohmann::json data;
    const std::string prefix = "/api2/json/nodes";
    std::string rest = req.path.substr(prefix.size());
    if (rest.empty()) {
      data = nlohmann::json::array();
      for (const auto& n : nodes_) data.push_back({{"node", n}, {"status", "online"}});
    } else {
      // /<node>/qemu or /<node>/qemu/<vmid>/config
      const auto slash = rest.find('/', 1);
      // For "/pve1/qemu/101/config" the search from index 1 skips the leading slash and finds 5,
      // which gives node "pve1" and tail "/qemu/101/config".
      const std::string node = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
      // An unknown node gets an empty list here, so its /qemu route answers with an empty array,
      // not an error; nodes_ does not change.
      auto& vms = vms_[node];
      if (tail == "/qemu") {
        data = nlohmann::json::array();
        // The status is a constant, not tied to any QEMU process.
        for (const auto& v : vms) data.push_back({{"vmid", v.vmid}, {"name", v.name}, {"status", "running"}});
      } else {
        bool found = false;
        for (const auto& v : vms) {
          if (tail == "/qemu/" + std::to_string(v.vmid) + "/config") {
            data = v.config;
            found = true;
          }
        }
        // Reached for an unknown vmid and for any other tail under a node.
        if (!found) {
          res.status = 500;
          res.set_content("{\"data\":null}", "application/json");
          return;
        }
      }
    }
    res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
  });
  // Comes last, once the route is registered and the members it reads are set.
  run_.Start(*srv_);
}

// The handler uses this object's members, so the server must stop before they are destroyed.
FakePve::~FakePve() { run_.Stop(); }

std::string FakePve::url() const { return "https://127.0.0.1:" + std::to_string(run_.port()); }

// Lists a node without machines. Unlike AddVm() it does not look for an existing entry, so a
// repeated name is listed twice.
void FakePve::AddNode(const std::string& node) {
  std::lock_guard lk(mu_);
  nodes_.push_back(node);
}

void FakePve::AddVm(const std::string& node, FakeVm vm) {
  std::lock_guard lk(mu_);
  if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
  vms_[node].push_back(std::move(vm));
}

void FakePve::SetAnswer(const std::string& path, FakeAnswer a) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(a);
}

// Returns a copy made under the lock, so the caller can read it while requests go on. Entry i
// belongs to entry i of Paths(), as the handler appends to both under one lock.
std::vector<std::string> FakePve::AuthHeaders() {
  std::lock_guard lk(mu_);
  return auth_;
}

std::vector<std::string> FakePve::Paths() {
  std::lock_guard lk(mu_);
  return paths_;
}

}  // namespace vmtest
