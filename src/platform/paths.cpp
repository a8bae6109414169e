#include "platform/paths.h"

#include <unistd.h>

#include <filesystem>

#include "platform/log.h"
#include "util/paths.h"

namespace platform {

bool IsPathInPath(std::string_view path, std::string_view container) {
  bool p_unc = path.starts_with("//?"), c_unc = container.starts_with("//?");
  if (p_unc != c_unc) return false;
  auto ps = util::getScheme(path);
  auto cs = util::getScheme(container);
  if (!ps || !cs || ps->scheme != cs->scheme) return false;
  std::string prest = ps->rest.empty() ? std::string(path) : ps->rest;
  std::string crest = cs->rest.empty() ? std::string(container) : cs->rest;
  auto rel = util::RelPath(crest, prest);
  if (!rel) logging::Fatal(rel.error());
  return rel->find("../") == std::string::npos && *rel != "..";
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string GetResourcePath() {
  std::string exe = ExecutablePath();
  if (exe.empty()) logging::Fatal("GetResourcePath: cannot find the executable");
  std::error_code ec;
  auto dir = std::filesystem::absolute(std::filesystem::path(exe).parent_path(), ec);
  if (ec) logging::Fatal("GetResourcePath: ", ec.message());
  std::string d = dir.string();
  if (!d.ends_with("/")) d += "/";
  return d;
}

}  // namespace platform
