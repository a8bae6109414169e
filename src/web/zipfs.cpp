/*
 * Unpacks a zip archive into memory with libarchive and answers URL paths from the result.
 * getZipFs reads the archive's bytes from disk and hands them to FromBytes, which fills a map of
 * file contents and a set of folder names; Find then works from these two alone. Names go through
 * the same Trim when stored and when looked up, so the keys agree. ContentTypeOf stands apart and
 * looks only at the end of a path.
 */
#include "web/zipfs.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/log.h"

namespace web {

namespace {

std::string Trim(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Compares whole segments between slashes: "a/../b" is caught, while "a..b" passes.
bool HasDotDot(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// An empty file gives an empty string: inserting no characters marks s as failed, not in.
util::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail("open " + path + ": no such file or directory");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return util::Fail("read " + path + ": read error");
  return s.str();
}

}  // namespace

util::Result<ZipFs> ZipFs::FromBytes(std::string_view bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return util::Fail("zip: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return util::Fail(std::string("zip: ") + archive_error_string(a.get()));
  ZipFs fs;
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A libarchive warning is not ARCHIVE_OK either, so it also gives up the whole archive.
    if (r != ARCHIVE_OK) return util::Fail(std::string("zip: ") + archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(e);
    std::string name = Trim(raw ? raw : "");
    if (name.empty() || HasDotDot(name)) continue;
    // An archive may lack entries for its folders, so they are derived from file names: "a/b/c.js"
    // adds "a" and "a/b".
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
      fs.dirs_.insert(name.substr(0, at));
    if (archive_entry_filetype(e) == AE_IFDIR) {
      fs.dirs_.insert(name);
      continue;
    }
    std::string content;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
      content.append(buf, static_cast<std::size_t>(n));
    if (n < 0) return util::Fail(std::string("zip: ") + archive_error_string(a.get()));
    // When a name occurs twice, the later entry replaces the earlier one.
    fs.files_[name] = std::move(content);
  }
  return fs;
}

// The view points into files_, so it must not outlive the entry it came from.
std::optional<std::string_view> ZipFs::Find(std::string_view url_path) const {
  if (HasDotDot(url_path)) return std::nullopt;
  std::string name = Trim(url_path);
  if (auto it = files_.find(name); it != files_.end()) return std::string_view(it->second);
  // "/" trims to an empty name and gives "index.html"; "docs/" gives "docs/index.html". A folder
  // without an index is not found.
  if (name.empty() || dirs_.contains(name)) {
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (auto it = files_.find(index); it != files_.end()) return std::string_view(it->second);
  }
  return std::nullopt;
}

util::Result<ZipFs> getZipFs(const std::string& name, const std::string& exe_dir) {
  // The folder and the name are joined as they are, so exe_dir must end with a separator.
  const std::string first = exe_dir + name + ".zip";
  auto bytes = ReadWhole(first);
  if (!bytes) {
    logging::Error(bytes.error());
    logging::Errorf("Error opening {} : {}", first, bytes.error().message());
    bytes = ReadWhole(name + ".zip");
    if (!bytes) {
      logging::Errorf("Error opening {}.zip: {}", name, bytes.error().message());
      return util::Fail(bytes.error());
    }
  }
  // The fallback covers read failures only: an archive that was read but does not decode ends
  // here, without a look at the working directory.
  auto fs = ZipFs::FromBytes(*bytes);
  if (!fs) {
    logging::Errorf("Error reading zip data from {}.zip: {}", name, fs.error().message());
    return util::Fail(fs.error());
  }
  return fs;
}

std::string ContentTypeOf(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The comparison is case-sensitive, so ".JS" gets the generic type.
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace web
