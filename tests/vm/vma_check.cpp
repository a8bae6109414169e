// The independent VMA reader as a command, for the demo and bench/vm.sh:
//
//   vma_check ARCHIVE [--config FILE] [DEVICE=RAW_IMAGE ...]
//
// Checks every digest and the layout, prints the devices, and compares each named device with a
// raw image byte for byte (size included; blocks the archive leaves out must be zeros in the
// image). --config FILE: the archive's "qemu-server.conf" must equal FILE. Reads one extent at a
// time, so archives of many GiB need no more memory than a small one. Exit status 0 when all holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "vm/vma_reader.h"

namespace {

struct Image {
  std::string path;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::string problem;
  bool seen = false;
};

std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vma_check ARCHIVE [--config FILE] [DEVICE=RAW_IMAGE ...]\n");
    return 2;
  }
  const std::string archive = argv[1];
  std::string config_file;
  std::map<std::string, Image> images;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "vma_check: %s is not DEVICE=RAW_IMAGE\n", arg.c_str());
      return 2;
    }
    Image img;
    img.path = arg.substr(eq + 1);
    img.fd = ::open(img.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (img.fd < 0) {
      std::fprintf(stderr, "vma_check: open %s: %s\n", img.path.c_str(), std::strerror(errno));
      return 2;
    }
    img.size = static_cast<std::uint64_t>(::lseek(img.fd, 0, SEEK_END));
    images[arg.substr(0, eq)] = std::move(img);
  }

  static const char kZero[4096] = {};
  char buf[4096];
  vmtest::VmaArchive a;
  const std::string err =
      vmtest::ScanVma(archive, a, [&](const vmtest::VmaDevice& dev, std::uint64_t at, const char* block) {
        auto it = images.find(dev.name);
        if (it == images.end() || !it->second.problem.empty()) return;
        Image& img = it->second;
        const std::uint64_t n = at < dev.size ? std::min<std::uint64_t>(4096, dev.size - at) : 0;
        const char* want = block ? block : kZero;
        if (n > 0) {
          if (::pread(img.fd, buf, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
              std::memcmp(buf, want, n) != 0) {
            img.problem = "differs in the block at byte " + std::to_string(at);
            return;
          }
          ++img.blocks;
        }
        // The last cluster's padding past the device's end is zeros.
        if (std::memcmp(want + n, kZero, 4096 - n) != 0) img.problem = "non-zero padding after the end";
      });
  if (!err.empty()) {
    std::fprintf(stderr, "vma_check: %s: %s\n", archive.c_str(), err.c_str());
    return 1;
  }
  std::printf("%s: uuid %s, %d extents\n", archive.c_str(), Hex(a.uuid).c_str(), a.extents);
  int bad = 0;
  if (!config_file.empty()) {
    std::ifstream f(config_file, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) {
      std::fprintf(stderr, "vma_check: cannot read %s\n", config_file.c_str());
      ++bad;
    } else if (a.configs["qemu-server.conf"] != want) {
      std::printf("  qemu-server.conf: DIFFERS from %s\n", config_file.c_str());
      ++bad;
    } else {
      std::printf("  qemu-server.conf: %zu bytes, as expected\n", want.size());
    }
  }
  for (const auto& dev : a.devices) {
    std::printf("  device %d %s: %llu bytes", dev.id, dev.name.c_str(),
                static_cast<unsigned long long>(dev.size));
    auto it = images.find(dev.name);
    if (it == images.end()) {
      std::printf("\n");
      continue;
    }
    Image& img = it->second;
    if (img.problem.empty() && img.size != dev.size)
      img.problem = "image has " + std::to_string(img.size) + " bytes";
    if (img.problem.empty()) {
      std::printf(", identical to %s\n", img.path.c_str());
    } else {
      std::printf(", DIFFERS from %s: %s\n", img.path.c_str(), img.problem.c_str());
      ++bad;
    }
    img.seen = true;
  }
  for (const auto& [name, img] : images) {
    if (!img.seen) {
      std::printf("  device %s: NOT in the archive\n", name.c_str());
      ++bad;
    }
    ::close(img.fd);
  }
  return bad == 0 ? 0 : 1;
}
