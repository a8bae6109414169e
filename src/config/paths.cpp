/*
 * Works out the locations of the configuration file, the data folder and the log file from
 * environment variables, the NAS platform and the current user. The choices are tried in a fixed
 * order and the first match wins. The log path builds on the data folder, which can depend on an
 * alternative directory kept in shared state behind a mutex.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/detect_os.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "util/strings.h"

namespace config {

namespace fs = std::filesystem;

namespace {
std::mutex g_alt_mu;
// Tells "not looked up yet" from "looked up and empty", so an empty g_alt does not cause a second
// read of the environment. Guarded by g_alt_mu, as is g_alt.
bool g_alt_init = false;
std::string g_alt;

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}
}  // namespace

void SetAltDataDir(const std::string& dir) {
  std::lock_guard lk(g_alt_mu);
  // Marks the lookup as done, so VEXO_ALT_DATADIR can no longer replace this value, even when dir
  // is empty.
  g_alt_init = true;
  g_alt = dir;
}

std::string GetAltDataDir() {
  std::lock_guard lk(g_alt_mu);
  if (!g_alt_init) {
    g_alt_init = true;
    const char* v = std::getenv("VEXO_ALT_DATADIR");
    g_alt = v ? v : "";
  }
  return g_alt;
}

util::Result<bool> isRoot() {
  bool ok = false;
  std::string name = platform::CurrentUserName(&ok);
  if (!ok) return util::Fail("[isRoot] Unable to get current user: user: unknown userid");
  return name == "root";
}

util::Result<std::string> GetConfigPath() {
  if (const char* over = std::getenv("VEXO_CONFIG_FILE"); over && *over) return std::string(over);
  if (platform::IsRunningOnSynology()) return std::string("/var/packages/VexoBackup/etc/vexo.conf");
  if (platform::IsRunningOnQnap()) return std::string("/etc/config/vexo.conf");
  auto root = isRoot();
  if (!root) {
    logging::Error(root.error());
    return util::Fail(root.error());
  }
  if (*root) {
    struct stat st {};
    if (::stat("/etc/backup.conf", &st) == 0) return std::string("/etc/backup.conf");
    // Only a missing file leads on to the default; another failure, such as a denied folder, is
    // returned instead of silently choosing a different file.
    if (errno != ENOENT) {
      util::Error e(std::string("stat /etc/backup.conf: ") + std::strerror(errno));
      logging::Error(e);
      return util::Fail(e);
    }
    return std::string("/etc/vexo.conf");
  }
  return std::string("vexo.conf");
}

std::string GetDataPath() {
  std::string dir;
  // The folder holds catalogs with every file's digest: for its owner only. A folder the user
  // chose is left as it is when it exists; the program's own folder is tightened.
  bool own_folder = true;
  if (platform::IsRunningOnSynology()) {
    dir = "/var/packages/VexoBackup/etc/backup";
  } else if (platform::IsRunningOnQnap()) {
    std::string exe = platform::ExecutablePath();
    if (exe.empty()) logging::Error("GetDataPath: cannot find the executable");
    std::error_code ec;
    // An executable at /opt/app/vexo gives /opt/app/data/; an empty exe leaves a bare "data",
    // resolved against the working directory.
    auto abs = fs::absolute(fs::path(exe).parent_path() / "data", ec);
    if (ec) logging::Error("GetDataPath: ", ec.message());
    dir = abs.string() + "/";
  } else if (std::string alt = GetAltDataDir(); !alt.empty()) {
    dir = alt;
    own_folder = false;
  } else {
    const char* xdg = std::getenv("XDG_DATA_DIRS");
    std::string list = (xdg && *xdg) ? xdg : "/usr/local/share:/usr/share";
    std::string first = util::Split(list, ":")[0];
    // With HOME=/home/u, "~/share" becomes "/home/u/share", and the data folder
    // "/home/u/share/backup".
    if (first.starts_with("~")) first = HomeDir() + first.substr(1);
    dir = (fs::path(first) / "backup").string();
  }
  if (auto st = platform::MakePrivateDir(dir, own_folder); !st) logging::Error("mkdir ", dir, ": ", st.error());
  return dir;
}

std::string GetLogfilePath() {
  // Returning here also skips GetDataPath, which would create the data folder.
  if (const char* lf = std::getenv("LOG_FILE")) return lf;
  return (fs::path(GetDataPath()) / "vexo.log").string();
}

}  // namespace config
