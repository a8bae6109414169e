// Real QEMU peers for the VM tests: disk images of known content, qemu-nbd and a QEMU machine
// with a QMP monitor, each started and stopped by its pid. Tests skip when QEMU is not installed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vmtest {

namespace fs = std::filesystem;

// Full path of a program found in PATH (or the sbin folders), empty when absent.
std::string FindTool(const std::string& name);

// Deterministic bytes: a pattern of the seed and the offset, with zero holes where hole() says.
std::string PatternBytes(std::uint64_t size, std::uint32_t seed, bool holes = true);

// Numbered text lines: compressible, yet varied enough for content-defined chunking.
std::string TextBytes(std::uint64_t size);

// Writes a raw image; returns its bytes.
std::string MakeRawImage(const fs::path& p, std::uint64_t size, std::uint32_t seed);
// Converts a raw image to qcow2 with qemu-img; false when it failed.
bool ConvertToQcow2(const fs::path& raw, const fs::path& qcow2);

// Waits for a file to exist, up to the deadline.
bool WaitForPath(const fs::path& p, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A process started with argv, ended (SIGKILL) and reaped at destruction.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv, bool quiet = true);
  ~Proc() { Stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  pid_t pid() const { return pid_; }
  bool Alive();
  void Stop();

 private:
  pid_t pid_ = -1;
};

// qemu-system-x86_64 with a QMP monitor on qmp_socket and one -blockdev per disk
// (node name, image path, "raw" or "qcow2").
struct BlockNode {
  std::string node, path, format;
};
std::vector<std::string> QemuArgs(const std::string& qemu, const std::string& qmp_socket,
                                  const std::vector<BlockNode>& nodes);

// True when a live process's command line holds `part` (used to prove qemu-nbd ended).
bool ProcessWithArg(const std::string& part);

}  // namespace vmtest
