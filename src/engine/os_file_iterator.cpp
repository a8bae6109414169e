/*
 * Walks an include root depth first and hands the entries that pass the job's selection to a
 * callback. Scan makes the root absolute, stats it and emits it; scanDir then lists a folder,
 * tests its children one by one and calls itself for subfolders, so a folder is emitted before its
 * contents. Excludes and patterns are prepared once in Selection, which the walk only reads.
 * Errors below the root go through reportEntry and the walk continues, while a failure on the root
 * itself is returned to the caller, unless the root is simply missing.
 */
#include "engine/os_file_iterator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/file_expr.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "util/paths.h"

namespace engine {

namespace {

// Containment for clean absolute paths without going through the general path comparison, which
// allocates; the walker asks it for every entry and every exclude.
bool InCleanAbsolute(const std::string& path, const std::string& container) {
  // "/" already ends in a slash, so the boundary test below would fail for it: in "/etc" the
  // character at index 1 is 'e'.
  if (container == "/") return true;
  if (path.size() < container.size() || path.compare(0, container.size(), container) != 0) return false;
  // The match must end at a component boundary: "/data/ab" starts with "/data/a", but index 7
  // holds 'b', so it is outside.
  return path.size() == container.size() || path[container.size()] == '/';
}

bool PlainAbsolute(const std::string& p) { return !p.empty() && p[0] == '/' && !p.starts_with("//?"); }

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

util::Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return util::Error(op + " " + path + ": " + std::strerror(err));
}

// Whether the part after any scheme is absolute. The general comparison cannot relate an absolute
// path to a relative one (it stops the program): such a pair is simply not contained.
bool AbsoluteRest(std::string_view p) {
  auto s = util::getScheme(p);
  std::string_view rest = (!s || s->rest.empty()) ? p : std::string_view(s->rest);
  return !rest.empty() && rest[0] == '/';
}

std::vector<std::optional<Glob>> CompileAll(const std::vector<std::string>& patterns,
                                            std::vector<util::Error>& errors) {
  std::vector<std::optional<Glob>> out;
  for (const auto& p : patterns) {
    auto g = CompilePathPattern(p);
    if (!g) {
      logging::Error(g.error());
      errors.push_back(g.error());
      // The empty slot keeps results aligned with the patterns; MatchesAny skips it.
      out.emplace_back();
      continue;
    }
    out.emplace_back(std::move(*g));
  }
  return out;
}

}  // namespace

Selection::Selection(const config::JobConfig& job)
    : excludes_(job.Files.Exclude),
      has_include_patterns_(!job.Files.Includepattern.empty()),
      expression_(job.Files.Expression) {
  // An empty string marks an exclude the quick comparison cannot handle. Both lists must keep the
  // same indexes, since Excluded reads them in parallel.
  for (auto& e : excludes_) clean_excludes_.push_back(PlainAbsolute(e) ? util::CleanPath(e) : std::string());
  exclude_globs_ = CompileAll(job.Files.Excludepattern, pattern_errors_);
  include_globs_ = CompileAll(job.Files.Includepattern, pattern_errors_);
}

bool Selection::Excluded(const std::string& path) const {
  // The quick comparison is purely textual, so a path with a doubled slash could miss its exclude;
  // it goes through the general comparison instead.
  bool plain = PlainAbsolute(path) && path.find("//") == std::string::npos;
  for (size_t i = 0; i < excludes_.size(); ++i) {
    bool in = false;
    if (plain && !clean_excludes_[i].empty()) {
      in = InCleanAbsolute(path, clean_excludes_[i]);
    } else if (AbsoluteRest(path) == AbsoluteRest(excludes_[i])) {
      in = platform::IsPathInPath(path, excludes_[i]);
    }
    if (in) return true;
  }
  return false;
}

bool Selection::MatchesAny(const std::vector<std::optional<Glob>>& compiled, const std::string& path) {
  for (const auto& g : compiled)
    if (g && g->Match(path)) return true;
  return false;
}

bool Selection::Keep(const VFile& entry) const {
  bool excluded = Excluded(entry.FullPath);
  // Patterns and the expression are not applied to folders: scanDir does not enter a dropped
  // folder, which would also lose files below it that an include pattern accepts.
  if (entry.Type == "Dir") return !excluded;
  if (excluded) return false;
  if (MatchesAny(exclude_globs_, entry.FullPath)) return false;
  // The flag reflects the configured list, not the compiled one: if every include pattern is
  // malformed, no file passes, rather than all of them.
  if (has_include_patterns_ && !MatchesAny(include_globs_, entry.FullPath)) return false;
  if (!expression_.empty()) {
    std::string name = BaseName(entry.FullPath);
    FileExprEnv env{entry.FullPath,     name, entry.Type, entry.Meta.St_size, entry.Meta.St_mtime,
                    entry.Meta.St_ctime};
    auto r = evaluateFileExpression(expression_, env);
    if (!r) {
      logging::Errorf("expression evaluation error: {}", r.error());
      // A failing expression keeps the file, so an evaluation error does not drop it from the
      // selection.
      return true;
    }
    return *r;
  }
  return true;
}

// Builds a whole Selection for one answer, compiling the patterns and logging malformed ones on
// each call; a loop should hold one Selection.
bool Keep(const VFile& entry, const config::JobConfig& job) { return Selection(job).Keep(entry); }

bool PathMatchesPattern(const std::string& pattern, const std::string& path) {
  auto r = doesPathMatchPattern(pattern, path);
  if (!r) {
    logging::Error(r.error());
    return false;
  }
  return *r;
}

bool doesFileMatchConfigIncludepattern(const std::string& path, const config::JobConfig& job) {
  if (job.Files.Includepattern.empty()) return true;
  for (auto& p : job.Files.Includepattern)
    if (PathMatchesPattern(p, path)) return true;
  return false;
}

// The job is copied, so later changes to the caller's configuration do not reach this walker.
OsFileIterator::OsFileIterator(std::shared_ptr<api::VLoggerCnx> vlogger, const config::JobConfig& job,
                               ScanErrorFn on_error)
    : vlogger_(std::move(vlogger)), on_error_(std::move(on_error)), job_(job), selection_(job_) {}

void OsFileIterator::reportEntry(const std::string& path, const util::Error& err) {
  logging::Error(err);
  if (vlogger_) vlogger_->Error("ScanError", err);
  if (on_error_) on_error_(path, err);
}

util::Status OsFileIterator::Scan(const std::string& root, const ScanCallback& cb) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) return util::Fail(ec.message());
  std::string path = util::CleanPath(abs.string());
  struct stat st {};
  // This follows a symbolic link, so a root that links to a folder is walked; links found below
  // the root are not followed.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      if (vlogger_) {
        vlogger_->Critical("IncludePathError", "ScanCb warning: include path does not exist on disk - " +
                                                   ErrnoError("stat", path, err).message());
      }
      return {};
    }
    return util::Fail(ErrnoError("stat", path, err));
  }
  // A malformed pattern matches nothing; the run says so once per walk.
  for (const auto& e : selection_.PatternErrors()) reportEntry(path, e);
  auto made = NewVFileForOsFile(path, st);
  if (!made) return util::Fail(made.error());
  VFile entry = std::move(*made);
  entry.OsPath = path;
  if (S_ISDIR(st.st_mode)) {
    // A folder root that is not kept is not emitted, but its children are still examined on their
    // own.
    if (selection_.Keep(entry)) {
      entry.ShouldCheckParent = true;
      cb(entry);
    }
    return scanDir(path, cb);
  }
  if (selection_.Keep(entry)) {
    entry.ShouldCheckParent = true;
    cb(entry);
  }
  return {};
}

util::Status OsFileIterator::scanDir(const std::string& folder, const ScanCallback& cb) {
  struct Child {
    std::string name;
    unsigned char type;
  };
  // Names are collected before any is examined, so a folder whose listing fails part-way emits
  // none of its entries.
  std::vector<Child> children;
  // The folder stays open while its entries are examined: stat relative to it skips resolving
  // the whole path again for every entry.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail(ErrnoError("open", folder, errno));
  // On success the stream owns the descriptor, which stays usable until closedir closes it; only
  // on failure must it be closed by hand. It stays open during recursion, so each level of nesting
  // holds one descriptor.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return util::Fail(ErrnoError("open", folder, err));
  }
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
  // be zero before the call.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    children.push_back({de->d_name, de->d_type});
    errno = 0;
  }
  if (int err = errno; err != 0) {
    ::closedir(d);
    return util::Fail(ErrnoError("readdirent", folder, err));
  }
  bool first = true;
  // Avoids "//etc" for children of "/", which would also miss the quick exclude comparison.
  std::string prefix = folder == "/" ? folder : folder + "/";
  for (auto& c : children) {
    std::string path = prefix + c.name;
    struct stat st {};
    if (::fstatat(fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      reportEntry(path, ErrnoError("lstat", path, errno));
      continue;
    }
    auto made = NewVFileForOsFile(path, st);
    if (!made) {
      reportEntry(path, made.error());
      continue;
    }
    VFile entry = std::move(*made);
    if (!selection_.Keep(entry)) continue;
    // Set on the first kept entry of a folder only: if a is excluded and b and c are kept, b gets
    // true and c false.
    entry.ShouldCheckParent = first;
    first = false;
    // Some file systems do not fill in d_type; the mode from fstatat decides then.
    bool is_dir = c.type == DT_DIR || (c.type == DT_UNKNOWN && S_ISDIR(st.st_mode));
    cb(std::move(entry));
    // An unreadable subfolder is reported and skipped; its siblings are still walked.
    if (is_dir) {
      if (auto sub = scanDir(path, cb); !sub) reportEntry(path, sub.error());
    }
  }
  ::closedir(d);
  return {};
}

void CheckPath(config::JobConfig& job, const std::string& path) {
  auto& inc = job.Files.Include;
  auto& exc = job.Files.Exclude;
  bool inside = std::any_of(inc.begin(), inc.end(), [&](auto& i) { return platform::IsPathInPath(path, i); });
  if (inside) {
    // Only an identical text counts as the include itself; any other path inside an include
    // toggles between excluded and not.
    if (auto it = std::find(inc.begin(), inc.end(), path); it != inc.end()) {
      inc.erase(it);
    } else if (auto ex = std::find(exc.begin(), exc.end(), path); ex == exc.end()) {
      exc.push_back(path);
    } else {
      exc.erase(ex);
    }
  } else {
    inc.push_back(path);
  }
  job.ReduceIncludesExcludes();
}

}  // namespace engine
