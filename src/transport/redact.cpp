/*
 * Takes secrets out of text bound for logs and errors. Values of the vkey query member are masked
 * by pattern, the two key headers by name, and a known secret by plain search, raw and
 * form-escaped. The redactor runs the pattern step first and the search on its result; the
 * transport layer applies it to the message of a failed exchange and passes responses through
 * untouched.
 */
#include "transport/redact.h"

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "transport/text.h"
#include "util/strings.h"

namespace transport {

namespace {

// Below this length a key could match ordinary text, so only its known places are masked.
constexpr std::size_t kMinRedactedKeyLength = 8;

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Where a query value ends inside a URL or inside a text that quotes one.
bool QueryValueEnd(char c) { return std::strchr("&#\"' \t\r\n<>", c) != nullptr; }

}  // namespace

std::string MaskURL(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    out += c;
    if (c != '?' && c != '&') continue;
    auto eq = text.find('=', i);
    if (eq == std::string_view::npos) continue;
    std::string_view key = text.substr(i, eq - i);
    // Twelve characters is vkey with each letter percent-encoded, %76%6B%65%79, so a longer name
    // cannot match and is not decoded.
    if (key.size() > 12 || !util::EqualFold(PercentDecode(key), "vkey")) continue;
    out.append(key);
    out += '=';
    out += kSecretMask;
    // Stops on the delimiter, not past it: in ?vkey=a&vkey=b the & is read next and opens the
    // second member.
    i = eq + 1;
    while (i < text.size() && !QueryValueEnd(text[i])) ++i;
  }
  return out;
}

std::string HeaderText(const Header& h) {
  // Sorts by name and gathers repeated fields: Accept values a and b print as Accept:[a b].
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : h.Items()) {
    bool secret = k == CanonicalHeaderKey("vserver-vkey") || k == CanonicalHeaderKey("vserver-key");
    m[k].push_back(secret ? kSecretMask : v);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (std::size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += "]";
  }
  return out + "]";
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out = MaskURL(text);
  if (secret_.size() >= kMinRedactedKeyLength) {
    out = util::ReplaceAll(out, secret_, kSecretMask);
    // A secret such as abcd/efgh stands in a query as abcd%2Fefgh, which the plain search misses.
    std::string escaped = QueryEscape(secret_);
    if (escaped != secret_) out = util::ReplaceAll(out, escaped, kSecretMask);
  }
  return out;
}

util::Result<HttpResponse> RedactingTransport::Do(HttpRequest& req) {
  auto res = next_.Do(req);
  if (!res) return util::Fail(redact_(res.error().message()));
  return res;
}

}  // namespace transport
