// The application defaults "config.json" shipped beside the executable: module names, the
// selection of newly registered jobs, the platform name and the backup pipeline sizes.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace config {

// The backup pipeline's channel capacities and sender counts.
struct PipelineSizes {
  int MetaChannelSize = 500;
  int BigStreamChannelSize = 6;
  int FullChannelSize = 200;
  int NbBigstreamRunner = 3;
  int NbFullfileRunner = 3;
  int ChunkChannelSize = 200;
  int ChunkPostSize = 100;
};

struct AppConfig {
  std::string Serverurl;
  std::string Title;
  std::string Exe;
  std::vector<std::string> Modules;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::vector<std::string> Excludepattern;
  std::string Platform;
  std::string DefaultRestorePath = "/tmp/";
  PipelineSizes Pipeline;
  // Self-update: the update service's info base URL (empty: self-update off) and the PEM public
  // key whose Ed25519 signature every downloaded package must carry.
  std::string UpdateUrl;
  std::string UpdatePublicKey;

  // The platform text, "linux/amd64" when empty.
  std::string PlatformOrDefault() const { return Platform.empty() ? "linux/amd64" : Platform; }
};

// "<executable folder>/config.json", or "./config.json" only when the first does not exist.
util::Result<std::string> GetAppConfigString();
util::Result<AppConfig> parseAppConfig(const std::string& bytes);
// Loads once per process; later calls return the loaded record. Without one, the defaults
// (not kept: the next call tries the file again).
AppConfig ensureAppConfig();
// Forgets the loaded record (tests).
void ResetAppConfigForTest();

}  // namespace config
