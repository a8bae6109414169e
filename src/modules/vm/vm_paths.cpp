/*
 * Takes virtual-machine paths apart in two ways that share the scheme table and keep no state.
 * LeadingVmScheme, decodePath and shorterVmPath work on the characters as they stand.
 * parsePathWithScheme, and IsVmPath through it, read the path as a URL: the scheme is lower-cased,
 * anything from "#" or "?" on is dropped and %XX is decoded. The two can therefore differ on the
 * same path, which matters when swapping one for the other.
 */
#include "modules/vm/vm_paths.h"

#include <cctype>

#include "util/strings.h"

namespace modules::vm {

// The view points into the constant table, so it outlives the argument. As the schemes end in ":",
// none is a prefix of another: "vmware:/x" does not match "vm:".
std::string_view LeadingVmScheme(std::string_view path) {
  for (std::string_view s : kVmSchemes)
    if (path.starts_with(s)) return s;
  return {};
}

util::Result<DecodedPath> decodePath(const std::string& path) {
  // ^(.+:)/([^/]*)/?([^/]*)/?([^/]*)$ : the scheme is greedy, so it runs to the last ":" that is
  // followed by "/" and leaves at most three components after it.
  const auto fail = [&] { return util::Fail("invalid path: " + path); };
  // Candidates for the end of group 1, from the rightmost (greedy) to the leftmost.
  for (std::size_t colon = path.rfind(':'); colon != std::string::npos && colon > 0;
       colon = colon == 0 ? std::string::npos : path.rfind(':', colon - 1)) {
    // Skips colons inside a name: in "vm:/a/b:c" the last colon is passed over and the first one
    // ends the scheme.
    if (colon + 1 >= path.size() || path[colon + 1] != '/') continue;
    std::string_view rest = std::string_view(path).substr(colon + 2);
    // rest must be a[/b[/c]] with no empty middle shape violations: [^/]* /? [^/]* /? [^/]*
    std::array<std::string, 3> parts;
    int idx = 0;
    bool ok = true;
    for (char c : rest) {
      if (c == '/') {
        // A third slash means a fourth component, even an empty one, so "vm:/a/b/c/" does not fit.
        if (++idx > 2) {
          ok = false;
          break;
        }
      } else {
        parts[static_cast<std::size_t>(idx)] += c;
      }
    }
    if (!ok) continue;
    std::string scheme = path.substr(0, colon + 1);
    bool known = false;
    for (std::string_view s : kVmSchemes) known = known || scheme == s;
    // The rightmost colon that fits decides, with no second try further left: "vm:/a:/b" yields
    // the scheme "vm:/a:" and fails here.
    if (!known) return util::Fail("invalid protocol: " + path);
    return DecodedPath{parts[0], parts[1], parts[2]};
  }
  return fail();
}

namespace {

bool validScheme(std::string_view s) {
  // The cast matters because isalpha is undefined for negative char values.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A "%" needs two characters after it: "%41" becomes 4 * 16 + 1 = 65, "A", while "a%4" is
    // refused.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

std::pair<std::string, std::string> parsePathWithScheme(const std::string& path) {
  std::string_view rest = path;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string scheme;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view s = rest.substr(0, colon);
    if (validScheme(s)) {
      scheme = util::ToLower(s);
      rest = rest.substr(colon + 1);
    } else if (colon == 0) {
      return {"", path};  // "missing protocol scheme"
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!scheme.empty() && !rest.starts_with("/")) {
    rest = {};  // opaque: no path
  }
  std::string decoded;
  if (!unescape(rest, decoded)) return {"", path};
  if (scheme.empty()) return {"", decoded};
  return {scheme + "://", decoded};
}

bool IsVmPath(const std::string& path) {
  if (path.empty()) return true;
  auto [scheme, _] = parsePathWithScheme(path);
  // Keeps the subtraction below from wrapping when there is no scheme. Dropping the "//" then
  // leaves "vm:", the form used in the table.
  if (scheme.size() < 2) return false;
  const std::string s = scheme.substr(0, scheme.size() - 2);
  for (std::string_view v : kVmSchemes)
    if (s == v) return true;
  return false;
}

std::string shorterVmPath(const std::string& path) {
  const std::string_view scheme = LeadingVmScheme(path);
  if (scheme.empty()) return path;
  std::string rest = path.substr(scheme.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  if (scheme == "proxmox:") {
    auto parts = util::Split(rest, "/");
    // With the hypervisor alone, nothing would be left after dropping its id, so the path is
    // returned whole.
    if (parts.size() < 2) return path;
    parts.erase(parts.begin());
    return util::Join(parts, "/");
  }
  // Other schemes keep all that follows: "vm:/VM2/disk0.vmdk" gives "VM2/disk0.vmdk".
  return rest;
}

}  // namespace modules::vm
