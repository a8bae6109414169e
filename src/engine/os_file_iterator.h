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
// Told of every entry or folder a walk could not read, after the walker has reported it; the
// walk goes on.
using ScanErrorFn = std::function<void(const std::string& path, const util::Error& err)>;

// A job's selection prepared once: excludes cleaned, patterns compiled, expression looked up.
class Selection {
 public:
  explicit Selection(const config::JobConfig& job);
  // Whether the entry is kept. Directories are only subject to the excludes.
  bool Keep(const VFile& entry) const;
  // Patterns that do not compile; they match nothing.
  const std::vector<util::Error>& PatternErrors() const { return pattern_errors_; }

 private:
  bool Excluded(const std::string& path) const;
  static bool MatchesAny(const std::vector<std::optional<Glob>>& compiled, const std::string& path);

  std::vector<std::string> excludes_;  // as configured
  std::vector<std::string> clean_excludes_;
  bool has_include_patterns_ = false;
  // Compiled once; a pattern that does not compile stays empty.
  std::vector<std::optional<Glob>> exclude_globs_, include_globs_;
  std::vector<util::Error> pattern_errors_;
  std::string expression_;
};

// The selection decision for one entry.
bool Keep(const VFile& entry, const config::JobConfig& job);

// Whether the path matches the glob pattern at any depth; a malformed pattern is logged and
// matches nothing.
bool PathMatchesPattern(const std::string& pattern, const std::string& path);

bool doesFileMatchConfigIncludepattern(const std::string& path, const config::JobConfig& job);

class OsFileIterator {
 public:
  OsFileIterator(std::shared_ptr<api::VLoggerCnx> vlogger, const config::JobConfig& job,
                 ScanErrorFn on_error = {});

  // Walks one include root; a missing root is reported ("IncludePathError") and is no error.
  // Below the root, an entry or folder that cannot be read is reported ("ScanError"), passed to
  // on_error and skipped: the walk goes on.
  util::Status Scan(const std::string& root, const ScanCallback& cb);
  util::Status scanDir(const std::string& folder, const ScanCallback& cb);

 private:
  void reportEntry(const std::string& path, const util::Error& err);

  std::shared_ptr<api::VLoggerCnx> vlogger_;
  ScanErrorFn on_error_;
  config::JobConfig job_;
  Selection selection_;
};

// Toggles a path in the job's selection: an include is removed; a path inside an include becomes
// an exclude, or stops being one; any other path becomes an include. Then the selection is reduced.
void CheckPath(config::JobConfig& job, const std::string& path);

}  // namespace engine
