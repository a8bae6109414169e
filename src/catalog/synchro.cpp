// Catalog synchronisation through a temporary file, so an interrupted download never damages the
// catalog that backups and the web interface read.
#include "catalog/synchro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "compression/io.h"
#include "config/paths.h"
#include "engine/progress.h"
#include "platform/atomic_file.h"
#include "platform/log.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

// The downloaded bytes go to a temporary file that replaces the catalog only when complete.
class AtomicFileWriter final : public compression::Writer {
 public:
  explicit AtomicFileWriter(platform::AtomicFile& f) : f_(f) {}
  util::Status Write(const char* p, std::size_t n) override { return f_.Write({p, n}); }

 private:
  platform::AtomicFile& f_;
};

fs::path dbPath(const std::string& data_path, const std::string& job_key) {
  return fs::path(data_path) / (job_key + ".db");
}

// The server's name for the catalog last downloaded, and the file as it was then (size, inode,
// modification time): a catalog file changed or replaced since is not named, and comes again whole.
fs::path versionPath(const std::string& data_path, const std::string& job_key) {
  return fs::path(data_path) / ("." + job_key + ".db-version");
}

std::string fileStamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string knownVersion(const fs::path& db, const fs::path& version_file) {
  std::ifstream in(version_file);
  std::string version, stamp;
  if (!std::getline(in, version) || !std::getline(in, stamp)) return {};
  const std::string now = fileStamp(db);
  return !now.empty() && stamp == now ? version : std::string();
}

util::Status downloadCatalog(protocol::ClientInterface& client, const std::string& data_path,
                             const std::string& job_key) {
  const fs::path db = dbPath(data_path, job_key);
  const fs::path version_file = versionPath(data_path, job_key);
  // A leading dot and the ".partial" suffix keep the temporary name outside the working-copy
  // pattern that a starting backup cleans up.
  auto tmp = platform::AtomicFile::Create(db.string(), 0600, "." + job_key + "-dbm-", ".partial");
  if (!tmp) return util::Fail(tmp.error());
  AtomicFileWriter out(*tmp);
  auto answer = client.Synchro(out, knownVersion(db, version_file));
  if (!answer) return util::Fail(answer.error());
  if (answer->Unchanged) {
    logging::Info("Synchro: the server's catalog is the local one");
    return {};  // the empty temporary file goes with tmp
  }
  // Flushed before the rename, so a crash cannot leave an empty catalog in place.
  if (auto st = tmp->Commit(platform::Durability::Flush); !st) return st;
  // Named only once the file is in place: a crash in between leaves a name whose stamp no longer
  // matches the file.
  std::error_code ec;
  fs::remove(version_file, ec);
  if (!answer->Version.empty()) {
    const std::string text = answer->Version + "\n" + fileStamp(db) + "\n";
    if (auto st = platform::WriteFileAtomic(version_file.string(), text, 0600, platform::Durability::NoSync,
                                            "." + job_key + "-ver-");
        !st) {
      logging::Warning("Synchro: ", st.error());  // the next synchronisation downloads in full
    }
  }
  return {};
}

// The job's record when the configuration names it with everything a client needs.
util::Result<config::JobConfig> registeredJob(const config::Config& cfg, const std::string& job_key) {
  if (cfg.Jobs.empty())
    return util::Fail("Configuration is missing important information, please configure a backup job first");
  auto it = cfg.Jobs.find(job_key);
  if (it == cfg.Jobs.end()) {
    return util::Fail(job_key +
                      " job doesn't seem to have been configured yet. Please check configuration and backup "
                      "job name.");
  }
  const auto& p = it->second.Params;
  const std::pair<const std::string*, const char*> fields[] = {
      {&p.Server, "server"}, {&p.Clientid, "clientid"}, {&p.Clientkey, "clientkey"}};
  for (auto [value, key] : fields)
    if (value->empty()) return util::Fail(job_key + " job: configuration for params." + key + " is missing");
  return it->second;
}

}  // namespace

util::Status RunSynchro(const std::string& data_path, const std::string& job_key,
                        protocol::ClientInterface& client) {
  engine::ProgressInfo progress = engine::newProgressInfo(job_key, "synchro", 1, 1);
  progress.Label = "Synchro en cours";
  progress.WriteProgress();
  logging::Debug("synchro called for job ", job_key);

  util::Status st = downloadCatalog(client, data_path, job_key);
  if (!st) {
    progress.Label = "Synchro Error";
    progress.End = true;
    progress.WriteProgress();
    logging::Error("Synchro:", st.error());
    return st;
  }
  logging::Info("Synchro OK");
  progress.Label = "Synchro OK";
  progress.End = true;
  progress.WriteProgress();
  return {};
}

util::Status RunSynchroForJob(const std::string& job_key, const protocol::ClientOptions& opts) {
  auto cfg = config::ReadConfig();
  if (!cfg) {
    util::Error err("RunSynchro ReadConfig() cannot read config file - " + cfg.error().message());
    logging::Error(err);
    engine::WriteErrorProgress(job_key, "synchro", err);
    return util::Fail(std::move(err));
  }
  auto job = registeredJob(*cfg, job_key);
  if (!job) {
    logging::Error(job.error());
    engine::WriteErrorProgress(job_key, "synchro", job.error());
    return util::Fail(job.error());
  }
  std::shared_ptr<protocol::Client> client = protocol::NewClient(*job, opts);
  util::Status st = RunSynchro(config::GetDataPath(), job_key, *client);
  client->Close();
  return st;
}

bool ShouldSkipStartSynchro(const std::string& data_path, const config::JobConfig& job, util::Clock& clock) {
  const std::int64_t s = job.SkipStartSynchroIfSyncedWithinSeconds;
  if (s <= 0) return false;
  std::error_code ec;
  const auto mtime = fs::last_write_time(dbPath(data_path, job.Key), ec);
  if (ec) return false;
  const auto age = clock.Now() - std::chrono::file_clock::to_sys(mtime);
  // A catalog dated in the future (clock set back) says nothing about its freshness: download.
  constexpr auto kClockSlack = std::chrono::seconds(2);
  if (age < -kClockSlack) return false;
  return age < std::chrono::seconds(s);
}

}  // namespace catalog
