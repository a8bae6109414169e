// Writes a Proxmox VMA archive: the machine's configuration and the raw contents of its disks, in
// the format the Proxmox restore tool reads. Each disk is streamed once, from start to end, from a
// byte stream whose length need not be known; the header is fixed up at the end. One 64 KiB
// cluster is held in memory at a time (each extent's header is written into the room left for it
// once its clusters are out), so a disk arriving from the network is never staged on local disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace modules::vm::vma {

inline constexpr std::size_t kBlockSize = 4096;
inline constexpr std::size_t kClusterSize = 65536;
inline constexpr std::size_t kClustersPerExtent = 59;
inline constexpr std::size_t kHeaderSize = 65536;
inline constexpr std::size_t kExtentHeaderSize = 512;
inline constexpr std::size_t kBlobOffset = 12288;
inline constexpr std::size_t kMaxDisks = 255;

struct Disk {
  std::string Name;       // device name, such as 'drive-scsi0'
  std::int64_t Size = 0;  // expected size; the header ends up with the bytes actually read
  util::Reader* Reader = nullptr;
};

// Creates (or truncates) the archive at path and writes it whole. Errors: "create: %w",
// "uuid: %w", "disk %s: %w"; inputs beyond the format's room are refused before anything is
// written. A failed write removes the partial file, which no restore tool could use.
util::Status Write(const std::string& path, std::string_view config, const std::vector<Disk>& disks);

}  // namespace modules::vm::vma
