#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/log.h"
#include "util/paths.h"

namespace platform {

util::Result<bool> PathInPath(std::string_view path, std::string_view container) {
  bool p_unc = path.starts_with("//?"), c_unc = container.starts_with("//?");
  if (p_unc != c_unc) return false;
  auto ps = util::getScheme(path);
  auto cs = util::getScheme(container);
  if (!ps || !cs || ps->scheme != cs->scheme) return false;
  std::string prest = ps->rest.empty() ? std::string(path) : ps->rest;
  std::string crest = cs->rest.empty() ? std::string(container) : cs->rest;
  auto rel = util::RelPath(crest, prest);
  if (!rel) return util::Fail(rel.error());
  return rel->find("../") == std::string::npos && *rel != "..";
}

bool IsPathInPath(std::string_view path, std::string_view container) {
  return PathInPath(path, container).value_or(false);
}

namespace {

// What decides containment, as PathInPath computes it: the "//?" mark, the scheme, whether the
// cleaned rest is absolute, and its elements. path is in container exactly when both have the
// same head and either the same elements, or the container's elements are a proper prefix of the
// path's and the relative text left ("b/c") holds no "../" and is not "..".
struct PathParts {
  std::string head;
  std::vector<std::string> elems;
};

std::optional<PathParts> Parts(std::string_view text) {
  auto sp = util::getScheme(text);
  if (!sp) return std::nullopt;  // contains nothing and is in nothing
  std::string rest = sp->rest.empty() ? std::string(text) : sp->rest;
  std::string clean = util::CleanPath(rest);
  PathParts p;
  p.head = std::string(text.starts_with("//?") ? "u" : "-") + (clean[0] == '/' ? "/" : ".") + sp->scheme;
  if (clean != "." && clean != "/") {
    std::string_view v = clean;
    if (v[0] == '/') v.remove_prefix(1);
    for (;;) {
      auto slash = v.find('/');
      p.elems.emplace_back(v.substr(0, slash));
      if (slash == std::string_view::npos) break;
      v.remove_prefix(slash + 1);
    }
  }
  return p;
}

// head, a NUL, then the first n elements each followed by "/" (elements hold no "/" nor NUL).
std::string Key(const PathParts& p, std::size_t n) {
  std::string k = p.head;
  k += '\0';
  for (std::size_t i = 0; i < n; ++i) {
    k += p.elems[i];
    k += '/';
  }
  return k;
}

}  // namespace

PathSet::PathSet(const std::vector<std::string>& containers) {
  for (const auto& c : containers) {
    auto p = Parts(c);
    if (!p) continue;
    auto& texts = byKey_[Key(*p, p->elems.size())];
    if (std::find(texts.begin(), texts.end(), c) == texts.end()) texts.push_back(c);
  }
}

bool PathSet::contains(std::string_view path, bool self_counts) const {
  auto p = Parts(path);
  if (!p) return false;
  const auto& e = p->elems;
  const std::size_t n = e.size();
  // Same elements: the same path, maybe spelt otherwise.
  if (auto it = byKey_.find(Key(*p, n)); it != byKey_.end()) {
    for (const auto& t : it->second)
      if (self_counts || t < path) return true;
  }
  if (n == 0) return false;
  // A container holding the first k elements leaves e[k..n-1] as the relative text: refused when
  // an element before the last ends in ".." (the text holds "../") or when it is just "..".
  std::ptrdiff_t last_dots = -1;
  for (std::size_t j = 0; j + 1 < n; ++j)
    if (e[j].ends_with("..")) last_dots = static_cast<std::ptrdiff_t>(j);
  std::string key = p->head;
  key += '\0';
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) {
      key += e[k - 1];
      key += '/';
    }
    bool refused = static_cast<std::ptrdiff_t>(k) <= last_dots || (k + 1 == n && e[k] == "..");
    if (!refused && byKey_.contains(key)) return true;
  }
  return false;
}

util::Status MakePrivateDir(const std::string& dir, bool tighten_existing) {
  std::filesystem::path p(dir);
  while (p.has_parent_path() && !p.has_filename()) p = p.parent_path();  // "a/b/" names "a/b"
  std::error_code ec;
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return util::Fail(ec.message());
  }
  if (::mkdir(p.c_str(), 0700) == 0) {
    // The umask may have taken more than group and other bits away.
    if (::chmod(p.c_str(), 0700) != 0) return util::Fail(std::string("chmod: ") + std::strerror(errno));
    return {};
  }
  if (errno != EEXIST) return util::Fail(std::strerror(errno));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return util::Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return util::Fail(std::strerror(ENOTDIR));
  if (tighten_existing && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    if (::chmod(p.c_str(), st.st_mode & 07700) != 0)
      return util::Fail(std::string("chmod: ") + std::strerror(errno));
  }
  return {};
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

util::Result<std::string> GetResourcePath() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return util::Fail("GetResourcePath: cannot find the executable");
  std::error_code ec;
  auto dir = std::filesystem::absolute(std::filesystem::path(exe).parent_path(), ec);
  if (ec) return util::Fail("GetResourcePath: " + ec.message());
  std::string d = dir.string();
  if (!d.ends_with("/")) d += "/";
  return d;
}

}  // namespace platform
