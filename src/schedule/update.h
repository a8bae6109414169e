// Self-update (command update): ask the update service whether a newer agent exists for this
// platform, download it, check its SHA-256 digest and its detached Ed25519 signature against the
// public key of config.json, then hand it to the platform's installer while holding update.lock.
//
// The digest comes from the same server as the file, so it only catches damaged downloads; the
// signature is what proves the file was made by whoever holds the private key.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace config {
struct AppConfig;
}

namespace schedule {

// The update service's answer (keys matched without regard to letter case).
struct UpdateInfo {
  std::string Version, Sha256, Filename, Url, Signature;
  // "{Version:... Sha256:... Filename:... Url:... Signature:...}".
  std::string Describe() const;
};

// Decodes the answer body; keys that are not these five are ignored.
util::Result<UpdateInfo> DecodeUpdateInfo(const std::string& body);

// GETs of the update (the real one is libcurl with the update's time limits).
class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;
  // The body of a 200 answer; another status is the error "bad http status from <url>: <status>".
  virtual util::Result<std::string> Fetch(const std::string& url) = 0;
};

// libcurl, 600 s per request, 30 s to connect, 60 s to the response headers, proxy from the
// environment.
std::unique_ptr<HTTPRequester> NewHTTPRequester();

// Runs a command line and answers its standard output; a failure to start or a non-zero exit is
// an error (with what it printed).
using CommandRunner = std::function<util::Result<std::string>(const std::vector<std::string>& argv)>;
CommandRunner DefaultCommandRunner();

// The command line that installs a .deb, before the file name. Under systemd (the service's
// own update child) dpkg runs in a transient unit of its own, so the package's restart of the
// service does not end the installation it is part of.
std::vector<std::string> DefaultDebInstall();

// True when signature (base64) is a valid Ed25519 signature of data under the PEM public key.
util::Status VerifyEd25519(const std::string& public_key_pem, const std::string& data,
                           const std::string& signature_b64);

class Updater {
 public:
  std::string CurrentVersion;  // "5.2.17"
  std::string InfoBaseURL;     // ends with "/check/"
  std::string ClientName = "vexo";
  std::string Uid;
  std::string Platform;
  std::string PublicKeyPem;
  std::function<util::Status()> BeforeInstall;  // the install guard
  std::function<void()> AfterInstall;           // releases what the guard took
  UpdateInfo Info;

  util::Clock* Clock = &util::Clock::Real();  // retry waits
  HTTPRequester* Requester = nullptr;         // required
  CommandRunner Run;                          // installers; DefaultCommandRunner when empty
  std::vector<std::string> DebInstall;        // DefaultDebInstall when empty
  std::string TempDir;                        // TMPDIR, or /tmp when empty

  // Check, download, verify, install.
  util::Status Update();

  // The info request's URL.
  std::string InfoURL() const;

 private:
  util::Status fetchInfo();
  util::Result<std::string> download();
  util::Status install(const std::string& bytes);
  util::Status withRetry(const std::string& name, const std::function<util::Status()>& op);
};

// The extension selecting the installer: from the last "." of the name when no "/" follows it.
std::string Extension(const std::string& filename);

// What RunUpdate needs besides the configuration and the lock files.
struct RunUpdateOptions {
  util::Clock* Clock = &util::Clock::Real();
  HTTPRequester* Requester = nullptr;  // the real one when null
  CommandRunner Run;
  std::vector<std::string> DebInstall;
  std::string CurrentVersion;  // first word of the version string when empty
};

// The update command: postponed while a backup runs, uid of the first client id, the install
// guard on update.lock, "Updater: <error>" logged on failure. Off (logged at info level) when
// config.json names no update_url.
void RunUpdate(const config::AppConfig& app_config, const RunUpdateOptions& opts = {});

}  // namespace schedule
