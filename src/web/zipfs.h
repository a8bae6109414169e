// The interface's files: a zip archive read whole into memory once, every entry decoded up front,
// served by path.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/error.h"

namespace web {

class ZipFs {
 public:
  // Decodes every entry of the zip archive held in bytes.
  static util::Result<ZipFs> FromBytes(std::string_view bytes);

  // The content served for a URL path: the entry itself, or the index.html of a folder ("/" is
  // the archive's top folder). Paths with a ".." segment are never found.
  std::optional<std::string_view> Find(std::string_view url_path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> files_;  // names without leading or trailing "/"
  std::set<std::string, std::less<>> dirs_;
};

// getZipFs: "<name>.zip" from the executable's folder, else from the working directory. Failures
// are logged with the messages the operator knows and returned.
util::Result<ZipFs> getZipFs(const std::string& name, const std::string& exe_dir);

// Content type by file extension ("text/html; charset=utf-8" for .html ...).
std::string ContentTypeOf(std::string_view path);

}  // namespace web
