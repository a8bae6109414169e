/*
 * Turns YAML nodes into text, bool, integer or string-list values, and writes texts so that they
 * keep their type when read back. The small text tests at the top decide what a scalar's spelling
 * means; Resolve applies them in order, and the conversions combine its answer with the same
 * tests. The emitter reuses them to find texts that need quotes. Conversion errors carry the field
 * name given by the caller.
 */
#include "config/yaml_codec.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "util/strings.h"

namespace config::yamlx {

namespace {

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsBoolText(const std::string& s, bool* v) {
  if (s == "true" || s == "True" || s == "TRUE") {
    *v = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *v = false;
    return true;
  }
  return false;
}

// Integers as YAML writes them: decimal with sign, 0x hex, 0o octal.
bool ParseIntText(const std::string& s, std::int64_t* out) {
  if (s.empty()) return false;
  // Underscores are only separators: "1_000" becomes "1000". A text of underscores alone leaves t
  // empty; t[0] is then the terminating null and the size check below rejects it.
  std::string t = util::ReplaceAll(s, "_", "");
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // The size test wants at least one character after the prefix; a bare "0x" stays decimal and
  // fails at the x. A leading zero alone does not mean octal: "010" is 10.
  if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'o' || t[i + 1] == 'O')) {
    base = 8;
    i += 2;
  }
  if (i >= t.size()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v, base);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  // Negative values reach one further than positive ones: 9223372036854775808 passes only with a
  // minus sign.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool IsFloatText(const std::string& s) {
  static const char* specials[] = {".inf",  ".Inf",  ".INF", "+.inf", "-.inf",
                                   "-.Inf", "+.Inf", ".nan", ".NaN",  ".NAN"};
  for (auto* sp : specials)
    if (s == sp) return true;
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, dot = false;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
    ++i;
    digits = true;
  }
  if (i < n && s[i] == '.') {
    dot = true;
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      digits = true;
    }
  }
  if (!digits) return false;
  bool exp = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    bool ed = false;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      ed = true;
    }
    if (!ed) return false;
  }
  // Without a dot or exponent the text is not a float: "12" is rejected, while "1.", ".5" and
  // "1e3" pass. An integer too large for ParseIntText, such as 99999999999999999999, therefore
  // resolves as Text.
  return i == n && (dot || exp);
}

util::Error TypeError(const std::string& field, const std::string& want, const YAML::Node& n) {
  std::string got = n.IsSequence() ? "slice" : n.IsMap() ? "map" : "string";
  std::string val = n.IsScalar() ? n.Scalar() : "";
  return util::Error("'" + field + "' expected type '" + want + "', got unconvertible type '" + got +
                     "', value: '" + val + "'");
}

}  // namespace

ScalarKind Resolve(const YAML::Node& n) {
  if (!n || n.IsNull()) return ScalarKind::Null;
  if (!n.IsScalar()) return ScalarKind::Text;
  if (n.Tag() == "!") return ScalarKind::Text;  // quoted
  const std::string& s = n.Scalar();
  bool b;
  std::int64_t i;
  if (IsNullText(s)) return ScalarKind::Null;
  if (IsBoolText(s, &b)) return ScalarKind::Bool;
  if (ParseIntText(s, &i)) return ScalarKind::Int;
  if (IsFloatText(s)) return ScalarKind::Float;
  return ScalarKind::Text;
}

util::Result<std::string> AsText(const YAML::Node& n, const std::string& field) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return util::Fail(TypeError(field, "string", n));
  // Numbers keep their spelling, so 0x10 stays "0x10"; a plain true becomes "1", while a quoted
  // "true" is Text and comes back unchanged.
  switch (Resolve(n)) {
    case ScalarKind::Bool: {
      bool b = false;
      IsBoolText(n.Scalar(), &b);
      return std::string(b ? "1" : "0");
    }
    case ScalarKind::Null:
      return std::string();
    default:
      return n.Scalar();
  }
}

util::Result<bool> AsBool(const YAML::Node& n, const std::string& field) {
  if (!n || n.IsNull()) return false;
  if (!n.IsScalar()) return util::Fail(TypeError(field, "bool", n));
  const std::string& s = n.Scalar();
  bool b;
  // Tried without a look at the tag, so a quoted "true" counts as well. Numbers go through Resolve
  // below: plain 2 is true, while a quoted "2" matches none of the words and fails.
  if (IsBoolText(s, &b)) return b;
  std::int64_t i;
  if (Resolve(n) == ScalarKind::Int && ParseIntText(s, &i)) return i != 0;
  if (Resolve(n) == ScalarKind::Float) return std::strtod(s.c_str(), nullptr) != 0;
  if (s.empty()) return false;
  std::string l = util::ToLower(s);
  if (s == "1" || l == "t" || l == "true" || l == "yes" || l == "y" || l == "on") return true;
  if (s == "0" || l == "f" || l == "false" || l == "no" || l == "n" || l == "off") return false;
  return util::Fail("cannot parse '" + field + "' as bool: strconv.ParseBool: parsing \"" + s +
                    "\": invalid syntax");
}

util::Result<std::int64_t> AsInt(const YAML::Node& n, const std::string& field) {
  if (!n || n.IsNull()) return std::int64_t{0};
  if (!n.IsScalar()) return util::Fail(TypeError(field, "int", n));
  const std::string& s = n.Scalar();
  bool b;
  // Here quotes matter: plain true gives 1, a quoted "true" ends in the parse error.
  if (n.Tag() != "!" && IsBoolText(s, &b)) return std::int64_t{b ? 1 : 0};
  std::int64_t i;
  if (ParseIntText(util::Trim(s), &i)) return i;
  // The cast cuts the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (IsFloatText(s)) return static_cast<std::int64_t>(std::strtod(s.c_str(), nullptr));
  if (util::Trim(s).empty()) return std::int64_t{0};
  return util::Fail("cannot parse '" + field + "' as int: strconv.ParseInt: parsing \"" + s +
                    "\": invalid syntax");
}

util::Result<std::vector<std::string>> AsList(const YAML::Node& n, const std::string& field) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (n.IsMap()) return util::Fail(TypeError(field, "[]string", n));
  if (n.IsScalar()) {
    auto t = AsText(n, field);
    if (!t) return util::Fail(t.error());
    out.push_back(*t);
    return out;
  }
  for (size_t i = 0; i < n.size(); ++i) {
    // The index goes into the field name, so an error in the third item of "paths" names
    // "paths[2]".
    auto t = AsText(n[i], field + "[" + std::to_string(i) + "]");
    if (!t) return util::Fail(t.error());
    out.push_back(*t);
  }
  return out;
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  std::string l = util::ToLower(s);
  bool b;
  std::int64_t i;
  // Besides what Resolve would convert, this covers words that YAML 1.1 readers and AsBool take
  // for booleans, and outer spaces, which a plain scalar would lose. "no" and "1_000" are both
  // quoted, for example.
  bool ambiguous = IsNullText(s) || IsBoolText(s, &b) || ParseIntText(s, &i) || IsFloatText(s) ||
                   l == "yes" || l == "no" || l == "on" || l == "off" || l == "y" || l == "n" ||
                   s != util::Trim(s);
  if (ambiguous) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void EmitList(YAML::Emitter& out, const std::vector<std::string>& v) {
  if (v.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (auto& s : v) EmitText(out, s);
  out << YAML::EndSeq;
}

}  // namespace config::yamlx
