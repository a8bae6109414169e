// An isolated world for one run of the real vexo binary: its own configuration file, data folder,
// cron folder and working directory, so that no case touches /etc or another case's files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vexotest {

namespace fs = std::filesystem;
using testsupport::ProcOptions;
using testsupport::ProcResult;

inline constexpr const char* kVersion = "5.2.17 linux-amd64";
inline constexpr int kNobody = 65534;

// One job of a configuration fixture; the defaults make a complete, registered job that runs
// Monday to Friday at 21:05.
struct Job {
  std::string key = "backup1";
  std::string clientid = "cid-backup1";
  std::string clientkey = "k3y-backup1-WXYZ";
  std::string server = "https://backup.example:443";
  std::string hour = "21";
  std::string min = "05";
  // Monday .. Sunday.
  std::array<bool, 7> days{true, true, true, true, true, false, false};
  std::string repetition_min = "0";
  std::vector<std::string> include{"/srv"}, exclude, includepattern, excludepattern;
  std::string hypervisors;  // raw YAML block items under "hypervisor:", empty for none
};

inline std::string YamlList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

// A configuration text that the program reads without repairing it (so reading alone never
// rewrites the file nor starts a background reschedule).
inline std::string ConfigYaml(const std::vector<Job>& jobs) {
  static const char* kDays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  std::ostringstream y;
  for (const Job& j : jobs) {
    y << "\"" << j.key << "\":\n"
      << "  key: \"" << j.key << "\"\n"
      << "  label: \"" << j.key << "\"\n"
      << "  files:\n"
      << "    include: " << YamlList(j.include) << "\n"
      << "    exclude: " << YamlList(j.exclude) << "\n"
      << "    includepattern: " << YamlList(j.includepattern) << "\n"
      << "    excludepattern: " << YamlList(j.excludepattern) << "\n"
      << "  params:\n"
      << "    clientid: \"" << j.clientid << "\"\n"
      << "    clientkey: \"" << j.clientkey << "\"\n"
      << "    registered: true\n"
      << "    server: \"" << j.server << "\"\n"
      << "    active: 1\n"
      << "  scheduler:\n"
      << "    hour: \"" << j.hour << "\"\n"
      << "    min: \"" << j.min << "\"\n";
    for (int d = 0; d < 7; ++d) y << "    " << kDays[d] << ": " << (j.days[d] ? "true" : "false") << "\n";
    y << "    repetition_min: \"" << j.repetition_min << "\"\n";
    if (!j.hypervisors.empty()) y << "  hypervisor:\n" << j.hypervisors;
  }
  return y.str();
}

// Polls until the file exists and holds a complete line (its writer truncates before writing);
// empty when the deadline passes first.
inline std::optional<std::string> WaitForLine(const fs::path& p,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      std::string s = testsupport::ReadFile(p);
      if (!s.empty() && s.back() == '\n') return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline bool HasLineEndingWith(const std::string& text, const std::string& tail) {
  for (auto& l : Lines(text))
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
  return false;
}

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Names of the entries of a folder, sorted; empty when it does not exist.
inline std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class VexoEnv {
 public:
  VexoEnv() {
    fs::create_directories(cron());
    fs::permissions(cron(), fs::perms::all);
    fs::create_directories(work());
    fs::permissions(work(), fs::perms::all);
    // Application defaults in the working directory, so runs do not log the fallback warning.
    testsupport::WriteFile(work() / "config.json", R"({"modules": ["scriptModule", "shutdownModule"]})");
  }

  VexoEnv(const VexoEnv&) = delete;
  VexoEnv& operator=(const VexoEnv&) = delete;
  ~VexoEnv() { WaitForBackgroundRuns(); }

  const fs::path& root() const { return tmp_.path(); }
  fs::path conf() const { return tmp_ / "vexo.conf"; }
  fs::path data() const { return tmp_ / "data"; }
  fs::path cron() const { return tmp_ / "cron"; }
  fs::path work() const { return tmp_ / "work"; }
  fs::path logfile() const { return tmp_ / "custom.log"; }

  void WriteConfig(const std::vector<Job>& jobs) { testsupport::WriteFile(conf(), ConfigYaml(jobs)); }
  std::string ReadConfig() const { return testsupport::ReadFile(conf()); }

  // Hands the configuration and the folders to the unprivileged user.
  void GiveTo(int uid, int gid) {
    for (const fs::path& p : {conf(), cron(), work(), work() / "config.json"})
      if (fs::exists(p) && ::chown(p.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + p.string());
  }

  // Every run: own configuration, data and cron folders, own working directory; no inherited
  // LOG_LEVEL, V_RUN_GUI or LOG_FILE unless the case sets them.
  ProcOptions Options(std::vector<std::string> args) const {
    ProcOptions o;
    o.args = std::move(args);
    o.env_set = {{"VEXO_CONFIG_FILE", conf().string()},
                 {"VEXO_ALT_DATADIR", data().string()},
                 {"VEXO_CRON_DIR", cron().string()}};
    o.env_unset = {"LOG_LEVEL", "V_RUN_GUI", "LOG_FILE", "XDG_DATA_DIRS"};
    o.cwd = work().string();
    return o;
  }

  // Application defaults for this world's runs. The defaults beside the executable win over the
  // working directory's, so the program is linked into a folder of its own beside this text.
  void SetAppDefaults(const std::string& json) {
    const fs::path bin = tmp_ / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::remove(bin / "vexo", ec);
    fs::create_hard_link(testsupport::VexoBin(), bin / "vexo", ec);
    if (ec) fs::copy_file(testsupport::VexoBin(), bin / "vexo", fs::copy_options::overwrite_existing);
    testsupport::WriteFile(bin / "config.json", json);
    testsupport::WriteFile(work() / "config.json", json);
    exe_ = (bin / "vexo").string();
  }
  // The program this world runs.
  std::string Exe() const { return exe_.empty() ? testsupport::VexoBin() : exe_; }

  ProcResult Run(std::vector<std::string> args) const { return Run(Options(std::move(args))); }
  ProcResult Run(const ProcOptions& o) const { return Run(Exe(), o); }
  ProcResult Run(const std::string& exe, const ProcOptions& o) const {
    return testsupport::RunProcess(exe, o);
  }

 private:
  // A save that changes the configuration starts "schedulebackups" in the background; it keeps
  // our working directory, which tells its processes apart from every other case's. Waiting for
  // them keeps them from writing into the folder while it is removed.
  void WaitForBackgroundRuns() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      bool running = false;
      std::error_code ec;
      for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec2;
        if (fs::read_symlink(e.path() / "cwd", ec2) == work()) {
          running = true;
          break;
        }
      }
      if (!running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testsupport::TempDir tmp_;
  std::string exe_;
};

// Absolute path of the binary as the running program sees itself.
inline std::string VexoAbsPath() { return fs::canonical(testsupport::VexoBin()).string(); }

inline std::string Describe(const ProcResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

}  // namespace vexotest
