/*
 * Finds config.json, turns it into an AppConfig and keeps that record for the life of the process.
 * The first call of ensureAppConfig loads it under a mutex and later calls get copies of the same
 * record. A failure on that path becomes a log warning and the caller gets the built-in defaults,
 * while GetAppConfigString and parseAppConfig return their errors to whoever calls them directly.
 */
#include "config/app_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/log.h"
#include "platform/paths.h"

namespace config {

namespace {
std::mutex g_mu;
std::optional<AppConfig> g_loaded;

util::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return util::Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// An absent or null key leaves the field at its default, so MetaChannelSize stays 500 unless the
// file gives a value. A value that cannot be converted is an error naming the key.
template <typename T>
util::Status Overlay(const nlohmann::json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    field = it->get<T>();
  } catch (const std::exception& e) {
    return util::Fail(std::string("json: cannot unmarshal member \"") + key + "\": " + e.what());
  }
  return {};
}

// Must run with g_mu held and takes no lock itself, the mutex not being recursive. After a failure
// g_loaded stays empty, which is how ensureAppConfig notices it.
void loadAppConfig() {
  auto bytes = GetAppConfigString();
  if (!bytes) {
    logging::Warningf("appConfig: lecture de config.json impossible: {}", bytes.error());
    return;
  }
  auto cfg = parseAppConfig(*bytes);
  if (!cfg) {
    logging::Warningf("appConfig: config.json invalide: {}", cfg.error());
    return;
  }
  g_loaded = *cfg;
}
}  // namespace

util::Result<std::string> GetAppConfigString() {
  auto dir = platform::GetResourcePath();
  if (!dir) return util::Fail(dir.error());
  // Joined without a separator, so the folder has to end in one.
  std::string beside = *dir + "config.json";
  std::error_code ec;
  // An error other than "no such file" counts as present: ReadWhole then reports the real cause
  // instead of a different config.json being picked up from the working directory.
  if (std::filesystem::exists(beside, ec) || (ec && ec != std::errc::no_such_file_or_directory)) {
    return ReadWhole(beside);
  }
  return ReadWhole("./config.json");
}

util::Result<AppConfig> parseAppConfig(const std::string& bytes) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
  if (!j.is_object())
    return util::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into AppConfig");
  AppConfig c;
  // The whole list is built before the loop starts, so each key is tried; the first failure in
  // list order is the one returned, and c is dropped with it.
  for (auto st :
       {Overlay(j, "serverurl", c.Serverurl), Overlay(j, "title", c.Title), Overlay(j, "exe", c.Exe),
        Overlay(j, "modules", c.Modules), Overlay(j, "include", c.Include), Overlay(j, "exclude", c.Exclude),
        Overlay(j, "excludepattern", c.Excludepattern), Overlay(j, "platform", c.Platform),
        Overlay(j, "default_restore_path", c.DefaultRestorePath),
        Overlay(j, "meta_channel_size", c.Pipeline.MetaChannelSize),
        Overlay(j, "bigstream_channel_size", c.Pipeline.BigStreamChannelSize),
        Overlay(j, "full_channel_size", c.Pipeline.FullChannelSize),
        Overlay(j, "nb_bigstream_runner", c.Pipeline.NbBigstreamRunner),
        Overlay(j, "nb_fullfile_runner", c.Pipeline.NbFullfileRunner),
        Overlay(j, "chunk_channel_size", c.Pipeline.ChunkChannelSize),
        Overlay(j, "chunk_post_size", c.Pipeline.ChunkPostSize), Overlay(j, "update_url", c.UpdateUrl),
        Overlay(j, "update_public_key", c.UpdatePublicKey)}) {
    if (!st) return util::Fail(st.error());
  }
  return c;
}

AppConfig ensureAppConfig() {
  std::lock_guard lk(g_mu);
  if (g_loaded) return *g_loaded;
  loadAppConfig();
  if (g_loaded) return *g_loaded;
  logging::Warning("appConfig: utilisation des valeurs par défaut (repli temporaire)");
  return AppConfig{};
}

void ResetAppConfigForTest() {
  std::lock_guard lk(g_mu);
  g_loaded.reset();
}

}  // namespace config
