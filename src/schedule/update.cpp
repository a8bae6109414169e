/*
 * Updates the installed agent: RunUpdate gathers the settings, and Updater::Update asks the
 * service for its version, downloads the package and installs it. The order matters: fetchInfo
 * fills Info, which the later steps read; download compares the SHA-256 digest; VerifyEd25519
 * checks the signature over the same bytes in memory. Only then is the update lock taken, and
 * install writes a temporary file and runs the installer. A failure before install leaves the
 * installed agent as it is. Requests, commands and waiting go through replaceable members of
 * Updater.
 */
#include "schedule/update.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/config.h"
#include "engine/lock.h"
#include "platform/log.h"
#include "platform/process.h"
#include "transport/http.h"
#include "transport/text.h"
#include "util/io.h"
#include "util/strings.h"
#include "util/version.h"

namespace schedule {

namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kMaxDownload = std::size_t{1} << 30;  // the whole file is held in memory

std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(code);
  }
}

class CurlRequester final : public HTTPRequester {
 public:
  CurlRequester() : http_(Options()) {}

  util::Result<std::string> Fetch(const std::string& url) override {
    logging::Info("Fetch update ", url);
    transport::HttpRequest req;
    req.URL = url;
    auto res = http_.Do(req);
    if (!res) {
      logging::Error("error update check ", res.error());
      return util::Fail(res.error());
    }
    // Only 200 counts as success, so an answer such as 204 fails too. The body is still read, with
    // a limit of 64 KiB, and dropped; the error carries the status alone.
    if (res->StatusCode != 200) {
      (void)transport::ReadAllAndClose(*res->Body, 64 << 10);
      const std::string status = StatusText(res->StatusCode);
      logging::Warning("Bad status for update check ", url, " ", status);
      return util::Fail("bad http status from " + url + ": " + status);
    }
    return transport::ReadAllAndClose(*res->Body, kMaxDownload);
  }

 private:
  static transport::TransportOptions Options() {
    transport::TransportOptions o;
    o.Timeout = std::chrono::seconds(600);
    o.ConnectTimeout = std::chrono::seconds(30);
    o.ResponseHeaderTimeout = std::chrono::seconds(60);
    o.KeepAlive = std::chrono::seconds(90);
    return o;
  }
  transport::HttpClient http_;
};

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return util::Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Removes white space first, as the length test needs whole groups of four characters; a text
// broken into lines is thus accepted, an empty one is not.
util::Result<std::string> DecodeBase64(std::string in) {
  std::erase_if(in, [](unsigned char c) { return std::isspace(c); });
  if (in.empty() || in.size() % 4 != 0) return util::Fail("signature is not base64");
  // Each 4 characters give 3 bytes. An Ed25519 signature of 64 bytes comes as 88 characters ending
  // in ==, for which EVP_DecodeBlock returns 66; the 2 padding bytes are cut off below, which
  // gives 64 again.
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return util::Fail("signature is not base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string TempDirectory(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// A new file "<dir>/<prefix><random><suffix>" holding bytes.
util::Result<std::string> WriteTemp(const std::string& dir, const std::string& prefix,
                                    const std::string& suffix, const std::string& bytes) {
  // mkstemps replaces the six X in place, so tmpl becomes the real path. It needs the suffix
  // length, 4 for .deb, to find them in front of the ending.
  std::string tmpl = dir + "/" + prefix + "XXXXXX" + suffix;
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return util::Fail("create temporary file in " + dir + ": " + std::strerror(errno));
  auto st = util::WriteAll(fd, bytes);
  // close runs in any case, but its error counts only when the write succeeded, so the first
  // failure is the one reported.
  if (::close(fd) != 0 && st) st = util::Fail("close " + tmpl + ": " + std::strerror(errno));
  if (!st) {
    ::unlink(tmpl.c_str());
    return util::Fail(st.error());
  }
  return tmpl;
}

}  // namespace

std::string UpdateInfo::Describe() const {
  return "{Version:" + Version + " Sha256:" + Sha256 + " Filename:" + Filename + " Url:" + Url +
         " Signature:" + Signature + "}";
}

// Member names match in any letter case, and unknown members are ignored. A missing member leaves
// its field empty; fetchInfo then refuses an empty hash, and VerifyEd25519 an empty signature. A
// known member that is null or a number fails the whole answer.
util::Result<UpdateInfo> DecodeUpdateInfo(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return util::Fail("update info: the answer is not JSON");
  if (!j.is_object()) return util::Fail("update info: the answer is not a JSON object");
  UpdateInfo info;
  const std::pair<const char*, std::string*> fields[] = {{"version", &info.Version},
                                                         {"sha256", &info.Sha256},
                                                         {"filename", &info.Filename},
                                                         {"url", &info.Url},
                                                         {"signature", &info.Signature}};
  for (const auto& [k, v] : j.items()) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (auto [name, field] : fields) {
      if (lower != name) continue;
      if (!v.is_string()) return util::Fail("update info: member " + k + " is not a text");
      *field = v.get<std::string>();
    }
  }
  return info;
}

std::unique_ptr<HTTPRequester> NewHTTPRequester() { return std::make_unique<CurlRequester>(); }

CommandRunner DefaultCommandRunner() {
  return [](const std::vector<std::string>& argv) -> util::Result<std::string> {
    auto r = platform::RunCommand(argv);
    if (!r) return util::Fail(r.error());
    return r->out;
  };
}

// Gives the command without the package path, which install appends, so the list has to end where
// dpkg -i expects a file.
std::vector<std::string> DefaultDebInstall() {
  std::vector<std::string> dpkg = {"dpkg", "--force-confdef", "--force-confold", "-i"};
  const char* invocation = std::getenv("INVOCATION_ID");
  std::error_code ec;
  // systemd sets INVOCATION_ID for the processes of a unit. dpkg then runs in a transient unit of
  // its own, so that stopping the agent's service during the installation does not stop dpkg with
  // it; --wait makes the call last until dpkg has ended.
  if (invocation && *invocation && std::filesystem::exists("/usr/bin/systemd-run", ec)) {
    std::vector<std::string> argv = {
        "systemd-run", "--quiet", "--collect", "--wait", "--unit=vexo-self-update", "--"};
    argv.insert(argv.end(), dpkg.begin(), dpkg.end());
    return argv;
  }
  return dpkg;
}

// An empty key or signature is an error, not a reason to skip the check. The unique_ptr owners
// free the OpenSSL objects on each return.
util::Status VerifyEd25519(const std::string& public_key_pem, const std::string& data,
                           const std::string& signature_b64) {
  if (public_key_pem.empty()) return util::Fail("no update_public_key in config.json");
  if (signature_b64.empty()) return util::Fail("the update service gave no signature");
  auto sig = DecodeBase64(signature_b64);
  if (!sig) return util::Fail(sig.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return util::Fail("cannot read update_public_key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return util::Fail("update_public_key is not a PEM public key");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    return util::Fail("update_public_key is not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing. It also works only in one
  // call over the whole data, hence EVP_DigestVerify without update steps.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return util::Fail("cannot set up the signature check");
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (rc != 1) return util::Fail("the signature does not match the file");
  return {};
}

// Gives the last ending with its dot and in its own letter case: a.tar.deb gives .deb. In x.d/file
// the last dot lies before a slash, so it belongs to a directory and the result is empty.
std::string Extension(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return "";
  if (filename.find('/', dot) != std::string::npos) return "";
  return filename.substr(dot);
}

std::string Updater::InfoURL() const {
  std::string base = InfoBaseURL;
  if (!base.empty() && base.back() != '/') base += '/';
  return base + transport::QueryEscape(ClientName) + "?plat=" + transport::QueryEscape(Platform) +
         "&currentVersion=" + CurrentVersion + "&uid=" + Uid;
}

// Runs op up to three times and returns the first success or the last failure. The pause grows: 5
// s after the first failure, 10 s after the second, none after the third.
util::Status Updater::withRetry(const std::string& name, const std::function<util::Status()>& op) {
  util::Status st;
  for (int i = 1; i <= kAttempts; ++i) {
    st = op();
    if (st) return st;
    logging::Warningf("update: {}: tentative {}/{} échouée: {}", name, i, kAttempts, st.error());
    if (i < kAttempts) Clock->SleepFor(std::chrono::seconds(5 * i));
  }
  return st;
}

// Runs under withRetry, so a bad answer is asked for again just like a failed request. Each
// attempt that decodes overwrites Info, which download and install read later.
util::Status Updater::fetchInfo() {
  logging::Info("fetch info");
  const std::string url = InfoURL();
  logging::Info(url);
  auto body = Requester->Fetch(url);
  if (!body) {
    logging::Error(body.error());
    return util::Fail(body.error());
  }
  logging::Info("decode");
  auto info = DecodeUpdateInfo(*body);
  if (!info) return util::Fail(info.error());
  Info = *info;
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits. Only the length is tested here, which
  // also catches a missing hash; the digits are compared in download.
  if (Info.Sha256.size() != 64) {
    logging::Error("Bad hash ", Info.Describe());
    return util::Fail("bad cmd hash in info");
  }
  logging::Info(Info.Version);
  return {};
}

util::Result<std::string> Updater::download() {
  std::string bytes;
  bool mismatch = false;
  auto st = withRetry("download binary", [&]() -> util::Status {
    // Reset for each attempt, so after the retries the flag tells how the last one failed.
    mismatch = false;
    auto body = Requester->Fetch(Info.Url);
    if (!body) return util::Fail(body.error());
    // The digest is compared exactly: the service announces lower-case hexadecimal.
    if (Sha256Hex(*body) != Info.Sha256) {
      mismatch = true;
      return util::Fail("new file hash mismatch after patch");
    }
    bytes = std::move(*body);
    return {};
  });
  if (!st) {
    if (mismatch) {
      logging::Info("update: hash mismatch from full binary");
    } else {
      logging::Info("update: fetching full binary,", st.error());
    }
    return util::Fail(st.error());
  }
  return bytes;
}

// Expects bytes that have passed the digest and signature checks, as it makes none itself. The
// ending of Info.Filename chooses the installer.
util::Status Updater::install(const std::string& bytes) {
  const CommandRunner run = Run ? Run : DefaultCommandRunner();
  const std::string tmp = TempDirectory(TempDir);
  logging::Info("fetched ", Info.Filename);
  const std::string ext = Extension(Info.Filename);
  logging::Info("ext = ", ext);

  auto runInstaller = [&](std::vector<std::string> argv) -> util::Status {
    logging::Info(util::Join(argv, " "));
    auto out = run(argv);
    if (!out) {
      logging::Error(out.error());
      return util::Fail(out.error());
    }
    logging::Info(out->empty() ? std::string("<nil>") : *out);
    return {};
  };

  if (ext == ".deb") {
    auto file = WriteTemp(tmp, "vexo-", ".deb", bytes);
    if (!file) return util::Fail(file.error());
    std::vector<std::string> argv = DebInstall.empty() ? DefaultDebInstall() : DebInstall;
    argv.push_back(*file);
    auto st = runInstaller(argv);
    ::unlink(file->c_str());
    return st;
  }
  if (ext == ".qpkg") {
    std::error_code ec;
    // Removes packages left by earlier runs. This has to come before WriteTemp, whose new file has
    // the same prefix and would be removed too. A directory that cannot be opened gives an empty
    // loop; a file that cannot be removed ends the installation.
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
      std::error_code st;
      if (!e.path().filename().string().starts_with("vexo-") || !e.is_regular_file(st) || e.is_symlink(st))
        continue;
      logging::Info("removing ", e.path().string());
      std::error_code rm;
      std::filesystem::remove(e.path(), rm);
      if (rm) return util::Fail("remove " + e.path().string() + ": " + rm.message());
    }
    auto file = WriteTemp(tmp, "vexo-", ".qpkg", bytes);
    if (!file) return util::Fail(file.error());
    // The file is not deleted here; the next .qpkg installation that uses the same directory
    // removes it in the loop above.
    return runInstaller({"sh", *file});
  }
  if (ext == ".exe" || ext == ".pkg") {
    // Installers of other systems: running them here could only break the installed agent.
    logging::Info("update: ", ext, " packages are not installed on linux");
    return {};
  }
  return {};
}

util::Status Updater::Update() {
  if (!Requester) return util::Fail("no HTTP requester");
  if (auto st = withRetry("fetch info", [this] { return fetchInfo(); }); !st) return st;
  if (Info.Version == CurrentVersion) {
    logging::Info("no update");
    return {};
  }
  // Checked before downloading: without a key nothing could be installed anyway.
  if (PublicKeyPem.empty()) {
    util::Error e("update: no update_public_key in config.json, nothing is installed");
    logging::Error(e);
    return util::Fail(e);
  }
  auto bytes = download();
  if (!bytes) return util::Fail(bytes.error());
  if (auto st = VerifyEd25519(PublicKeyPem, *bytes, Info.Signature); !st) {
    util::Error e = util::Error::Wrap("update: signature check failed, nothing is installed", st.error());
    logging::Error(e);
    return util::Fail(e);
  }
  // Comes after the download and the checks, so the lock that RunUpdate takes here is held just
  // for the installation. If the hook fails, the After guard does not exist yet and Update does
  // not call AfterInstall: the hook has to undo its own work.
  if (BeforeInstall) {
    if (auto st = BeforeInstall(); !st) {
      logging::Info("update: installation annulée - ", st.error());
      return st;
    }
  }
  struct After {
    std::function<void()>& fn;
    ~After() {
      if (fn) fn();
    }
  } after{AfterInstall};
  return install(*bytes);
}

void RunUpdate(const config::AppConfig& app_config, const RunUpdateOptions& opts) {
  if (app_config.UpdateUrl.empty()) {
    logging::Info("RunUpdate(): self-update is off (no update_url in config.json)");
    return;
  }
  if (engine::BackupRunning()) {
    logging::Info("RunUpdate(): un backup est en cours, mise à jour reportée");
    return;
  }
  auto cfg = config::ReadConfig();
  if (!cfg) {
    logging::Error("RunUpdate(): cannot read config, skipping update - ", cfg.error());
    return;
  }
  std::vector<std::string> uids;
  for (const auto& [key, job] : cfg->Jobs)
    if (!job.Params.Clientid.empty()) uids.push_back(job.Params.Clientid);
  // Sorting makes the choice independent of the job keys: the smallest client id stands for this
  // machine in the request.
  std::sort(uids.begin(), uids.end());
  if (uids.empty()) {
    logging::Error("no uid found for update: config read but no registered job has a clientid");
    return;
  }

  // Declared before u, which keeps only a raw pointer to it, so that it lives longer.
  std::unique_ptr<HTTPRequester> own;
  Updater u;
  u.Requester = opts.Requester;
  if (!u.Requester) {
    own = NewHTTPRequester();
    u.Requester = own.get();
  }
  u.CurrentVersion = opts.CurrentVersion;
  if (u.CurrentVersion.empty()) {
    std::string v = util::kVersion;
    u.CurrentVersion = v.substr(0, v.find(' '));
  }
  u.InfoBaseURL = app_config.UpdateUrl;
  u.PublicKeyPem = app_config.UpdatePublicKey;
  u.Uid = uids.front();
  u.Platform = app_config.PlatformOrDefault();
  u.Clock = opts.Clock;
  u.Run = opts.Run;
  u.DebInstall = opts.DebInstall;

  // Shared by both hooks: std::function needs copyable lambdas, and AfterInstall has to release
  // the same lock that BeforeInstall took.
  auto lock = std::make_shared<engine::FileLock>();
  u.BeforeInstall = [lock]() -> util::Status {
    auto l = engine::lockUpdate();
    if (!l) return util::Fail(l.error());
    *lock = std::move(*l);
    // Asked again under the update lock, since a backup may have started during the download. The
    // lock is released here because Update does not call AfterInstall after a failed hook.
    if (engine::BackupRunning()) {
      engine::releaseLock(*lock);
      return util::Fail("un backup a démarré, installation reportée");
    }
    return {};
  };
  u.AfterInstall = [lock] { engine::releaseLock(*lock); };

  if (u.CurrentVersion == "dev") {
    logging::Info("RunUpdate(): development build, no update");
  } else if (auto st = u.Update(); !st) {
    logging::Error("Updater: ", st.error());
  }
  u.AfterInstall();
}

}  // namespace schedule
