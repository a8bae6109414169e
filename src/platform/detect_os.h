// Which kind of machine this is: plain Linux, Synology DSM or QNAP QTS, and who is its admin.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether the process runs as the platform's administrative user: "admin" when the platform
// text (from the application defaults; empty reads "linux/amd64") contains "qts", else "root".
bool IamRoot(std::string_view app_platform);

// Name of the current user; empty with ok=false when it cannot be determined.
std::string CurrentUserName(bool* ok);

// Asked once per process. When uname cannot be run, logged at error level: not that platform
// (QNAP is still recognised by its /sbin/getsysinfo).
bool IsRunningOnSynology();
bool IsRunningOnQnap();
std::string getDsmVersion();
std::string getQtsVersion();
// "Synology DSM 7.2.1", "QNAP <model> <version>", or "<distribution> <version>".
std::string getOsVersion();

// Name and version from an os-release file ("debian", "12"); false when unreadable.
bool ReadOsRelease(const std::string& path, std::string* id, std::string* version);

}  // namespace platform
