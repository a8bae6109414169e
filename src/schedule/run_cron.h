// The scheduler service (command runCron): once a minute it re-reads the configuration, starts
// every due backup as a child process and waits for it, pings each backup server every five
// minutes, and starts the self-update a few times a day. It announces itself to each server at
// start and tells each one that it stops.
//
// A backup that runs longer than the next planned slot delays that slot: the loop waits for the
// child, and the slot that fell due meanwhile runs at the following tick.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "schedule/cron_rules.h"
#include "util/clock.h"

namespace app {
class VApp;
}

namespace schedule {

// Everything the loop does to the world, so that tests drive days in milliseconds with a fake
// clock and fake children. Alive, AliveStopped and StartingUp are called from tasks of their own.
class CronHost {
 public:
  virtual ~CronHost() = default;
  virtual util::Status CreateConfigFileIfMissing() = 0;
  virtual util::Result<config::Config> ReadConfig() = 0;
  // Starts "<exe> args..." and waits for it to end (backup children).
  virtual void RunAndWait(const std::string& exe, const std::vector<std::string>& args) = 0;
  // Starts "<exe> args..." without waiting (the update child).
  virtual void Start(const std::string& exe, const std::vector<std::string>& args) = 0;
  virtual bool UpdateRunning() = 0;
  virtual bool BackupRunning() = 0;
  // End of the newest backup in the job's catalog; none when there is none or it cannot be read.
  virtual std::optional<TimePoint> LastBackup(const std::string& job_key) = 0;
  virtual util::Status Alive(const config::JobConfig& job) = 0;
  virtual util::Status AliveStopped(const config::JobConfig& job) = 0;
  // The "StartingUp" event on a remote-log connection built for the job.
  virtual void StartingUp(const config::JobConfig& job, const std::string& text) = 0;
  // A warning on the application's remote-log connection.
  virtual void RemoteWarning(const std::string& code, const std::string& text) = 0;
};

struct CronOptions {
  util::Clock* Clock = &util::Clock::Real();
  std::string Executable;          // path of the children; empty: starts fail and are logged
  int UpdateMinute = 0;            // 0..59, drawn once by RunCron
  bool UpdatesEnabled = true;      // false when no update host is configured
  std::string Version = "5.2.17";  // first word of the version string
  std::chrono::seconds Tick{60};
  std::chrono::seconds AlivePeriod{300};
  std::chrono::seconds StopNotifyLimit{6};
  // The loop waits for the next tick in slices of at most this much, following the wall clock,
  // so a clock that jumps (suspend, time set) is caught up within a slice.
  std::chrono::milliseconds WaitSlice{1000};
  // Called after every tick (tests and the memory helper count ticks with it).
  std::function<void()> AfterTick;
};

// The loop's own state, built once when it starts; touched only by the loop's flow.
struct cronState {
  std::map<std::string, bool> running;
  std::map<std::string, JobExecutionTracker> trackers;
  TimePoint lastUpdate{};
  TimePoint lastAlive{};
};

class CronLoop {
 public:
  CronLoop(CronHost& host, CronOptions opts);
  ~CronLoop();  // waits for the ping tasks still running
  CronLoop(const CronLoop&) = delete;
  CronLoop& operator=(const CronLoop&) = delete;

  // Runs until stop is requested; then notifies the servers and returns.
  void RunCronCtx(std::stop_token stop);

  // One tick at the clock's now over cfg; faults are caught and logged. Public for tests.
  void runScheduleTick(const config::Config& cfg);
  void runBackupsTick(const config::Config& cfg);
  void sendAlive(const config::Config& cfg);
  void sendAliveStopped(const config::Config& cfg);
  void cronStartup(const config::Config& cfg);

  cronState& state() { return state_; }
  // Waits until every ping and announcement task has finished (tests).
  void WaitTasks();

 private:
  void backupHandler(const config::JobConfig& job, JobExecutionTracker& t, TimePoint now);
  void handleMissedPlanification(const config::JobConfig& job, TimePoint now);
  void runBackupChild(const std::string& job_key);
  void launchTask(std::function<void()> fn);
  void reapTasks();

  CronHost& host_;
  CronOptions opts_;
  cronState state_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

// One job per distinct server identity (server + "|" + client id) among the registered jobs
// with a client id; the first met (in key order) stands for its identity.
std::vector<config::JobConfig> DistinctIdentities(const config::Config& cfg);

// "version 5.2.17 (linux/amd64)".
std::string StartupText(const std::string& version);

// The runCron command: signal handling with the application's remote-log channel, then the loop
// under the graceful-shutdown wrapper. Returns when the loop has stopped.
void RunCron(app::VApp& application);

// The production host over the application object (exposed for the memory helper).
std::unique_ptr<CronHost> NewProductionCronHost(app::VApp& application);
// The options RunCron uses (clock, executable, random update minute, update host setting).
CronOptions ProductionCronOptions(app::VApp& application);

}  // namespace schedule
