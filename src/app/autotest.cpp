/*
 * Sets up the self-test: it fills a folder with random files, then stores a job that backs up that
 * folder. RunAutotest picks the folder and calls the two steps in that order; it does not start a
 * backup itself. File content is written in bounded chunks, so memory use does not grow with file
 * size.
 */
#include "app/autotest.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.h"
#include "util/io.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Used in rotation by file index. The 36 names wrap around: index 13 ('n') is empty, index 14
// ('o') has 10 bytes again, and the last, index 35 ('0'), has 1500000. Six files get 100000000
// bytes, so a run needs over 600 MB of disk.
constexpr std::array<std::int64_t, 14> kSizes = {10,      20,     100000000, 100000000, 250000, 2000,   10000,
                                                 1500000, 100000, 60000,     60000,     120000, 101000, 0};

util::Status fillRandom(int fd, std::int64_t n) {
  std::vector<unsigned char> buf(1 << 20);
  while (n > 0) {
    // At most 1 MiB at a time, which also fits the int that RAND_bytes takes: 1500000 bytes go out
    // as 1048576 and then 451424.
    const auto chunk = static_cast<int>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buf.size())));
    if (RAND_bytes(buf.data(), chunk) != 1) return util::Fail("secure random source failed");
    if (auto st = util::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), chunk)); !st)
      return st;
    n -= chunk;
  }
  return {};
}

}  // namespace

// Deletes everything already under dir, so it must be a folder used for nothing else.
void generateAutotestRandomFiles(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  // Created with 0777 before the umask, as a plain mkdir would.
  if (ec) logging::Info("generateAutotestRandomFiles MkdirAll error - ", ec.message());
  const std::string names = "abcdefghijklmnopqrstuvwxyz1234567890";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string path = dir + "/file-" + names[i] + ".txt";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0) logging::Fatal("generateAutotestRandomFiles OpenFile error - ", std::strerror(errno));
    if (auto st = fillRandom(fd, kSizes[i % kSizes.size()]); !st) {
      ::close(fd);
      logging::Fatal("generateAutotestRandomFiles CopyN error - ", st.error());
    }
    if (::close(fd) != 0) logging::Fatal("generateAutotestRandomFiles Close error - ", std::strerror(errno));
  }
}

void createOrReplaceAutotestJobConf(config::Config& cfg, const std::string& source_job_key,
                                    const std::string& dir) {
  const config::JobConfig source = cfg.GetJob(source_job_key);
  // Must be read before the assignment to cfg.Jobs below, which creates the entry.
  const bool fresh = !cfg.Jobs.contains(kAutotestJob);
  config::JobConfig job = cfg.GetJob(kAutotestJob);
  // A new job must be active, or the backup that the self-test prepares would skip it.
  if (fresh) job.Params.Active = 1;
  job.Key = kAutotestJob;
  job.Label = kAutotestJob;
  job.Params.Server = source.Params.Server;
  job.Params.Clientid = source.Params.Clientid;
  job.Params.Clientkey = source.Params.Clientkey;
  // Replaces the whole include list, so folders from an earlier setup do not remain.
  job.Files.Include = {dir};
  cfg.Jobs[kAutotestJob] = std::move(job);
  (void)cfg.Save();
}

void RunAutotest(VApp& application, config::Config& cfg, const std::string& source_job_key) {
  std::string dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    logging::Info(ec.message());
    dir = "_autotest";
  } else {
    // An absolute path lets a later backup started from another directory find the same folder.
    dir = (cwd / "_autotest").string();
  }
  generateAutotestRandomFiles(dir);
  createOrReplaceAutotestJobConf(cfg, source_job_key, dir);
}

}  // namespace app
