#include "protocol/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>

#include <openssl/evp.h>

#include "transport/text.h"

namespace protocol {

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += transport::QueryEscape(k);
    out += '=';
    out += transport::QueryEscape(v);
  }
  return out;
}

std::optional<std::int64_t> ExactInt64(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

util::Result<nlohmann::json> DecodeJSON(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return util::Fail("EOF");
  std::istringstream in{std::string(body.substr(first))};
  nlohmann::json j;
  try {
    in >> j;  // stops after the first value, like a streaming decoder
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
  return j;
}

std::optional<std::string> TooLargeError(int status, std::int64_t sent, std::string_view body) {
  if (status != 413) return std::nullopt;
  std::string out = "request body too large for the server (HTTP 413, " + std::to_string(sent) + " bytes)";
  auto j = DecodeJSON(body);
  if (j && j->is_object() && j->contains("message") && (*j)["message"].is_string())
    out += ": " + (*j)["message"].get<std::string>();
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

util::Result<bool> ParseBool(std::string_view s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return util::Fail("strconv.ParseBool: parsing " + transport::Quote(s) + ": invalid syntax");
}

util::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return util::Fail("strconv.Atoi: parsing " + transport::Quote(s) + ": invalid syntax"); };
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return syntax();
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (ec == std::errc::result_out_of_range || v > limit)
    return util::Fail("strconv.Atoi: parsing " + transport::Quote(s) + ": value out of range");
  if (neg) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace protocol
