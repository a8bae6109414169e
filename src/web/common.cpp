// Helpers of every handler.
#include "platform/log.h"
#include "web/handlers.h"

namespace web {

std::string Request::Query(const std::string& name) const {
  auto it = raw.params.find(name);
  return it == raw.params.end() ? std::string() : it->second;
}

// For "/x/job1/y" the pieces are "", "x" and "job1", because the leading "/" yields an empty first
// piece. A shorter path gives an empty key, which ValidJobKey refuses.
std::string Request::JobId() const {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (pieces.size() < 3) {
    std::size_t j = path.find('/', i);
    pieces.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return pieces.size() >= 3 ? pieces[2] : std::string();
}

void Reply::Error(int code, const std::string& msg) {
  status = code;
  body = msg + "\n";
  content_type = "text/plain; charset=utf-8";
}

void Reply::Json(const ojson& v, bool log) {
  if (status == 0) status = 200;
  // The replace handler turns invalid UTF-8, which file names may contain, into a replacement
  // character; the default would throw.
  body = v.dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (log) logging::Info(body);
}

void Reply::Json(const json& v, bool log) {
  if (status == 0) status = 200;
  body = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (log) logging::Info(body);
}

void Reply::Text(int code, std::string text) {
  status = code;
  body = std::move(text);
}

bool ValidJobKey(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

// Only a whole segment counts: "/a/../b" and "/a/.." are refused, "/a/..b" passes. An empty path
// passes too.
bool ValidBrowsePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0 && j - i == 2) return false;
    i = j + 1;
  }
  return true;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string SlashDir(const std::string& path) {
  auto at = path.rfind('/');
  if (at == std::string::npos) return ".";
  if (at == 0) return "/";
  return path.substr(0, at);
}

std::vector<std::string> filepathParents(const std::string& path) {
  logging::Info("filepathParents " + path);
  std::vector<std::string> out;
  std::string p = SlashDir(path);
  // Bounded by the number of "/" in the path.
  for (std::size_t guard = 0; guard <= path.size(); ++guard) {
    out.push_back(p);
    std::string q = SlashDir(p);
    // "/a/b/c" yields "/a/b" and "/a"; the root is left out. For "/a" the result is "/" alone,
    // because the first parent is added before this test.
    if (q == "/" || q == "." || q.ends_with(":") || q == p) break;
    p = q;
  }
  return out;
}

}  // namespace web
