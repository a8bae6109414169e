// A scheduler host that records what the loop does: children started (with the fake time they
// started at), pings per client id, remote warnings. Backups "end" after a given duration on the
// manual clock and leave their end time as the catalog's last backup.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "schedule/run_cron.h"
#include "util/clock.h"

namespace crontest {

using schedule::TimePoint;

struct Started {
  std::string job;  // the job key for "backup --job <key>", "update" for the update child
  TimePoint at;
};

class FakeCronHost : public schedule::CronHost {
 public:
  explicit FakeCronHost(util::ManualClock& clock) : clock_(clock) {}

  // The configuration read at a given time (or a read error when it answers nothing).
  std::function<std::optional<config::Config>(TimePoint)> ConfigAt;
  // How long each backup child runs; 0 by default.
  std::function<std::chrono::minutes(const std::string& job, TimePoint start)> Duration;
  // Whether a finished backup records its end in the catalog (a failed run does not).
  bool BackupsLeaveStats = true;
  std::function<bool(TimePoint)> UpdateLockHeld = [](TimePoint) { return false; };
  std::function<bool(TimePoint)> BackupLockHeld = [](TimePoint) { return false; };
  // Throws from LastBackup at this time (a fault inside a tick).
  std::optional<TimePoint> ThrowAt;

  std::map<std::string, TimePoint> lastBackup;

  util::Status CreateConfigFileIfMissing() override { return {}; }
  util::Result<config::Config> ReadConfig() override {
    auto c = ConfigAt(clock_.Now());
    if (!c) return util::Fail("config file does not exist, please register a machine first /x/vexo.conf");
    return *c;
  }
  void RunAndWait(const std::string& exe, const std::vector<std::string>& args) override {
    const TimePoint start = clock_.Now();
    std::string job = args.size() == 3 ? args[2] : "?";
    {
      std::lock_guard lk(mu_);
      started_.push_back({job, start});
      exes_.push_back(exe);
      argv_.push_back(args);
    }
    if (Duration) clock_.Advance(Duration(job, start));
    if (BackupsLeaveStats) lastBackup[job] = clock_.Now();
  }
  void Start(const std::string& exe, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu_);
    updates_.push_back({args.empty() ? "" : args[0], clock_.Now()});
  }
  bool UpdateRunning() override { return UpdateLockHeld(clock_.Now()); }
  bool BackupRunning() override { return BackupLockHeld(clock_.Now()); }
  std::optional<TimePoint> LastBackup(const std::string& job_key) override {
    if (ThrowAt && clock_.Now() == *ThrowAt) throw std::runtime_error("catalog exploded");
    auto it = lastBackup.find(job_key);
    if (it == lastBackup.end()) return std::nullopt;
    return it->second;
  }
  util::Status Alive(const config::JobConfig& job) override {
    std::lock_guard lk(mu_);
    ++alive_[job.Params.Clientid];
    return {};
  }
  util::Status AliveStopped(const config::JobConfig& job) override {
    std::lock_guard lk(mu_);
    ++stopped_[job.Params.Clientid];
    return {};
  }
  void StartingUp(const config::JobConfig& job, const std::string& text) override {
    std::lock_guard lk(mu_);
    ++startingUp_[job.Params.Clientid];
    startingUpText_ = text;
  }
  void RemoteWarning(const std::string& code, const std::string& text) override {
    std::lock_guard lk(mu_);
    warnings_.push_back(code + " " + text);
  }

  std::vector<Started> started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  std::vector<Started> updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }
  std::vector<std::vector<std::string>> argv() {
    std::lock_guard lk(mu_);
    return argv_;
  }
  std::vector<std::string> exes() {
    std::lock_guard lk(mu_);
    return exes_;
  }
  std::map<std::string, int> alive() {
    std::lock_guard lk(mu_);
    return alive_;
  }
  std::map<std::string, int> stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  std::map<std::string, int> startingUp() {
    std::lock_guard lk(mu_);
    return startingUp_;
  }
  std::string startingUpText() {
    std::lock_guard lk(mu_);
    return startingUpText_;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lk(mu_);
    return warnings_;
  }

 private:
  util::ManualClock& clock_;
  std::mutex mu_;
  std::vector<Started> started_, updates_;
  std::vector<std::string> exes_;
  std::vector<std::vector<std::string>> argv_;
  std::map<std::string, int> alive_, stopped_, startingUp_;
  std::string startingUpText_;
  std::vector<std::string> warnings_;
};

}  // namespace crontest
