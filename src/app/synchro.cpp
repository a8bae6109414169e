// Catalog synchronisation through a temporary file, so an interrupted download never damages the
// catalog that backups and the web interface read.
#include "app/synchro.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "catalog/localdb.h"
#include "engine/progress.h"
#include "platform/log.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// A leading dot and the ".partial" suffix keep the name outside "<job key>.*.db", the working
// copies that a starting backup deletes.
util::Result<std::string> makeTempFile(const fs::path& dir, const std::string& job_key) {
  std::string tmpl = (dir / ("." + job_key + "-dbm-XXXXXX.partial")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(std::strlen(".partial")), O_CLOEXEC);
  if (fd < 0) return util::Fail("create temporary catalog in " + dir.string() + ": " + std::strerror(errno));
  ::close(fd);
  return std::string(buf.data());
}

// Flushes the downloaded bytes before the rename so a crash cannot leave an empty catalog in place.
util::Status syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail("open " + path + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return util::Fail("fsync " + path + ": " + std::strerror(err));
  return {};
}

void syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

util::Status downloadCatalog(protocol::Client& client, const std::string& job_key) {
  const fs::path db = catalog::GetDbPath(job_key);
  auto tmp = makeTempFile(db.parent_path(), job_key);
  if (!tmp) return util::Fail(tmp.error());
  auto discard = [&] {
    std::error_code ec;
    fs::remove(*tmp, ec);
  };
  if (auto st = client.Synchro(*tmp); !st) {
    discard();
    return st;
  }
  if (auto st = syncFile(*tmp); !st) {
    discard();
    return st;
  }
  // rename keeps readers that hold the old file consistent until they reopen it.
  if (::rename(tmp->c_str(), db.c_str()) != 0) {
    util::Error err("rename " + *tmp + " " + db.string() + ": " + std::strerror(errno));
    discard();
    return util::Fail(std::move(err));
  }
  syncDir(db.parent_path());
  return {};
}

}  // namespace

util::Status RunSynchro(VApp& application, const std::string& job_key, const protocol::ClientOptions& opts) {
  (void)application;
  engine::ProgressInfo progress = engine::newProgressInfo(job_key, "synchro", 1, 1);
  progress.Label = "Synchro en cours";
  progress.WriteProgress();

  auto cfg = config::ReadConfig();
  if (!cfg) logging::Fatal("RunSynchro ReadConfig() cannot read config file - ", cfg.error());
  cfg->HaltIfInsufficientConfig({.NoJobs = true, .MissingJob = true, .JobParamsAreIncomplete = true},
                                job_key);
  logging::Debug("synchro called for job ", job_key);

  config::JobConfig job = cfg->GetJob(job_key);
  std::shared_ptr<protocol::Client> client = protocol::NewClient(job, opts);
  util::Status st = downloadCatalog(*client, job_key);
  client->Close();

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

bool ShouldSkipStartSynchro(const config::JobConfig& job) {
  const std::int64_t s = job.SkipStartSynchroIfSyncedWithinSeconds;
  if (s <= 0) return false;
  std::error_code ec;
  const auto mtime = fs::last_write_time(catalog::GetDbPath(job.Key), ec);
  if (ec) return false;
  const auto age = fs::file_time_type::clock::now() - mtime;
  // A catalog dated in the future (clock set back) says nothing about its freshness: download.
  constexpr auto kClockSlack = std::chrono::seconds(2);
  if (age < -kClockSlack) return false;
  return age < std::chrono::seconds(s);
}

}  // namespace app
