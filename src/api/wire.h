// Encodings of the server exchanges and the texts of the client's log lines: form bodies,
// lenient JSON decoding of answers, quoted texts, durations and rates, boolean and integer texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "util/error.h"

namespace api {

// Form members, encoded in key order; values of one key keep their insertion order.
using FormValues = std::multimap<std::string, std::string>;
std::string EncodeForm(const FormValues& values);

// The first JSON value of an answer body; what follows it is ignored. An empty body is the
// error "EOF".
util::Result<nlohmann::json> DecodeJSON(std::string_view body);

// A text in double quotes with Go-style escapes (as %q prints it).
std::string Quote(std::string_view s);

// A duration with its unit, as Go prints it: "250ms", "1.2345s", "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "%.2f MB/s" of length bytes over secs seconds (MB = 1048576 bytes); "-" when the length is
// unknown (negative) or the time is zero.
std::string FormatRate(std::int64_t length, double secs);

// Header fields as the request log prints them ("map[Name:[value] ...]"), the client and
// contract keys masked.
std::string HeaderText(const Header& h);

// Boolean texts: 1 t T TRUE true True / 0 f F FALSE false False; anything else is an error
// `strconv.ParseBool: parsing "<text>": invalid syntax`.
util::Result<bool> ParseBool(std::string_view s);

// A decimal integer with an optional sign; errors `strconv.Atoi: parsing "<text>": ...`.
util::Result<std::int64_t> ParseInt(std::string_view s);

}  // namespace api
