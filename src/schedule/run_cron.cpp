/*
 * Runs the scheduler loop: RunCronCtx reads the configuration at each tick, and runScheduleTick
 * then starts the due backups, pings the servers and starts the self-update, in that order.
 * Backups run one after another in the loop's own thread, which waits for each child, so cronState
 * needs no lock. Pings and announcements run on threads of their own, kept in tasks_ under
 * tasks_mu_ until reapTasks or the destructor joins them. Processes, catalogs and servers are
 * reached through CronHost, which must outlive the loop because the tasks call it.
 */
#include "schedule/run_cron.h"

#include <execinfo.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <random>

#include "api/vlog.h"
#include "app/vapp.h"
#include "catalog/localdb.h"
#include "config/paths.h"
#include "engine/lock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "protocol/client.h"
#include "util/version.h"

namespace schedule {

namespace {

// Called from the catch handlers of runScheduleTick, so the frames show where the exception was
// caught, not where it was thrown. The text is empty when backtrace_symbols returns null.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

std::string FirstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

}  // namespace

// Returns copies, so a task can keep its job after the loop has replaced the configuration.
std::vector<config::JobConfig> DistinctIdentities(const config::Config& cfg) {
  std::vector<config::JobConfig> out;
  std::vector<std::string> seen;
  for (const auto& [key, job] : cfg.Jobs) {
    if (!job.Params.Registered || job.Params.Clientid.empty()) continue;
    std::string id = job.Params.Server + "|" + job.Params.Clientid;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    out.push_back(job);
  }
  return out;
}

std::string StartupText(const std::string& version) { return "version " + version + " (linux/amd64)"; }

CronLoop::CronLoop(CronHost& host, CronOptions opts) : host_(host), opts_(std::move(opts)) {}

CronLoop::~CronLoop() { WaitTasks(); }

// Runs fn on a new thread and records it for joining. An exception leaving the thread's function
// would end the whole process, so it is caught and logged. The done flag is shared because the
// Task may move within the vector while the thread runs.
void CronLoop::launchTask(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread th([fn = std::move(fn), done] {
    try {
      fn();
    } catch (const std::exception& e) {
      logging::Error("RunCron(): task failed: ", e.what());
    } catch (...) {
      logging::Error("RunCron(): task failed");
    }
    done->store(true);
  });
  std::lock_guard lk(tasks_mu_);
  tasks_.push_back({std::move(done), std::move(th)});
}

void CronLoop::reapTasks() {
  std::vector<Task> finished;
  {
    std::lock_guard lk(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; they have finished, so this does not wait.
  finished.clear();
}

// Swaps the list out first, so the joins, done by the jthread destructors, happen without holding
// tasks_mu_. A task launched after the swap is not waited for by this call.
void CronLoop::WaitTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

void CronLoop::cronStartup(const config::Config& cfg) {
  const std::string text = StartupText(opts_.Version);
  logging::Infof("RunCron(): démarrage de l'ordonnanceur, {}", text);
  for (const auto& job : DistinctIdentities(cfg)) {
    launchTask([this, job, text] { host_.StartingUp(job, text); });
  }
}

void CronLoop::sendAlive(const config::Config& cfg) {
  for (const auto& job : DistinctIdentities(cfg)) {
    launchTask([this, job] {
      if (auto st = host_.Alive(job); !st)
        logging::Warningf("RunCron(): alive ping failed for {}: {}", job.Params.Clientid, st.error());
    });
  }
}

// Sends the notices in parallel and waits for them together for at most StopNotifyLimit, so
// servers that hang cost 6 s by default, not 6 s per identity. Tasks still running then are joined
// by the destructor.
void CronLoop::sendAliveStopped(const config::Config& cfg) {
  const auto ids = DistinctIdentities(cfg);
  if (ids.empty()) return;
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left;
  };
  // Shared with the tasks, since a late one still locks the mutex and lowers the count after this
  // function has returned.
  auto pending = std::make_shared<Pending>();
  pending->left = ids.size();
  for (const auto& job : ids) {
    launchTask([this, job, pending] {
      if (auto st = host_.AliveStopped(job); !st) {
        logging::Warningf("RunCron(): alive stopped ping failed for {}: {}", job.Params.Clientid, st.error());
      } else {
        logging::Infof("RunCron(): server notified of shutdown for {}", job.Params.Clientid);
      }
      std::lock_guard lk(pending->mu);
      --pending->left;
      pending->cv.notify_all();
    });
  }
  std::unique_lock lk(pending->mu);
  if (!pending->cv.wait_for(lk, opts_.StopNotifyLimit, [&] { return pending->left == 0; })) {
    logging::Warning(
        "RunCron(): shutdown notification to server did not finish in time, continuing shutdown");
  }
}

// Blocks the loop until the child ends. The Clear guard resets the flag on return and on an
// exception alike; a flag left set would make runBackupsTick skip the job from then on.
void CronLoop::runBackupChild(const std::string& job_key) {
  state_.running[job_key] = true;
  struct Clear {
    cronState& s;
    const std::string& k;
    ~Clear() { s.running[k] = false; }
  } clear{state_, job_key};
  host_.RunAndWait(opts_.Executable, {"backup", "--job", job_key});
}

void CronLoop::backupHandler(const config::JobConfig& job, JobExecutionTracker& t, TimePoint now) {
  if (!shouldRunToday(job, t, now)) return;
  const int n = getRepetitionMinutes(job);
  if (n <= 0) {
    logging::Infof("RunCron(): executing planned job {} at {}", job.Key,
                   HourMinute(getTodayBackupDate(job, now)));
    MarkRegularRun(job, t, now, nullptr);
  } else {
    const bool first = IsNewDay(t, now);
    logging::Infof("RunCron(): executing job {} (repetition: {}min, first_of_day: {})", job.Key, n, first);
    MarkRegularRun(job, t, now, nullptr);
  }
  // The tracker is updated before the start: a child that fails is not retried before its next slot.
  const TimePoint next = t.NextRunTime;
  runBackupChild(job.Key);
  if (n > 0) {
    logging::Infof("RunCron(): next repetition for job {} scheduled at {}", job.Key, HourMinuteSecond(next));
  }
}

// Runs after backupHandler in the same tick and reads the catalog afresh, so a backup that has
// just ended is taken into account. A job without a readable backup is left to the regular rule.
void CronLoop::handleMissedPlanification(const config::JobConfig& job, TimePoint now) {
  if (!job.Scheduler.BackupIfPlanningMissed) return;
  auto last = host_.LastBackup(job.Key);
  if (!last) return;
  switch (checkIfPlanningMissed(job, *last, now)) {
    case Missed::None:
      return;
    case Missed::LongAgo:
      logging::Info("RunCron(): missed job found (missed since a long time) ", LocalText(*last));
      break;
    case Missed::Today:
      logging::Info("RunCron(): missed job found (missed today) ", LocalText(*last));
      break;
  }
  logging::Info("RunCron(): executing missed job", job.Key);
  MarkMissedRun(job, state_.trackers[job.Key], now);
  runBackupChild(job.Key);
}

void CronLoop::runBackupsTick(const config::Config& cfg) {
  for (const auto& [key, stored] : cfg.Jobs) {
    if (stored.Params.Active != 1 || state_.running[key]) continue;
    config::JobConfig job = stored;
    job.Key = key;  // the children are started with the key the file is read under
    // Read anew for each job, since the child of the job before may have run for hours.
    const TimePoint now = opts_.Clock->Now();
    const std::string sig = scheduleSignature(job);
    // Called only when a tracker is created or reset, so with an unchanged schedule this lambda
    // does not open the catalog at every tick.
    auto lastBackup = [&]() -> std::optional<TimePoint> {
      if (getRepetitionMinutes(job) <= 0) return std::nullopt;  // planned mode does not look
      return host_.LastBackup(key);
    };
    // Trackers live in memory, so each job gets a fresh one after a service start. A changed hour,
    // minute, repetition or weekday gives another signature and replaces the tracker made for the
    // old schedule.
    auto it = state_.trackers.find(key);
    if (it == state_.trackers.end()) {
      it = state_.trackers.emplace(key, newJobTracker(job, now, lastBackup())).first;
    } else if (it->second.ScheduleSig != sig) {
      logging::Infof("RunCron(): schedule change detected for job {}, resetting tracker", key);
      it->second = newJobTracker(job, now, lastBackup());
    }
    it->second.ScheduleSig = sig;
    backupHandler(job, it->second, now);
    handleMissedPlanification(job, now);
  }
}

void CronLoop::runScheduleTick(const config::Config& cfg) {
  try {
    reapTasks();
    if (host_.UpdateRunning()) {
      logging::Info("RunCron(): mise à jour en cours, lancement des backups différé au prochain tick");
    } else {
      runBackupsTick(cfg);
    }
    // Read again, because runBackupsTick may have waited long for its children. With the default
    // 60 s tick and 300 s period, pings go out at every fifth tick.
    const TimePoint now = opts_.Clock->Now();
    // A clock set back counts as due rather than silencing the pings until it catches up.
    if (IsZero(state_.lastAlive) || now - state_.lastAlive >= opts_.AlivePeriod || now < state_.lastAlive) {
      sendAlive(cfg);
      state_.lastAlive = now;
    }
    if (opts_.UpdatesEnabled && shouldRunUpdate(now, state_.lastUpdate, opts_.UpdateMinute)) {
      if (host_.BackupRunning()) {
        logging::Info("RunCron(): un backup est en cours, mise à jour reportée");
      } else {
        std::string hm = HourMinute(now);
        logging::Info("RunCron(): executing update at ", hm);
        host_.Start(opts_.Executable, {"update"});
        state_.lastUpdate = now;
      }
    }
  } catch (const std::exception& e) {
    logging::Errorf("RunCron(): recovered panic in scheduler tick, service continues: {}\n{}", e.what(),
                    StackTrace());
  } catch (...) {
    logging::Errorf("RunCron(): recovered panic in scheduler tick, service continues: {}\n{}",
                    "unknown exception", StackTrace());
  }
}

// The first tick runs at once. If the configuration cannot be read, the last good one is used;
// until one has been read nothing is announced or scheduled, but the loop tries again at each
// tick.
void CronLoop::RunCronCtx(std::stop_token stop) {
  if (auto st = host_.CreateConfigFileIfMissing(); !st) logging::Error(st.error());
  util::Clock& clock = *opts_.Clock;
  std::optional<config::Config> cfg;
  bool started = false;
  TimePoint next = clock.Now() + opts_.Tick;
  while (!stop.stop_requested()) {
    auto read = host_.ReadConfig();
    if (!read) {
      const std::string text =
          "RunCron(): ReadConfig error, keeping previous config - " + read.error().message();
      logging::Error(text);
      host_.RemoteWarning("ConfigReadError", text);
    } else {
      cfg = std::move(*read);
    }
    if (cfg) {
      if (!started) {
        cronStartup(*cfg);
        started = true;
      }
      runScheduleTick(*cfg);
    }
    if (opts_.AfterTick) opts_.AfterTick();

    // Wait for the next tick on the wall clock. Ticks that fell due during a long tick collapse
    // into one, run at once; the grid is kept.
    bool due = false;
    while (!due && !stop.stop_requested()) {
      const TimePoint now = clock.Now();
      // next is normally at most one Tick ahead. With the clock set back an hour it would be about
      // 61 minutes ahead, and no tick would run until then.
      if (next - now > opts_.Tick) next = now + opts_.Tick;  // the clock went back
      if (now >= next) {
        // Moves next to the first grid point after now. With next at 10:01:00, now at 10:03:30 and
        // a 60 s tick, 150 s / 60 s gives 2, plus 1 makes 3 steps, so next becomes 10:04:00.
        next += opts_.Tick * ((now - next) / opts_.Tick + 1);
        due = true;
        break;
      }
      auto wait = std::min<util::Clock::duration>(next - now, opts_.WaitSlice);
      if (!clock.SleepFor(wait, stop)) break;
    }
  }
  logging::Info("RunCron(): shutdown requested, exiting scheduler loop");
  if (cfg) sendAliveStopped(*cfg);
}

// ---- production ----

namespace {

// started_ has no lock because only Start, UpdateRunning and the destructor reach it, all outside
// the tasks. The methods called from tasks use no member but app_.
class ProductionHost final : public CronHost {
 public:
  explicit ProductionHost(app::VApp& a) : app_(a) {}
  ~ProductionHost() override { reap(); }

  util::Status CreateConfigFileIfMissing() override { return config::CreateConfigFileIfMissing(); }
  util::Result<config::Config> ReadConfig() override { return config::ReadConfig(); }

  void RunAndWait(const std::string& exe, const std::vector<std::string>& args) override {
    platform::RunForkedCommandCallback([] {}, exe, args);
  }
  void Start(const std::string& exe, const std::vector<std::string>& args) override {
    reap();
    int pid = platform::RunForkedCommand(exe, args);
    if (pid > 0) started_.push_back(pid);
  }
  bool UpdateRunning() override {
    reap();
    return engine::UpdateRunning();
  }
  bool BackupRunning() override { return engine::BackupRunning(); }

  std::optional<TimePoint> LastBackup(const std::string& job_key) override {
    // No catalog yet is simply no backup yet, not a failure worth a log line every minute.
    std::error_code ec;
    // exists also returns false when the check itself fails, with ec set; the code then goes on to
    // open the catalog, and a failure there is logged.
    if (!std::filesystem::exists(catalog::GetDbPath(job_key), ec) && !ec) return std::nullopt;
    auto db = catalog::NewRODB(job_key);
    if (!db) {
      logging::Error("RunCron(): cannot open the catalog of ", job_key, " - ", db.error());
      return std::nullopt;
    }
    auto stats = (*db)->GetStats();
    (*db)->Close();
    if (!stats) {
      logging::Error("RunCron(): cannot read the statistics of ", job_key, " - ", stats.error());
      return std::nullopt;
    }
    if (stats->empty()) return std::nullopt;
    // The front entry is taken as the newest backup, so this relies on the order in which GetStats
    // lists them.
    return TimePoint(stats->front().EndDate);
  }

  util::Status Alive(const config::JobConfig& job) override {
    auto client = protocol::NewClient(job);
    auto st = client->Alive();
    client->Close();
    return st;
  }
  util::Status AliveStopped(const config::JobConfig& job) override {
    auto client = protocol::NewClient(job);
    auto st = client->AliveStopped();
    client->Close();
    return st;
  }

  void StartingUp(const config::JobConfig& job, const std::string& text) override {
    api::VLoggerCnx v;
    v.Uid = job.Params.Clientid;
    v.Vkey = job.Params.Clientkey;
    v.Server = job.Params.Server;
    v.HttpClient = std::make_shared<api::LogHttpClient>(15000);
    v.Verbosity = app_.VerbosityLevel;
    v.Module = app_.Vlogger ? app_.Vlogger->Module : "";
    v.Info("StartingUp", text);
  }

  void RemoteWarning(const std::string& code, const std::string& text) override {
    if (!app_.Vlogger) return;
    api::VLoggerCnx snapshot = *app_.Vlogger;
    snapshot.Warning(code, text);
  }

 private:
  // The update child is not waited for, but it is reaped so it does not linger as a zombie.
  void reap() {
    // With WNOHANG, waitpid gives 0 while the child still runs, and only then is the pid kept. The
    // pid itself means the child has ended and is reaped, -1 that the wait failed; both drop it.
    std::erase_if(started_, [](int pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  app::VApp& app_;
  std::vector<int> started_;
};

}  // namespace

std::unique_ptr<CronHost> NewProductionCronHost(app::VApp& application) {
  return std::make_unique<ProductionHost>(application);
}

CronOptions ProductionCronOptions(app::VApp& application) {
  CronOptions o;
  o.Executable = platform::ExecutablePath();
  std::random_device rd;
  o.UpdateMinute = std::uniform_int_distribution<int>(0, 59)(rd);
  o.Version = FirstWord(util::kVersion);
  o.UpdatesEnabled = !application.AppConfig.UpdateUrl.empty();
  if (!o.UpdatesEnabled) logging::Info("RunCron(): self-update is off (no update_url in config.json)");
  return o;
}

void RunCron(app::VApp& application) {
  // The handler holds the logger weakly and so does not keep it alive; once the logger is gone, a
  // signal is not reported remotely.
  std::weak_ptr<api::VLoggerCnx> weak = application.Vlogger;
  platform::signalHandler([weak](int sig) {
    if (auto v = weak.lock()) {
      api::VLoggerCnx snapshot = *v;
      snapshot.Critical("ShuttingDown", app::SignalName(sig));
    }
  });
  // Declared before the loop so that it is destroyed after it: the loop's destructor joins tasks
  // that may still call the host.
  auto host = NewProductionCronHost(application);
  CronLoop loop(*host, ProductionCronOptions(application));
  platform::runWithGracefulShutdown([&loop](std::stop_token st) { loop.RunCronCtx(st); });
}

}  // namespace schedule
