// The update service of the reference server: answers the agent's update check from files an
// operator drops in a folder (--updates DIR), and serves those files.
//
// Layout: DIR/<client>/<platform with "/" as "_">/ holds
//   version            the version offered (one line)
//   <package>          the file to install, e.g. vexo_5.2.18_amd64.deb (the only other file)
//   <package>.sig      optional: base64 of the package's detached Ed25519 signature
//   <package>.sha256   optional: the digest to announce instead of the one computed from the file
//
// GET /check/<client>?plat=linux/amd64&currentVersion=5.2.17&uid=U answers
//   {"Version", "Sha256", "Filename", "Url", "Signature"} (404 when nothing is offered), and
// GET /updates/<client>/<platform folder>/<package> serves the file.
// With --admin, GET /_admin/update_checks lists the checks received:
//   [{"client", "plat", "currentVersion", "uid"}, ...].
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace refserver {

class UpdateService {
 public:
  // Route patterns (the first group is the client; the file route has three groups).
  static constexpr const char* kCheckPattern = R"(/check/([^/?]+))";
  static constexpr const char* kFilePattern = R"(/updates/([^/]+)/([^/]+)/([^/]+))";

  UpdateService(std::string dir, bool tls) : dir_(std::move(dir)), tls_(tls) {}

  void HandleCheck(const httplib::Request& req, httplib::Response& res);
  void HandleFile(const httplib::Request& req, httplib::Response& res);
  void AdminRoutes(httplib::Server& s);

  struct Check {
    std::string Client, Plat, CurrentVersion, Uid;
  };
  std::vector<Check> Checks();

  // The folder of a platform: "/" becomes "_"; names with anything but letters, digits, ".", "_"
  // and "-" (or starting with ".") are refused with an empty answer.
  static std::string PlatformFolder(const std::string& plat);

 private:
  std::string dir_;
  bool tls_;
  std::mutex mu_;
  std::vector<Check> checks_;
};

}  // namespace refserver
