// Encodings of the server exchanges: form bodies, lenient JSON decoding of answers, base64 of
// paths, boolean and integer texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace protocol {

// Header of a catalog download (GET /dbm), both ways: the client names the catalog it holds, the
// server names the one it sends. A server that does not know it always sends the catalog.
inline constexpr const char* kCatalogVersionHeader = "vserver-catalog-version";

// Form members, encoded in key order; values of one key keep their insertion order.
using FormValues = std::multimap<std::string, std::string>;
std::string EncodeForm(const FormValues& values);

// The first JSON value of an answer body; what follows it is ignored. An empty body is the
// error "EOF".
util::Result<nlohmann::json> DecodeJSON(std::string_view body);

// The error for a 413 answer (the server refused the request body as too large), with the size
// sent and the server's own message when its body has one; nullopt for any other status.
std::optional<std::string> TooLargeError(int status, std::int64_t sent, std::string_view body);

// A JSON number as a 64-bit integer, only when it is one exactly (as a typed decoder reads it).
std::optional<std::int64_t> ExactInt64(const nlohmann::json& v);

// Standard base64 with padding (paths in headers and forms).
std::string Base64(std::string_view data);

// Boolean texts: 1 t T TRUE true True / 0 f F FALSE false False; anything else is an error
// `strconv.ParseBool: parsing "<text>": invalid syntax`.
util::Result<bool> ParseBool(std::string_view s);

// A decimal integer with an optional sign; errors `strconv.Atoi: parsing "<text>": ...`.
util::Result<std::int64_t> ParseInt(std::string_view s);

}  // namespace protocol
