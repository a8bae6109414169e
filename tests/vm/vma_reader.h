// An independent reader of VMA archives for the tests, written from Proxmox's public format
// description (header with uuid, configuration blobs, device table, MD5 of the header; extents of
// 64 KiB clusters with 16-bit block masks), not from the agent's writer. It checks every digest
// and rebuilds every device's bytes, holes included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vmtest {

struct VmaDevice {
  int id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string data;  // size bytes (ReadVma only); clusters never stored read as zeros
};

struct VmaArchive {
  std::string uuid;  // 16 bytes
  std::uint64_t ctime = 0;
  std::map<std::string, std::string> configs;  // name -> data
  std::vector<VmaDevice> devices;              // by id
  int extents = 0;
  std::vector<int> extentBlockCounts;
  std::vector<std::vector<std::uint16_t>> extentMasks;  // per extent, the masks of its clusters
};

// Parses and checks a whole archive file, devices' bytes in memory; the first problem found, or empty.
std::string ReadVma(const std::string& path, VmaArchive& out);

// Gets every 4096-byte block of every cluster in archive order: the device, the block's offset in
// it (the last cluster's blocks may lie past the device's size) and its bytes, or nullptr for a
// block that the cluster's mask marks as zero.
using VmaBlockSink = std::function<void(const VmaDevice&, std::uint64_t offset, const char* block)>;

// The same checks as ReadVma, reading the file one extent at a time (for archives of many GiB);
// devices' data stays empty.
std::string ScanVma(const std::string& path, VmaArchive& out, const VmaBlockSink& sink);

}  // namespace vmtest
