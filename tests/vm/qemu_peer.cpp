/*
 * Makes disk content that tests can predict and runs the external QEMU programs on it. The byte
 * generators depend only on their arguments, and MakeRawImage() both writes and returns its bytes,
 * so a test can compare what comes back through QEMU. FindTool() supplies the full paths that Proc
 * needs, QemuArgs() builds a command line for it, and WaitForPath() bridges the time until a
 * started program has created its socket or file.
 */
#include "vm/qemu_peer.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vmtest {

std::string FindTool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* p = std::getenv("PATH")) {
    std::stringstream ss(p);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  // Tried after PATH, which for ordinary users often lacks the sbin folders.
  for (const char* d : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) dirs.push_back(d);
  for (const auto& d : dirs) {
    fs::path c = fs::path(d) / name;
    if (::access(c.c_str(), X_OK) == 0) return c.string();
  }
  return "";
}

std::string PatternBytes(std::uint64_t size, std::uint32_t seed, bool holes) {
  std::string out(size, '\0');
  // The generator below would stay at zero forever from a zero state; a 32-bit seed cannot clear
  // the constant's upper half, so that never happens.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  // Works in 8-byte words. With holes on, offset 0x2000 is in block 2 (2 % 3 == 2) and 0x30000 in
  // cluster 3 (3 % 4 == 3), so both stay zero; offset 0x1000 gets data.
  for (std::uint64_t i = 0; i < size; i += 8) {
    // Every fourth 64 KiB cluster stays zero, and inside the others every third 4 KiB block:
    // the archive's masks and the chunk stream's zero detection both see holes.
    const bool hole = holes && (((i >> 16) % 4 == 3) || ((i >> 12) % 3 == 2));
    // The state advances in holes too, so the data at an offset is the same with holes on or off.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (hole) continue;
    // Low byte first on any host; the bound on i + b cuts the last word when size is not a
    // multiple of 8.
    for (int b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

std::string TextBytes(std::uint64_t size) {
  std::string out;
  // The last line may run past size before resize() cuts it, possibly in mid-line; the extra 64
  // bytes leave room for that.
  out.reserve(size + 64);
  for (std::uint64_t i = 0; out.size() < size; ++i)
    out += "sector " + std::to_string(i * 7919 % 1000003) + " of the system disk, line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

std::string MakeRawImage(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  std::string data = PatternBytes(size, seed);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

bool ConvertToQcow2(const fs::path& raw, const fs::path& qcow2) {
  const std::string img = FindTool("qemu-img");
  if (img.empty()) return false;
  // Alive() reaps the process without keeping its exit status, so the result rests on the output
  // file alone. The wait ends after 3000 pauses of 10 ms, about 30 s, and p's destructor kills a
  // converter that is still running.
  Proc p({img, "convert", "-f", "raw", "-O", "qcow2", raw.string(), qcow2.string()}, true);
  for (int i = 0; i < 3000 && p.Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(qcow2) && fs::file_size(qcow2) > 0;
}

// Tells only that the path exists, not that a server behind it answers. A zero timeout gives false
// without a look at the path.
bool WaitForPath(const fs::path& p, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Proc::Proc(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call; the list must end with
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Only stdout is silenced: error messages still reach the test's stderr.
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawn does not search PATH, so argv[0] must be a usable path. After a failed spawn pid_
  // is -1, which makes Alive() false and Stop() do nothing.
  if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

bool Proc::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. Once it has ended, this call reaps it and frees the
  // pid, so pid_ is cleared to keep Stop() from signalling an unrelated process that got the same
  // number.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Proc::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would remain a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<std::string> QemuArgs(const std::string& qemu, const std::string& qmp_socket,
                                  const std::vector<BlockNode>& nodes) {
  // Machine "none" boots no guest: the disks exist only as block nodes for the monitor. wait=off
  // lets QEMU start without a client on the socket.
  std::vector<std::string> a{qemu,      "-machine", "none", "-nodefaults", "-display", "none", "-qmp",
                             "unix:" + qmp_socket + ",server=on,wait=off"};
  for (const auto& n : nodes) {
    a.push_back("-blockdev");
    // Commas separate the options, so a path must not contain a plain one.
    a.push_back("driver=" + n.format + ",node-name=" + n.node + ",file.driver=file,file.filename=" + n.path);
  }
  return a;
}

bool ProcessWithArg(const std::string& part) {
  std::error_code ec;
  // With ec, an unreadable /proc gives an empty loop and the answer false.
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    // The kernel puts a zero byte between arguments, so part should lie within one argument; "a b"
    // does not match two neighbours.
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(part) == std::string::npos) continue;
    // A zombie holds no command line; a live match counts.
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The state follows the name in parentheses, as in "1234 (qemu-nbd) Z 1".
    if (stat.find(") Z ") != std::string::npos) continue;
    return true;
  }
  return false;
}

}  // namespace vmtest
