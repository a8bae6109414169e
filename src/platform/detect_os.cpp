/*
 * Tells Synology, QNAP and plain Linux machines apart, builds a version text for each, and checks
 * whether the process runs under the administrative account. The two platform checks keep their
 * answer in a function-local static, while the version functions do their work again at each call.
 * getOsVersion asks for Synology first, then QNAP, and reads the os-release files only when both
 * say no. Failures in the version functions are logged and become a fallback text, so callers get
 * no error to handle.
 */
#include "platform/detect_os.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/log.h"
#include "platform/process.h"
#include "util/strings.h"

namespace platform {

std::string CurrentUserName(bool* ok) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  int rc = getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both must be tested.
  if (rc != 0 || !res) {
    *ok = false;
    return {};
  }
  *ok = true;
  // pw_name points into the local buf; the conversion to std::string copies it before buf goes
  // away.
  return res->pw_name;
}

bool IamRoot(std::string_view app_platform) {
  bool ok = false;
  std::string name = CurrentUserName(&ok);
  if (!ok) {
    logging::Error("IamRoot:", util::Error("user: unknown userid " + std::to_string(geteuid())));
    return false;
  }
  // Doubled braces are fmt's escape for literal ones; only the three single pairs take values.
  logging::Infof("&{{Uid:{} Gid:{} Username:{} Name: HomeDir:}}", geteuid(), getegid(), name);
  std::string platform = app_platform.empty() ? "linux/amd64" : std::string(app_platform);
  if (util::Contains(platform, "qts")) return name == "admin";
  return name == "root";
}

// The answers cannot change while the process runs, and data and progress paths ask for them at
// every call: each check runs its command once.
bool IsRunningOnSynology() {
  // The language runs this initialiser once, even with concurrent first callers. A failed uname is
  // therefore also remembered as false until the process ends.
  static const bool on = [] {
    // getenv gives null when PATH is unset, which must not reach the string concatenation; the
    // command then gets "PATH=:/bin".
    const char* path = std::getenv("PATH");
    auto r =
        RunCommand({"uname", "-a"}, {.extra_env = {std::string("PATH=") + (path ? path : "") + ":/bin"}});
    // Not knowing is no reason to stop whatever asked: it counts as a plain Linux machine.
    if (!r) {
      logging::Error("IsRunningOnSynology(): could not determine uname command output - ", r.error());
      return false;
    }
    return util::Contains(util::ToLower(r->out), "synology");
  }();
  return on;
}

// Either sign is enough: "qnap" in the kernel release, or the getsysinfo tool. A failed uname is
// only logged, and the file test still decides.
bool IsRunningOnQnap() {
  static const bool on = [] {
    auto r = RunCommand({"uname", "-r"});
    if (!r) logging::Error("IsRunningOnQnap(): could not determine uname command output - ", r.error());
    if (r && util::Contains(util::ToLower(r->out), "qnap")) return true;
    struct stat st {};
    // Any answer but "does not exist" counts as present.
    return !(::stat("/sbin/getsysinfo", &st) != 0 && errno == ENOENT);
  }();
  return on;
}

namespace {
util::Result<std::string> BashOutput(const std::string& cmd) {
  auto r = RunCommand({"bash", "-c", cmd});
  if (!r) return util::Fail(r.error());
  return r->out;
}
}  // namespace

std::string getDsmVersion() {
  // awk splits at double quotes, so majorversion="7" yields 7 as the second field; printf adds no
  // newline, which lets the parts be joined directly.
  auto major = BashOutput("cat /etc.defaults/VERSION | grep majorversion | awk -F'\"' '{printf $2}'");
  if (!major) {
    logging::Info("getDsmVersion: cannot retrieve majorVersion - ", major.error());
    return "unknown DSM";
  }
  auto minor = BashOutput("cat /etc.defaults/VERSION | grep minorversion | awk -F'\"' '{printf $2}'");
  if (!minor) {
    logging::Info("getDsmVersion: cannot retrieve minorVersion - ", minor.error());
    // What is already known is kept: major 7 without a minor gives "DSM 7.x", and a missing micro
    // below gives "DSM 7.2.x".
    return "DSM " + *major + ".x";
  }
  auto micro = BashOutput("cat /etc.defaults/VERSION | grep micro | awk -F'\"' '{printf $2}'");
  if (!micro) {
    logging::Info("getDsmVersion: cannot retrieve micro - ", micro.error());
    return "DSM " + *major + "." + *minor + ".x";
  }
  return "DSM " + *major + "." + *minor + "." + *micro;
}

std::string getQtsVersion() {
  auto model = BashOutput("/sbin/getsysinfo model");
  std::string m = model ? util::Trim(*model) : "";
  // A blank answer counts as a failure too; having no error to show, it is logged as "<nil>".
  if (!model || m.empty()) {
    logging::Info("getQtsVersion: cannot retrieve model - ",
                  model ? std::string("<nil>") : model.error().message());
    return "unknown QTS";
  }
  auto version = BashOutput("/sbin/getcfg system version");
  std::string v = version ? util::Trim(*version) : "";
  if (!version || v.empty()) {
    logging::Info("getQtsVersion: cannot retrieve OS version - ",
                  version ? std::string("<nil>") : version.error().message());
    return "unknown version";
  }
  // Line breaks left inside either value are removed, keeping the result on one line.
  return util::ReplaceAll(m + " " + v, "\n", "");
}

bool ReadOsRelease(const std::string& path, std::string* id, std::string* version) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  id->clear();
  version->clear();
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    // Quotes are optional in os-release, so VERSION_ID="12" and VERSION_ID=12 both give 12.
    std::string v = util::Trim(line.substr(eq + 1), " \t\"'");
    if (k == "ID") *id = v;
    if (k == "VERSION_ID") *version = v;
  }
  // Only ID is required; the version may stay empty, as some distributions set none.
  return !id->empty();
}

std::string getOsVersion() {
  if (IsRunningOnSynology()) return "Synology " + getDsmVersion();
  if (IsRunningOnQnap()) return "QNAP " + getQtsVersion();
  std::string id, version;
  if (!ReadOsRelease("/etc/os-release", &id, &version) &&
      !ReadOsRelease("/usr/lib/os-release", &id, &version)) {
    logging::Info("Error retrieving Linux Version (cannot get psutil info) - ",
                  util::Error("open /etc/os-release: no such file or directory"));
    return "unknown Linux";
  }
  return id + " " + version;
}

}  // namespace platform
