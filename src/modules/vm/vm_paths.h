// The virtual-machine path scheme: "<scheme>/<hypervisor id>/<machine label>/<file>", with the
// schemes "vm:", "vmware:", "vmfake:", "hyperv:", "proxmox:".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "util/error.h"

namespace modules::vm {

// In the order in which a path's scheme is looked up.
inline constexpr std::array<std::string_view, 5> kVmSchemes = {"vm:", "vmware:", "vmfake:", "hyperv:", "proxmox:"};

// The first scheme the path begins with, or empty.
std::string_view LeadingVmScheme(std::string_view path);

struct DecodedPath {
  std::string hypervisor, machine, file;
};
// "invalid path: %s" when the shape does not match, "invalid protocol: %s" for another scheme.
util::Result<DecodedPath> decodePath(const std::string& path);

// (lower-case scheme + "://", the URL's path) of a path read as a URL; (empty, path) when it has
// no scheme or does not parse.
std::pair<std::string, std::string> parsePathWithScheme(const std::string& path);

// True for the empty path and for paths whose scheme is one of the five.
bool IsVmPath(const std::string& path);

// The name under which a restored entry lands: 'proxmox:/pve1/web-101/drive-scsi0.raw' gives
// 'web-101/drive-scsi0.raw'; a path outside the schemes is returned unchanged.
std::string shorterVmPath(const std::string& path);

}  // namespace modules::vm
