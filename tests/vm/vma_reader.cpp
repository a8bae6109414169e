/*
 * Checks a VMA archive front to back and returns a message for the first problem, or an empty
 * string. ScanVma verifies the header, fills the configuration and device tables from it, then
 * walks the extents and passes their blocks to a callback; a last pass looks for missing clusters.
 * ReadVma runs the same scan with a callback that assembles device images in memory. Results go
 * into the caller's VmaArchive as they are parsed, so after an error it holds what was read up to
 * then.
 */
#include "vm/vma_reader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

namespace vmtest {

namespace {

// Reads n bytes as a big-endian number, n at most 8: the bytes 01 02 give 0x0102, or 258.
std::uint64_t Be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The digest is taken over bytes in which its own 16-byte field is zero. The parameter is a copy,
// so blanking the field leaves the caller's buffer, and the stored digest in it, intact.
std::string Md5(std::string bytes, std::size_t field_at) {
  std::memset(bytes.data() + field_at, 0, 16);
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 16);
}

// A blob: 2-byte little-endian length at the offset, then the data.
bool Blob(const std::string& buf, std::uint32_t off, std::string& out) {
  if (off == 0 || off + 2 > buf.size()) return false;
  const std::size_t len =
      static_cast<unsigned char>(buf[off]) | (static_cast<unsigned char>(buf[off + 1]) << 8);
  if (off + 2 + len > buf.size()) return false;
  out = buf.substr(off + 2, len);
  return true;
}

}  // namespace

std::string ScanVma(const std::string& path, VmaArchive& out, const VmaBlockSink& sink) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "cannot open " + path;
  // The header first: its size field says how much of the file it spans.
  std::string header(12288, '\0');
  f.read(header.data(), static_cast<std::streamsize>(header.size()));
  if (f.gcount() < 12288) return "file shorter than a header";
  const auto* hu = reinterpret_cast<const unsigned char*>(header.data());
  if (std::memcmp(hu, "VMA\0", 4) != 0) return "bad magic";
  if (Be(hu + 4, 4) != 1) return "bad version";
  const std::uint64_t blob_off = Be(hu + 48, 4), blob_size = Be(hu + 52, 4), header_size = Be(hu + 56, 4);
  if (header_size % 512 || blob_off % 512 || blob_size % 512) return "header sizes not multiples of 512";
  if (header_size < 12288 || blob_off + blob_size > header_size) return "header sizes out of range";
  // Growing the string may move its bytes, which is why the pointer is taken anew below and hu
  // must not be used after this.
  header.resize(header_size);
  f.read(header.data() + 12288, static_cast<std::streamsize>(header_size - 12288));
  if (static_cast<std::uint64_t>(f.gcount()) != header_size - 12288) return "header sizes out of range";
  const auto* u = reinterpret_cast<const unsigned char*>(header.data());
  out.uuid = header.substr(8, 16);
  out.ctime = Be(u + 24, 8);
  if (Md5(header, 32) != header.substr(32, 16)) return "header md5 mismatch";
  const std::string blobs = header.substr(blob_off, blob_size);
  for (int i = 0; i < 256; ++i) {
    const auto name_ptr = static_cast<std::uint32_t>(Be(u + 2044 + 4 * i, 4));
    const auto data_ptr = static_cast<std::uint32_t>(Be(u + 3068 + 4 * i, 4));
    if (!name_ptr && !data_ptr) continue;
    std::string name, data;
    if (!Blob(blobs, name_ptr, name) || !Blob(blobs, data_ptr, data)) return "bad config blob";
    if (name.empty() || name.back() != '\0') return "config name without terminating zero";
    name.pop_back();
    out.configs[name] = data;
  }
  // Maps a device id to its index in out.devices, as ids may have gaps; an index stays valid when
  // the vector grows.
  std::map<int, std::size_t> by_id;
  for (int id = 1; id < 256; ++id) {
    const unsigned char* d = u + 4096 + 32 * id;
    const auto name_ptr = static_cast<std::uint32_t>(Be(d, 4));
    if (!name_ptr) continue;
    VmaDevice dev;
    dev.id = id;
    if (!Blob(blobs, name_ptr, dev.name) || dev.name.empty() || dev.name.back() != '\0')
      return "bad device name blob";
    dev.name.pop_back();
    dev.size = Be(d + 8, 8);
    by_id[id] = out.devices.size();
    out.devices.push_back(std::move(dev));
  }
  // Block infos use device id 0 for an unused entry, so slot 0 must not name a device.
  if (Be(u + 4096, 4) != 0) return "device 0 is in use";

  std::set<std::pair<int, std::uint64_t>> seen;
  std::uint64_t pos = header_size;
  std::string eh(512, '\0'), data;
  for (;;) {
    f.read(eh.data(), 512);
    // Nothing read at an extent boundary is the regular end; 1 to 511 bytes are a cut header.
    if (f.gcount() == 0) break;
    if (f.gcount() < 512) return "truncated extent header";
    const auto* e = reinterpret_cast<const unsigned char*>(eh.data());
    if (std::memcmp(e, "VMAE", 4) != 0) return "bad extent magic at " + std::to_string(pos);
    if (Md5(eh, 24) != eh.substr(24, 16)) return "extent md5 mismatch at " + std::to_string(pos);
    if (eh.substr(8, 16) != out.uuid) return "extent uuid differs from the header's";
    const int block_count = static_cast<int>(Be(e + 6, 2));
    out.extentBlockCounts.push_back(block_count);
    out.extentMasks.emplace_back();
    // The data of the blocks the masks name follows the header.
    std::size_t mask_blocks = 0;
    for (int k = 0; k < 59; ++k)
      mask_blocks += static_cast<std::size_t>(__builtin_popcount(Be(e + 40 + 8 * k, 2)));
    data.resize(mask_blocks * 4096);
    f.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A short read is not reported here: the blocks that did arrive still reach the sink, and the
    // first one beyond have fails below.
    const auto have = static_cast<std::size_t>(f.gcount());
    std::size_t at_data = 0;
    int blocks = 0;
    for (int k = 0; k < 59; ++k) {
      // From the top: 16 bits of mask, the device id in bits 32 to 39, and 32 bits of cluster
      // number. 0x0003000100000002 is cluster 2 of device 1 with blocks 0 and 1 stored, at offsets
      // 131072 and 135168.
      const std::uint64_t info = Be(e + 40 + 8 * k, 8);
      const int dev_id = static_cast<int>((info >> 32) & 0xff);
      const auto mask = static_cast<std::uint16_t>(info >> 48);
      const std::uint64_t cluster = info & 0xffffffffULL;
      if (dev_id == 0) {
        if (info != 0) return "unused block info that is not zero";
        continue;
      }
      out.extentMasks.back().push_back(mask);
      auto it = by_id.find(dev_id);
      if (it == by_id.end()) return "block info names unknown device " + std::to_string(dev_id);
      const VmaDevice& dev = out.devices[it->second];
      if (cluster * 65536 >= dev.size) return "cluster beyond the device size";
      if (!seen.insert({dev_id, cluster}).second) return "cluster stored twice";
      for (int b = 0; b < 16; ++b) {
        const std::uint64_t at = cluster * 65536 + static_cast<std::uint64_t>(b) * 4096;
        if (!(mask & (1u << b))) {
          sink(dev, at, nullptr);
          continue;
        }
        if (at_data + 4096 > have) return "truncated extent data";
        sink(dev, at, data.data() + at_data);
        at_data += 4096;
        ++blocks;
      }
    }
    if (blocks != block_count) return "block count differs from the masks";
    pos += 512 + at_data;
    ++out.extents;
  }
  // Zero clusters need a block info too. A device of 100000 bytes must have clusters 0 and 1, as
  // 65536 is below its size and 131072 is not.
  for (const auto& dev : out.devices) {
    for (std::uint64_t c = 0; c * 65536 < dev.size; ++c)
      if (!seen.contains({dev.id, c})) return "cluster " + std::to_string(c) + " of " + dev.name + " missing";
  }
  return "";
}

std::string ReadVma(const std::string& path, VmaArchive& out) {
  // Device bytes start as zeros: blocks never stored, or marked zero, stay so.
  std::map<int, std::string> data;
  std::string err = ScanVma(path, out, [&](const VmaDevice& dev, std::uint64_t at, const char* block) {
    std::string& d = data[dev.id];
    if (d.size() != dev.size) d.assign(dev.size, '\0');
    // For a size of 10000, the block at 8192 is cut to 1808 bytes and the one at 12288 is dropped,
    // so the image keeps its size.
    if (block && at < dev.size)
      d.replace(at, std::min<std::uint64_t>(4096, dev.size - at), block,
                std::min<std::uint64_t>(4096, dev.size - at));
  });
  // Runs after an error as well, so each device listed so far gets data of its full size.
  for (auto& dev : out.devices) {
    auto it = data.find(dev.id);
    if (it != data.end())
      dev.data = std::move(it->second);
    else
      dev.data.assign(dev.size, '\0');
  }
  return err;
}

}  // namespace vmtest
