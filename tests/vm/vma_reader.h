// An independent reader of VMA archives for the tests, written from Proxmox's public format
// description (header with uuid, configuration blobs, device table, MD5 of the header; extents of
// 64 KiB clusters with 16-bit block masks), not from the agent's writer. It checks every digest
// and rebuilds every device's bytes, holes included.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vmtest {

struct VmaDevice {
  int id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string data;  // size bytes; clusters never stored read as zeros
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

// Parses and checks a whole archive file; the first problem found, or empty.
std::string ReadVma(const std::string& path, VmaArchive& out);

}  // namespace vmtest
