// Texts of the transport's log lines and errors: quoted texts, durations, rates, and the
// form encoding of single values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace transport {

// A text in double quotes with Go-style escapes (as %q prints it).
std::string Quote(std::string_view s);

// A duration with its unit, as Go prints it: "250ms", "1.2345s", "1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "%.2f MB/s" of length bytes over secs seconds (MB = 1048576 bytes); "-" when the length is
// unknown (negative) or the time is zero.
std::string FormatRate(std::int64_t length, double secs);

// application/x-www-form-urlencoded escaping of one value (space as '+').
std::string QueryEscape(std::string_view s);

}  // namespace transport
