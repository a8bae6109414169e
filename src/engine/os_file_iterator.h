// The file-system walker: turns one include path into a stream of entries, applying the job's
// selection (excludes, exclude and include patterns, filter expression) as it goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/vlog.h"
#include "config/config.h"
#include "engine/glob.h"
#include "engine/vfile.h"

namespace engine {

using ScanCallback = std::function<void(VFile)>;

// A job's selection prepared once: excludes cleaned, patterns compiled, expression looked up.
class Selection {
 public:
  explicit Selection(const config::JobConfig& job);
  // Whether the entry is kept. Directories are only subject to the excludes.
  bool Keep(const VFile& entry) const;

 private:
  bool Excluded(const std::string& path) const;
  bool MatchesAny(const std::vector<std::string>& patterns, std::vector<std::optional<Glob>>& compiled,
                  const std::string& path) const;

  std::vector<std::string> excludes_;  // as configured
  std::vector<std::string> clean_excludes_;
  std::vector<std::string> exclude_patterns_, include_patterns_;
  // Compiled on first use (a selection belongs to one walk, so no lock is needed).
  mutable std::vector<std::optional<Glob>> exclude_globs_, include_globs_;
  std::string expression_;
};

// The selection decision for one entry.
bool Keep(const VFile& entry, const config::JobConfig& job);

// Whether the path matches the glob pattern at any depth; a malformed pattern is fatal.
bool PathMatchesPattern(const std::string& pattern, const std::string& path);

bool doesFileMatchConfigIncludepattern(const std::string& path, const config::JobConfig& job);

class OsFileIterator {
 public:
  OsFileIterator(std::shared_ptr<api::VLoggerCnx> vlogger, const config::JobConfig& job);

  // Walks one include root; a missing root is reported ("IncludePathError") and is no error.
  util::Status Scan(const std::string& root, const ScanCallback& cb);
  util::Status scanDir(const std::string& folder, const ScanCallback& cb);

 private:
  std::shared_ptr<api::VLoggerCnx> vlogger_;
  config::JobConfig job_;
  Selection selection_;
};

// Toggles a path in the job's selection: an include is removed; a path inside an include becomes
// an exclude, or stops being one; any other path becomes an include. Then the selection is reduced.
void CheckPath(config::JobConfig& job, const std::string& path);

}  // namespace engine
