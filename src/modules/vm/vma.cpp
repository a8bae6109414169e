/*
 * Writes a VMA archive: a header with the configuration and the device table, then the disks one
 * after another as extents that leave out blocks of zeros. Write checks its input, builds the
 * header and writes it once to fill its place; writeDisk then streams each disk, moving the shared
 * file position along. The true disk sizes are known only after that, so the header is completed,
 * checksummed and written again at the end. Writes go to explicit offsets, so the target must be
 * seekable. A failure on the way removes the file.
 */
#include "modules/vm/vma.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace modules::vm::vma {

namespace {

void be16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void be32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void be64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
// Lengths in the blob buffer are little-endian, unlike the header fields: 17 is stored as 0x11
// 0x00.
void le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// out16 may lie inside the data, as it does for both headers here; that field must be zero when
// the digest is taken.
util::Status md5Into(const unsigned char* data, std::size_t n, unsigned char* out16) {
  unsigned int len = 0;
  if (EVP_Digest(data, n, out16, &len, EVP_md5(), nullptr) != 1 || len != 16) return util::Fail("md5 failed");
  return {};
}

// Call this straight after the failing call, before anything else can change errno.
util::Status errnoError(std::string_view what) {
  return util::Fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// pwritev until every byte is out at off, resuming after partial writes.
util::Status pwritevAll(int fd, iovec* iov, int count, off_t off) {
  while (count > 0) {
    ssize_t w = ::pwritev(fd, iov, count, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write");
    }
    off += w;
    auto left = static_cast<std::size_t>(w);
    // Drops the pieces that are fully written. With pieces of 4096 and 8192 bytes and 6144
    // written, the first goes and the second starts 2048 bytes further on with 6144 left. The
    // caller's array is used up in the process.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

// True when the 4096 bytes hold a non-zero byte.
bool blockUsed(const unsigned char* p) {
  // Eight bytes at a time: zero blocks (the common case in disk images) cost one pass.
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < kBlockSize; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, p + i, 64);
    acc |= w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
    if (acc) return true;
  }
  return false;
}

// Large enough to be kept on the heap; Write makes one and reuses it for all extents of all disks.
struct ExtentBuffer {
  // One cluster: its stored blocks are written as soon as it is read, while they are still in
  // the CPU's cache (copying a whole 3.7 MiB extent out of memory costs the kernel about twice as
  // much); the extent's header, which counts them, goes into the room left for it at the end.
  alignas(kBlockSize) unsigned char cluster[kClusterSize];
  // Bit b stands for block b of the cluster. Entries from the current count on are left over from
  // earlier extents.
  std::uint16_t masks[kClustersPerExtent] = {};
  unsigned char header[kExtentHeaderSize] = {};
};

// Fills one cluster from the stream; the count read, 0 at the end of the stream.
util::Result<std::size_t> readCluster(util::Reader& r, unsigned char* dst) {
  std::size_t n = 0;
  // Read may return less than asked, so it is repeated until the cluster is full; a short count
  // then reliably means the end of the stream.
  while (n < kClusterSize) {
    auto got = r.Read(reinterpret_cast<char*>(dst) + n, kClusterSize - n);
    if (!got) return util::Fail(got.error());
    if (*got == 0) break;
    n += *got;
  }
  return n;
}

// Streams one disk as extents from pos on (moved past them); the bytes read from its stream.
util::Result<std::int64_t> writeDisk(int fd, off_t& pos, const unsigned char uuid[16], std::uint8_t dev_id,
                                     util::Reader& r, ExtentBuffer& ext) {
  std::uint32_t clusters_done = 0;
  std::int64_t bytes = 0;
  // Touching blocks are merged, so 16 blocks give at most 8 separate pieces.
  iovec iov[16];
  for (;;) {
    std::size_t count = 0;
    unsigned block_count = 0;
    bool ended = false;
    // Remembered because the header is written after the blocks that it counts.
    const off_t header_at = pos;
    while (count < kClustersPerExtent && !ended) {
      unsigned char* c = ext.cluster;
      auto n = readCluster(r, c);
      if (!n) return util::Fail(n.error());
      // Leaving before room is reserved means that a stream ending exactly at an extent's edge
      // adds no empty extent.
      if (*n == 0) break;
      if (count == 0) pos += kExtentHeaderSize;  // room for the header, once the extent has a cluster
      if (*n < kClusterSize) {
        // Clears what the previous cluster left in the buffer, which would otherwise be stored as
        // disk content.
        std::memset(c + *n, 0, kClusterSize - *n);
        ended = true;  // a short cluster is the stream's last
      }
      std::uint16_t mask = 0;
      int n_iov = 0;
      for (std::size_t b = 0; b < 16; ++b) {
        unsigned char* p = c + b * kBlockSize;
        // A zero block is not stored; its clear mask bit is the only trace of it.
        if (!blockUsed(p)) continue;
        mask = static_cast<std::uint16_t>(mask | (1u << b));
        // Neighbouring blocks go out as one piece.
        if (n_iov > 0 && static_cast<unsigned char*>(iov[n_iov - 1].iov_base) + iov[n_iov - 1].iov_len == p) {
          iov[n_iov - 1].iov_len += kBlockSize;
        } else {
          iov[n_iov++] = {p, kBlockSize};
        }
      }
      const unsigned used = static_cast<unsigned>(__builtin_popcount(mask));
      // For a cluster of zeros n_iov is 0, so nothing is written and pos stays put. Mask 0x0007
      // writes one piece of 12288 bytes.
      if (auto st = pwritevAll(fd, iov, n_iov, pos); !st) return util::Fail(st.error());
      pos += static_cast<off_t>(used * kBlockSize);
      block_count += used;
      ext.masks[count++] = mask;
      // Counts what the stream gave, without the zero padding, since this total becomes the disk's
      // size in the header.
      bytes += static_cast<std::int64_t>(*n);
    }
    if (count == 0) return bytes;

    std::memset(ext.header, 0, kExtentHeaderSize);
    std::memcpy(ext.header, "VMAE", 4);
    be16(ext.header + 6, static_cast<std::uint16_t>(block_count));
    std::memcpy(ext.header + 8, uuid, 16);
    for (std::size_t k = 0; k < count; ++k) {
      // Eight bytes per cluster: mask, a zero byte, device id, then the cluster's number within
      // its disk, which runs on across extents. The entry for k = 2 starts at byte 56.
      unsigned char* info = ext.header + 40 + 8 * k;
      be16(info, ext.masks[k]);
      info[2] = 0;
      info[3] = dev_id;
      be32(info + 4, clusters_done + static_cast<std::uint32_t>(k));
    }
    // The memset above left the checksum field at byte 24 zero, as it must be while hashing.
    if (auto st = md5Into(ext.header, kExtentHeaderSize, ext.header + 24); !st) return util::Fail(st.error());
    iovec h{ext.header, kExtentHeaderSize};
    if (auto st = pwritevAll(fd, &h, 1, header_at); !st) return util::Fail(st.error());
    clusters_done += static_cast<std::uint32_t>(count);
    // The second test covers a short cluster that happens to fill the extent.
    if (count < kClustersPerExtent || ended) return bytes;
  }
}

}  // namespace

// The arguments are checked before the file is opened, so refused input leaves an existing file
// alone. Once opened, the file is truncated, and a later failure deletes it. The disks' streams
// are consumed.
util::Status Write(const std::string& path, std::string_view config, const std::vector<Disk>& disks) {
  // The format's room: 16-bit blob lengths, 8-bit device ids, a blob buffer inside the header.
  if (config.size() > 65535)
    return util::Fail(fmt::format("configuration of {} bytes is beyond 65535", config.size()));
  if (disks.size() > kMaxDisks)
    return util::Fail(fmt::format("{} disks is beyond {}", disks.size(), kMaxDisks));
  // One unused byte comes first, so no entry sits at offset 0.
  std::string blob(1, '\0');
  // 16 characters plus the closing zero.
  le16(blob, 17);
  blob.append("qemu-server.conf", 16);
  blob += '\0';
  // 1 + 2 + 17 = 20 is where the configuration's length begins.
  const std::uint32_t conf_name_at = 1, conf_data_at = static_cast<std::uint32_t>(blob.size());
  le16(blob, static_cast<std::uint16_t>(config.size()));
  blob.append(config);
  std::vector<std::uint32_t> name_at;
  for (const auto& d : disks) {
    // Names are stored with a closing zero, so a zero inside one would cut it short.
    if (d.Name.size() + 1 > 65535 || d.Name.find('\0') != std::string::npos || d.Name.empty())
      return util::Fail("invalid device name \"" + d.Name + "\"");
    if (!d.Reader) return util::Fail(fmt::format("disk {}: no stream", d.Name));
    name_at.push_back(static_cast<std::uint32_t>(blob.size()));
    le16(blob, static_cast<std::uint16_t>(d.Name.size() + 1));
    blob.append(d.Name);
    blob += '\0';
  }
  // Rounds up to whole 512-byte units: 700 bytes become 1024.
  if (blob.size() % 512 != 0) blob.append(512 - blob.size() % 512, '\0');
  if (blob.size() > kHeaderSize - kBlobOffset)
    return util::Fail(
        fmt::format("blob buffer of {} bytes is beyond {}", blob.size(), kHeaderSize - kBlobOffset));

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return util::Wrapf("create", util::Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  bool ok = false;
  // Runs on each return below: closes the file, and deletes it unless ok was set by then.
  struct Finish {
    int fd;
    const std::string& path;
    bool& ok;
    ~Finish() {
      ::close(fd);
      if (!ok) ::unlink(path.c_str());
    }
  } finish{fd, path, ok};

  // The same id goes into the header and each extent, tying them together.
  unsigned char uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) != 1) return util::Wrapf("uuid", util::Error("no secure random bytes"));

  auto header = std::make_unique<unsigned char[]>(kHeaderSize);
  std::memset(header.get(), 0, kHeaderSize);
  unsigned char* h = header.get();
  std::memcpy(h, "VMA", 4);
  be32(h + 4, 1);
  std::memcpy(h + 8, uuid, 16);
  be64(h + 24, static_cast<std::uint64_t>(std::time(nullptr)));
  be32(h + 48, static_cast<std::uint32_t>(kBlobOffset));
  be32(h + 52, static_cast<std::uint32_t>(blob.size()));
  be32(h + 56, static_cast<std::uint32_t>(kHeaderSize));
  // These are offsets within the blob buffer, not within the file.
  be32(h + 2044, conf_name_at);
  be32(h + 3068, conf_data_at);
  for (std::size_t i = 0; i < disks.size(); ++i) {
    // Slot 0 stays empty: the first disk uses slot 1 at 4096 + 32 = 4128, matching the i + 1
    // passed to writeDisk as its device id.
    unsigned char* dev = h + 4096 + 32 * (i + 1);
    be32(dev, name_at[i]);
    // A provisional size, replaced below by the number of bytes actually read.
    be64(dev + 8, static_cast<std::uint64_t>(disks[i].Size));
  }
  std::memcpy(h + kBlobOffset, blob.data(), blob.size());
  {
    iovec iov{h, kHeaderSize};
    if (auto st = pwritevAll(fd, &iov, 1, 0); !st) return st;
  }

  auto ext = std::make_unique<ExtentBuffer>();
  off_t pos = static_cast<off_t>(kHeaderSize);
  for (std::size_t i = 0; i < disks.size(); ++i) {
    auto n = writeDisk(fd, pos, uuid, static_cast<std::uint8_t>(i + 1), *disks[i].Reader, *ext);
    if (!n) return util::Wrapf(fmt::format("disk {}", disks[i].Name), n.error());
    be64(h + 4096 + 32 * (i + 1) + 8, static_cast<std::uint64_t>(*n));
  }

  // The checksum covers the whole header with its own field zero, so it comes after the last size
  // is filled in.
  std::memset(h + 32, 0, 16);
  if (auto st = md5Into(h, kHeaderSize, h + 32); !st) return st;
  for (std::size_t done = 0; done < kHeaderSize;) {
    ssize_t w = ::pwrite(fd, h + done, kHeaderSize - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write header");
    }
    done += static_cast<std::size_t>(w);
  }
  // Set last, so that an archive with an unfinished header is not kept.
  ok = true;
  return {};
}

}  // namespace modules::vm::vma
