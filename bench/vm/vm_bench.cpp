// The VM data paths driven directly, for bench/vm.sh (which times them against dd and cp):
//
//   vm_bench nbd SOCKET EXPORT [REQUEST_BYTES [HOST_PATH [AHEAD STEP]]]
//                                                 read an NBD export from start to end
//   vm_bench vma OUT CONFIG_FILE NAME=RAW_FILE...  write a VMA archive of raw disk files
//   vm_bench qemu-nbd-env                          the environment entry the agent gives qemu-nbd
//
// nbd reads through the agent's NBD client with buffers of REQUEST_BYTES (default 4 MiB, the
// largest read request); given the file the export serves, it keeps the page cache ahead of the
// client as the agent's cold path does (AHEAD and STEP replace the agent's window and step, in
// bytes). vma writes through the agent's VMA writer. Each prints bytes, seconds and MB/s of its own
// work; the script's timings include starting the program and, for vma, the fsync.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/vm/nbd.h"
#include "modules/vm/proxmox_reader.h"
#include "modules/vm/readahead.h"
#include "modules/vm/vma.h"
#include "util/io.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::uint64_t bytes, Clock::time_point t0) {
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%s: %llu bytes in %.3f s, %.1f MB/s\n", what, static_cast<unsigned long long>(bytes), s,
              static_cast<double>(bytes) / 1e6 / s);
}

int nbdRead(const std::string& socket, const std::string& name, std::size_t request,
            const std::string& host_path, const std::optional<modules::vm::ReadAhead::Sizes>& sizes) {
  auto conn = modules::vm::nbd::Conn::Open(socket, name);
  if (!conn) {
    std::fprintf(stderr, "vm_bench: %s\n", conn.error().message().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  // Started and advanced as the cold path's stream does it.
  std::unique_ptr<modules::vm::ReadAhead> ahead;
  if (!host_path.empty()) {
    const auto size = static_cast<std::uint64_t>((*conn)->Size());
    ahead = sizes ? modules::vm::ReadAhead::Start(host_path, size, *sizes)
                  : modules::vm::ReadAhead::Start(host_path, size);
    if (!ahead) {
      std::fprintf(stderr, "vm_bench: no read-ahead on %s\n", host_path.c_str());
      return 1;
    }
  }
  std::unique_ptr<char[]> buf(new char[request]);
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*conn)->Read(buf.get(), request);
    if (ahead) ahead->Advance((*conn)->Offset());
    if (!n) {
      std::fprintf(stderr, "vm_bench: %s\n", n.error().message().c_str());
      return 1;
    }
    if (*n == 0) break;
    total += *n;
  }
  if (ahead) ahead->Stop();
  report("nbd read", total, t0);
  (void)(*conn)->Close();
  if (total != static_cast<std::uint64_t>((*conn)->Size())) {
    std::fprintf(stderr, "vm_bench: read %llu of %lld bytes\n", static_cast<unsigned long long>(total),
                 static_cast<long long>((*conn)->Size()));
    return 1;
  }
  return 0;
}

int vmaWrite(const std::string& out, const std::string& config_file, const std::vector<std::string>& specs) {
  std::ifstream cf(config_file, std::ios::binary);
  const std::string config((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  std::vector<std::unique_ptr<util::FileReader>> files;
  std::vector<modules::vm::vma::Disk> disks;
  std::uint64_t total = 0;
  for (const auto& s : specs) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "vm_bench: %s is not NAME=RAW_FILE\n", s.c_str());
      return 2;
    }
    auto f = util::FileReader::Open(s.substr(eq + 1));
    if (!f) {
      std::fprintf(stderr, "vm_bench: %s\n", f.error().message().c_str());
      return 1;
    }
    std::ifstream probe(s.substr(eq + 1), std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::int64_t>(probe.tellg());
    total += static_cast<std::uint64_t>(size);
    files.push_back(std::move(*f));
    disks.push_back({s.substr(0, eq), size, files.back().get()});
  }
  const auto t0 = Clock::now();
  if (auto st = modules::vm::vma::Write(out, config, disks); !st) {
    std::fprintf(stderr, "vm_bench: %s\n", st.error().message().c_str());
    return 1;
  }
  report("vma write (disk bytes)", total, t0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "nbd" && (argc >= 4 && argc <= 6 || argc == 8)) {
    const std::size_t request = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : modules::vm::nbd::kMaxRead;
    if (request == 0) return 2;
    std::optional<modules::vm::ReadAhead::Sizes> sizes;
    if (argc == 8) {
      sizes = modules::vm::ReadAhead::Sizes{};
      sizes->ahead = std::strtoull(argv[6], nullptr, 10);
      sizes->step = std::strtoull(argv[7], nullptr, 10);
      if (sizes->ahead == 0 || sizes->step == 0) return 2;
    }
    return nbdRead(argv[2], argv[3], request, argc >= 6 ? argv[5] : "", sizes);
  }
  if (cmd == "qemu-nbd-env" && argc == 2) {
    const char* inherited = std::getenv("GLIBC_TUNABLES");
    std::printf("%s\n", modules::vm::QemuNbdEnvironment(inherited != nullptr ? inherited : "").c_str());
    return 0;
  }
  if (cmd == "vma" && argc >= 5)
    return vmaWrite(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  std::fprintf(stderr,
               "usage: vm_bench nbd SOCKET EXPORT [REQUEST_BYTES [HOST_PATH [AHEAD STEP]]]\n"
               "       vm_bench vma OUT CONFIG_FILE NAME=RAW_FILE...\n"
               "       vm_bench qemu-nbd-env\n");
  return 2;
}
