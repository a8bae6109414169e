/*
 * Answers update checks from a folder tree laid out as client/platform, holding a version file,
 * one package and optional .sig and .sha256 files beside it. HandleCheck records the request,
 * finds the package and replies with JSON whose Url has the path form that HandleFile takes apart
 * again to send the bytes. Files are read anew on each request, so a changed folder shows at the
 * next check. The only state changed here is the list of checks, guarded by mu_.
 */
#include "update_service.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "util/strings.h"

namespace refserver {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void Answer(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  Answer(res, status, json{{"code", status}, {"message", message}});
}

// Names from requests become path components, so a slash or a leading dot is refused: neither ".."
// nor "a/b" passes.
bool SafeName(const std::string& s) {
  if (s.empty() || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::string> ReadWhole(const fs::path& p) {
  // Only a file that can't be opened gives nullopt; an empty one gives an empty string.
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c); };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  // base() of the reverse iterator points just past the last non-blank character, so the erase
  // removes only the tail, such as a final newline.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return util::Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace

std::string UpdateService::PlatformFolder(const std::string& plat) {
  std::string out = plat;
  // "linux/amd64" becomes "linux_amd64", a single folder name. A result that SafeName refuses
  // comes back empty, which HandleCheck answers with 400.
  std::replace(out.begin(), out.end(), '/', '_');
  return SafeName(out) ? out : "";
}

void UpdateService::HandleCheck(const httplib::Request& req, httplib::Response& res) {
  const std::string client = req.matches.size() > 1 ? req.matches[1].str() : "";
  const std::string plat = req.get_param_value("plat");
  {
    // Recorded before validation, so refused checks are listed too. The lock ends with this block
    // and isn't held while files are read.
    std::lock_guard lk(mu_);
    checks_.push_back({client, plat, req.get_param_value("currentVersion"), req.get_param_value("uid")});
  }
  const std::string folder = PlatformFolder(plat);
  if (!SafeName(client) || folder.empty()) return Refuse(res, 400, "bad client or platform");
  const fs::path dir = fs::path(dir_) / client / folder;
  auto version = ReadWhole(dir / "version");
  if (!version) return Refuse(res, 404, "no update for " + client + " " + plat);

  std::string package;
  std::error_code ec;
  // With ec, a folder that can't be opened gives an empty loop, and the request ends in the 404
  // below.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "version" || name.ends_with(".sig") || name.ends_with(".sha256"))
      continue;
    // Directory order is unspecified, so with two candidates there is no telling which is meant.
    if (!package.empty()) return Refuse(res, 500, "more than one package in " + dir.string());
    package = name;
  }
  if (package.empty() || !SafeName(package)) return Refuse(res, 404, "no package in " + dir.string());
  auto bytes = ReadWhole(dir / package);
  if (!bytes) return Refuse(res, 500, "cannot read " + package);

  json out;
  out["Version"] = Trim(*version);
  auto announced = ReadWhole(dir / (package + ".sha256"));
  // The text of a .sha256 file is announced as it stands; the digest is computed only when there
  // is none.
  out["Sha256"] = announced ? Trim(*announced) : Sha256Hex(*bytes);
  out["Filename"] = package;
  const std::string host = req.get_header_value("Host");
  // Built on the Host the request carried, so the link names the address and port the client used.
  out["Url"] = std::string(tls_ ? "https" : "http") + "://" + host + "/updates/" + client + "/" + folder +
               "/" + package;
  if (auto sig = ReadWhole(dir / (package + ".sig"))) out["Signature"] = Trim(*sig);
  Answer(res, 200, out);
}

void UpdateService::HandleFile(const httplib::Request& req, httplib::Response& res) {
  // The whole match plus three captures: client, folder and file name.
  if (req.matches.size() != 4) return Refuse(res, 404, "not found");
  const std::string client = req.matches[1].str(), folder = req.matches[2].str(), name = req.matches[3].str();
  // The version file is not served, while .sig and .sha256 files can be fetched like the package.
  if (!SafeName(client) || !SafeName(folder) || !SafeName(name) || name == "version") {
    return Refuse(res, 404, "not found");
  }
  const fs::path p = fs::path(dir_) / client / folder / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return Refuse(res, 404, "not found");
  auto bytes = ReadWhole(p);
  if (!bytes) return Refuse(res, 500, "cannot read " + name);
  res.status = 200;
  res.set_content(std::move(*bytes), "application/octet-stream");
}

void UpdateService::AdminRoutes(httplib::Server& s) {
  // The handler keeps this, so the service must outlive the server's use of the route.
  s.Get("/_admin/update_checks", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& c : Checks()) {
      out.push_back(
          {{"client", c.Client}, {"plat", c.Plat}, {"currentVersion", c.CurrentVersion}, {"uid", c.Uid}});
    }
    Answer(res, 200, out);
  });
}

std::vector<UpdateService::Check> UpdateService::Checks() {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so callers can walk it while new checks are being added.
  return checks_;
}

}  // namespace refserver
