// Containment of paths in the backup namespace.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when path equals container or lies below it ("/home/a" in "/home"; "vm:100/disk0" in
// "vm:100"; "/homes" not in "/home"). Different schemes never contain each other. A relative path
// compared with an absolute one cannot be related: that stops the program at fatal level.
bool IsPathInPath(std::string_view path, std::string_view container);

// The absolute folder of the running executable followed by "/" (fatal when it cannot be found).
std::string GetResourcePath();

// Absolute path of the running executable, empty when unknown.
std::string ExecutablePath();

}  // namespace platform
