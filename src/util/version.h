// The program's version stamp, printed by `version` and sent with every request and report.
#pragma once

namespace util {
inline constexpr const char* kVersion = "5.2.17 linux-amd64";
}  // namespace util
