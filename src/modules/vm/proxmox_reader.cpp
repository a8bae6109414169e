/*
 * Lists the machines and disks of Proxmox nodes and opens a disk, or a machine's configuration, as
 * a stream of bytes. Disk bytes come over NBD from one of two servers: the one inside a running
 * machine's QEMU, steered through QMP, or a qemu-nbd child started for a stopped machine. What an
 * open starts has to be undone by the stream's Close, by a failing open or by the exit path; a
 * table of live undos and a count of exports being set up coordinate these. Hot exports of one
 * machine share a server, so a count per machine decides when it stops.
 */
#include "modules/vm/proxmox_reader.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "modules/vm/child.h"
#include "modules/vm/qmp.h"
#include "modules/vm/vm_paths.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "transport/text.h"
#include "util/strings.h"

namespace modules::vm {

namespace {

// Hot-path exports per machine, and one lock per machine that keeps a start and a stop of its
// NBD server from interleaving (a stop deciding on a count of 0 while a start reuses the server).
std::mutex g_count_mu;
std::map<std::int64_t, int> g_export_count;
std::map<std::int64_t, std::shared_ptr<std::mutex>> g_vm_locks;

// Makes the machine's lock on first use and returns it unlocked. The caller locks it after
// g_count_mu is released here, because startHotNbd and stopHotNbd take g_count_mu again while
// holding it: machine lock first, then g_count_mu.
std::shared_ptr<std::mutex> machineLock(std::int64_t vmid) {
  std::lock_guard lk(g_count_mu);
  auto& m = g_vm_locks[vmid];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Exports not yet undone; a signal that ends the process undoes them on its way out.
// Once the process is ending, no export may start: it would outlive the process.
std::mutex g_live_mu;
std::map<std::uint64_t, std::function<void()>> g_live;
std::uint64_t g_next_live = 0;
bool g_ending = false;
std::condition_variable g_live_cv;
int g_starting = 0;  // exports being set up, not yet registered or undone

void undoLiveExports() {
  std::map<std::uint64_t, std::function<void()>> live;
  {
    std::unique_lock lk(g_live_mu);
    // Set under the same lock that StartingExport and registerLive check it with, so an export is
    // either counted in g_starting by now or refused.
    g_ending = true;
    // An export being set up is registered (and so undone here) or undone by its own flow.
    g_live_cv.wait_for(lk, std::chrono::seconds(15), [] { return g_starting == 0; });
    // Taken out of the table so that the undos run without g_live_mu: killing a child or talking
    // QMP takes time, and other threads may need the lock meanwhile.
    live.swap(g_live);
  }
  for (auto& [_, undo] : live) undo();
}

// The exit path undoes the live exports; set up before the first export starts, so that a
// signal arriving while it is set up finds the undo in place.
void ensureUndoOnExit() {
  static std::once_flag once;
  std::call_once(once, [] { platform::addExitFlush(undoLiveExports); });
}

// Brackets the setting up of one export; false once the process is ending.
class StartingExport {
 public:
  StartingExport() {
    ensureUndoOnExit();
    std::lock_guard lk(g_live_mu);
    ok_ = !g_ending;
    if (ok_) ++g_starting;
  }
  ~StartingExport() {
    // A refused object never counted itself, so it must not count down; g_starting would fall
    // below 0 and the wait for exactly 0 would run to its time limit.
    if (!ok_) return;
    std::lock_guard lk(g_live_mu);
    --g_starting;
    g_live_cv.notify_all();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// 0 when the process is ending: the caller undoes its export at once.
std::uint64_t registerLive(std::function<void()> undo) {
  ensureUndoOnExit();
  std::lock_guard lk(g_live_mu);
  if (g_ending) return 0;
  // Ids count up from 1, which leaves 0 free to mean refused and makes unregisterLive(0) a no-op.
  g_live[++g_next_live] = std::move(undo);
  return g_next_live;
}

// The pid of a cold-path qemu-nbd beside its socket, so that a run killed before it could stop
// the process lets the next run do it.
std::string pidFile(const std::string& socket) { return socket + ".pid"; }

void killStaleQemuNbd(const std::string& socket) {
  std::ifstream f(pidFile(socket));
  long pid = 0;
  // A missing file, no number, or a pid of 1 or less ends here: kill gives 0 and negative pids a
  // meaning beyond one process, and 1 is init.
  if (!(f >> pid) || pid <= 1) return;
  // The kernel ends each argument in cmdline with a NUL byte, and startColdNbd passes "--socket="
  // and the path as one argument. Searching with the NUL included matches the whole path, not a
  // longer one that begins with it. A pid that no longer exists reads as an empty line and is left
  // alone.
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  // Only the process serving this very socket: the pid may have been reused since.
  if (line.find(std::string("--socket=") + socket + '\0') == std::string::npos) return;
  logging::Warningf("proxmox: stopping stale qemu-nbd pid={} of a previous backup on {}", pid, socket);
  (void)::kill(static_cast<pid_t>(pid), SIGKILL);
}

void unregisterLive(std::uint64_t id) {
  std::lock_guard lk(g_live_mu);
  g_live.erase(id);
}

void killAndWait(pid_t pid) {
  // The hot path carries -1 and a child already reaped -2; kill would take such a number for a
  // process group, or for every process it may signal.
  if (pid <= 0) return;
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

util::Error joinErrors(const std::vector<util::Error>& errs) {
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.message());
  return util::Error(util::Join(texts, "\n"));
}

// The vmid of a machine label 'web-101': the decimal number after its last "-".
util::Result<std::int64_t> vmidOfLabel(const std::string& label, const std::string& prefix) {
  auto dash = label.rfind('-');
  if (dash == std::string::npos)
    return util::Fail(fmt::format("{}cannot extract vmid from {}", prefix, transport::Quote(label)));
  const std::string digits = label.substr(dash + 1);
  std::int64_t v = 0;
  // At most 18 digits keep v below 10^18, well inside int64, so the loop below cannot overflow.
  // For "web-101" v goes 1, 10, 101; "web-" and "web-1a" fail.
  bool ok = !digits.empty() && digits.size() <= 18;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    for (char c : digits) v = v * 10 + (c - '0');
  } else {
    return util::Fail(fmt::format("{}invalid vmid in {}: strconv.Atoi: parsing {}: invalid syntax", prefix,
                                  transport::Quote(label), transport::Quote(digits)));
  }
  return v;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// The configuration file as a stream that knows its length.
class ConfStream final : public VmFileStream {
 public:
  ConfStream(std::unique_ptr<util::FileReader> f, std::int64_t size) : f_(std::move(f)), left_(size) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto r = f_->Read(buf, n);
    // The size was taken by a separate stat; if the file has grown since, more bytes come than
    // were counted, and the clamp keeps the rest from going negative.
    if (r) left_ = std::max<std::int64_t>(0, left_ - static_cast<std::int64_t>(*r));
    return r;
  }
  util::Status Close() override { return f_->Close(); }
  std::optional<std::int64_t> Remaining() const override { return left_; }

 private:
  std::unique_ptr<util::FileReader> f_;
  std::int64_t left_;
};

}  // namespace

int HotExportCount(std::int64_t vmid) {
  std::lock_guard lk(g_count_mu);
  auto it = g_export_count.find(vmid);
  return it == g_export_count.end() ? 0 : it->second;
}

VmInfoReaderProxmox::VmInfoReaderProxmox(const config::Hypervisor& hv, ProxmoxHost host)
    : host_(std::move(host)) {
  // On failure client_ stays empty and the listing calls report it; GetVmFileReader does not use
  // the client, so disks can still be opened by path.
  auto c = pveapi::ProxmoxClient::New(hv.Username, hv.Password, hv.Insecure, host_.ApiBaseUrl);
  if (!c) {
    logging::Errorf("Failed to create Proxmox client for {}: {}", hv.Url, c.error().message());
    return;
  }
  client_ = *c;
}

util::Result<std::vector<VmInfo>> VmInfoReaderProxmox::ListVm(const std::string&) {
  if (!client_) return util::Fail("proxmox client is not initialized (authentication failed at startup)");
  auto nodes = client_->GetNodes();
  if (!nodes) return util::Wrapf("failed to list proxmox nodes", nodes.error());
  std::vector<VmInfo> out;
  for (const auto& n : *nodes) {
    auto vms = client_->GetQemuVMs(n.node);
    if (!vms) {
      logging::Errorf("Failed to list VMs on node {}: {}", n.node, vms.error().message());
      continue;
    }
    for (const auto& vm : *vms) {
      {
        std::lock_guard lk(mu_);
        nodeByVmid_[vm.vmid] = n.node;
      }
      // The label ends in the vmid because vmidOfLabel reads it back from there: name "web" with
      // vmid 101 becomes "web-101". A dash inside the name does no harm, as the last one counts.
      out.push_back({std::to_string(vm.vmid), fmt::format("{}-{}", vm.name, vm.vmid), 0});
      logging::Infof("Proxmox VM found: {} (vmid={}, node={})", vm.name, vm.vmid, n.node);
    }
  }
  return out;
}

// Finds a machine's node without ListVm having run: a known vmid costs no request, an unknown one
// refreshes the map from the nodes that answer.
util::Status VmInfoReaderProxmox::ensureNodeKnown(std::int64_t vmid) {
  {
    std::lock_guard lk(mu_);
    if (nodeByVmid_.contains(vmid)) return {};
  }
  if (!client_) return util::Fail("proxmox client is not initialized (authentication failed at startup)");
  auto nodes = client_->GetNodes();
  if (!nodes) return util::Wrapf("ensureNodeKnown: list nodes", nodes.error());
  for (const auto& n : *nodes) {
    auto vms = client_->GetQemuVMs(n.node);
    if (!vms) continue;
    std::lock_guard lk(mu_);
    for (const auto& vm : *vms) nodeByVmid_[vm.vmid] = n.node;
  }
  std::lock_guard lk(mu_);
  if (!nodeByVmid_.contains(vmid))
    return util::Fail(fmt::format("proxmox: vmid {} not found on any node", vmid));
  return {};
}

util::Result<std::vector<VmInfo>> VmInfoReaderProxmox::ListVmFiles(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  auto vmid = vmidOfLabel(last, "proxmox ListVmFiles: ");
  if (!vmid) return util::Fail(vmid.error());
  std::vector<VmInfo> out{{"vm.conf", "vm.conf", fileSize(host_.ConfPath(*vmid))}};
  // Also makes sure client_ is set for the call below: the map is filled from client replies, so
  // without a client this fails.
  if (auto st = ensureNodeKnown(*vmid); !st) return util::Fail(st.error());
  std::string node;
  {
    std::lock_guard lk(mu_);
    node = nodeByVmid_[*vmid];
  }
  auto cfg = client_->GetVmConfig(node, *vmid);
  if (!cfg) return util::Wrapf(fmt::format("proxmox ListVmFiles: get config vmid {}", *vmid), cfg.error());
  const auto disks = pveapi::DiskNodes(*cfg);
  if (disks.empty()) return util::Fail(fmt::format("proxmox ListVmFiles: no disks found for vmid {}", *vmid));
  for (const auto& d : disks) out.push_back({d + ".raw", d + ".raw", 0});
  return out;
}

util::Result<std::pair<std::int64_t, std::string>> parseVmFilePath(const std::string& full_path) {
  std::string rest = parsePathWithScheme(full_path).second;
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  auto parts = util::Split(rest, "/");
  if (parts.size() < 2)
    return util::Fail(fmt::format("invalid vm file path {}", transport::Quote(full_path)));
  // Only the last two parts matter, whatever folders come before:
  // "/backup/web-101/drive-scsi0.raw" gives 101 and "drive-scsi0.raw".
  auto vmid = vmidOfLabel(parts[parts.size() - 2], "");
  if (!vmid) return util::Fail(vmid.error());
  return std::pair{*vmid, parts.back()};
}

util::Result<std::string> parsePveConfDisk(const std::string& conf_path, std::int64_t vmid,
                                           const std::string& key) {
  std::ifstream f(conf_path, std::ios::binary);
  if (!f) return util::Fail(fmt::format("open pve conf {}: {}", conf_path, std::strerror(errno)));
  std::string line;
  // The colon belongs to the search, or "scsi1" would also match the line of "scsi10".
  const std::string want = key + ":";
  while (std::getline(f, line)) {
    if (line.size() > 65536) return util::Fail(fmt::format("scan pve conf vmid {}: token too long", vmid));
    if (line.starts_with("[")) break;  // snapshot sections follow
    if (!line.starts_with(want)) continue;
    std::string value = util::Trim(line.substr(want.size()));
    // The volume is what stands before the first comma: "scsi0: local:vm-101-disk-0,size=32G"
    // gives "local:vm-101-disk-0". Without a comma find returns npos and the whole value is taken.
    const std::string volume = value.substr(0, value.find(','));
    if (volume.empty()) return util::Fail(fmt::format("empty volume for disk {} in vmid {} conf", key, vmid));
    return volume;
  }
  if (f.bad()) return util::Fail(fmt::format("scan pve conf vmid {}: read error", vmid));
  return util::Fail(fmt::format("disk {} not found in conf for vmid {}", key, vmid));
}

util::Result<std::string> getHostDiskPath(const ProxmoxHost& host, const std::string& volume_id) {
  auto run = RunCaptured({host.Pvesm(), "path", volume_id});
  if (!run) return util::Wrapf(fmt::format("pvesm path {}", volume_id), run.error());
  if (!ExitedOk(run->status)) {
    const std::string err = util::Trim(run->err);
    if (err.empty()) return util::Fail(fmt::format("pvesm path {}: {}", volume_id, ExitText(run->status)));
    return util::Fail(fmt::format("pvesm path {}: {}: {}", volume_id, ExitText(run->status), err));
  }
  std::string path = util::Trim(run->out);
  if (path.empty()) return util::Fail(fmt::format("pvesm path {} returned empty output", volume_id));
  return path;
}

namespace {

// Waits for a socket file; `gone` (when given) tells that its server has already ended, which
// no amount of waiting will mend.
util::Status waitForSocketOr(const std::string& path,
                             const std::function<std::optional<std::string>()>& gone) {
  // The deadline is what ends the loop: at 100 ms a turn, 3 seconds make about 30 turns, far below
  // the 1000. The steady clock keeps a change of system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    if (gone) {
      if (auto why = gone()) return util::Fail(fmt::format("NBD socket {} did not appear: {}", path, *why));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return util::Fail(fmt::format("NBD socket {} did not appear within 3s", path));
}

}  // namespace

util::Status waitForSocket(const std::string& path) { return waitForSocketOr(path, {}); }

util::Status startHotNbd(const ProxmoxHost& host, std::int64_t vmid, const std::string& disk,
                         const std::string& export_id, const std::string& socket) {
  auto lock = machineLock(vmid);
  // Held to the end of the function, QMP exchange included, so a stopHotNbd for another disk of
  // this machine cannot stop the server between NbdServerStart and BlockExportAdd.
  std::lock_guard machine(*lock);
  auto client = qmp::Client::Connect(host.QmpSocket(vmid));
  if (!client)
    return util::Wrapf(fmt::format("proxmox hot backup: qmp connect vmid {}", vmid), client.error());
  // GetVmFileReader makes the id from vmid and disk alone, so an export left by an interrupted run
  // would collide with the new one. Usually there is nothing to remove, and the failure is
  // ignored.
  if ((*client)->BlockExportDel(export_id)) {
    logging::Warningf("proxmox vmid={}: removed stale NBD export {} from a previous backup", vmid, export_id);
  }
  if (auto st = (*client)->NbdServerStart(socket); !st) {
    if (st.error().message().find("already running") == std::string::npos)
      return util::Wrapf(fmt::format("proxmox hot backup: nbd-server-start vmid {}", vmid), st.error());
    logging::Debugf("proxmox vmid={}: NBD server already running, reusing for {}", vmid, disk);
  }
  if (auto st = (*client)->BlockExportAdd(export_id, disk); !st)
    return util::Wrapf(fmt::format("proxmox hot backup: block-export-add {} vmid {}", disk, vmid),
                       st.error());
  {
    std::lock_guard lk(g_count_mu);
    // Counted only after the export exists; a start that failed before must leave nothing for a
    // stop to count down.
    ++g_export_count[vmid];
  }
  logging::Infof("Proxmox QMP NBD export added vmid={} disk={} export={}", vmid, disk, export_id);
  return {};
}

util::Status stopHotNbd(const ProxmoxHost& host, std::int64_t vmid, const std::string& export_id) {
  auto lock = machineLock(vmid);
  std::lock_guard machine(*lock);
  auto client = qmp::Client::Connect(host.QmpSocket(vmid));
  if (!client) return util::Wrapf(fmt::format("qmp reconnect vmid {}", vmid), client.error());
  std::vector<util::Error> errs;
  if (auto st = (*client)->BlockExportDel(export_id); !st) {
    // An export that is gone already is what was wanted, so that reply is no error.
    if (st.error().message().find("is not found") == std::string::npos)
      errs.push_back(util::Error::Wrap(fmt::format("block-export-del {}", export_id), st.error()));
  }
  int left = 0;
  {
    std::lock_guard lk(g_count_mu);
    // Counted down even when the deletion failed, so one bad disk does not keep the count above 0.
    // With two disks open the first stop goes from 2 to 1 and leaves the server up, the second
    // goes from 1 to 0 and stops it.
    left = --g_export_count[vmid];
    if (left <= 0) g_export_count.erase(vmid);
  }
  if (left > 0) {
    logging::Debugf("proxmox vmid={}: skipping nbd-server-stop, {} exports still active", vmid, left + 1);
  } else if (auto st = (*client)->NbdServerStop(); !st) {
    if (st.error().message().find("not running") != std::string::npos) {
      logging::Debugf("proxmox vmid={}: nbd-server-stop skipped: {}", vmid, st.error().message());
    } else {
      errs.push_back(util::Error::Wrap(fmt::format("nbd-server-stop vmid {}", vmid), st.error()));
    }
  }
  logging::Infof("Proxmox QMP NBD export removed for vmid={} export={}", vmid, export_id);
  if (errs.empty()) return {};
  return util::Fail(joinErrors(errs));
}

// qemu-nbd takes a fresh buffer for each request and frees it after. With glibc's default
// thresholds a buffer of megabytes is unmapped or trimmed on free, so every page of every request
// is faulted in again: most of qemu-nbd's time, more than the disk's. Raised thresholds keep the
// buffers in its heap for the next request (above the largest request of our client).
std::string QemuNbdEnvironment(std::string_view inherited) {
  // An inherited list is kept and the two settings follow after a colon, the separator
  // GLIBC_TUNABLES uses. The mmap threshold is 16 MiB, four times the 4 MiB kMaxRead of nbd::Conn;
  // the trim threshold is 64 MiB.
  std::string env = "GLIBC_TUNABLES=";
  if (!inherited.empty()) env.append(inherited).append(":");
  return env + "glibc.malloc.mmap_threshold=16777216:glibc.malloc.trim_threshold=67108864";
}

util::Result<ColdExport> startColdNbd(const ProxmoxHost& host, std::int64_t vmid, const std::string& disk,
                                      const std::string& export_id, const std::string& socket) {
  const std::string key = disk.starts_with("drive-") ? disk.substr(6) : disk;
  auto volume = parsePveConfDisk(host.ConfPath(vmid), vmid, key);
  if (!volume) return util::Wrapf("proxmox cold backup", volume.error());
  auto path = getHostDiskPath(host, *volume);
  if (!path) return util::Wrapf("proxmox cold backup", path.error());
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  auto pid = StartBackground(
      {host.QemuNbd, "--read-only", "--socket=" + socket, "--export-name=" + export_id, *path},
      {QemuNbdEnvironment(tunables != nullptr ? tunables : "")});
  if (!pid) return util::Wrapf(fmt::format("proxmox cold backup: start qemu-nbd vmid {}", vmid), pid.error());
  logging::Infof("Proxmox qemu-nbd started vmid={} disk={} path={} pid={}", vmid, disk, *path, *pid);
  return ColdExport{*pid, *path};
}

util::Result<std::shared_ptr<VmFileStream>> VmInfoReaderProxmox::GetVmFileReader(
    const std::string& full_path) {
  auto parsed = parseVmFilePath(full_path);
  if (!parsed) return util::Wrapf("proxmox GetVmFileReader", parsed.error());
  const auto [vmid, name] = *parsed;
  if (name == "vm.conf") {
    const std::string conf = host_.ConfPath(vmid);
    auto f = util::FileReader::Open(conf);
    if (!f) return util::Wrapf(fmt::format("proxmox GetVmFileReader: open conf vmid {}", vmid), f.error());
    logging::Infof("Proxmox opened conf file for vmid={}", vmid);
    return std::shared_ptr<VmFileStream>(std::make_shared<ConfStream>(std::move(*f), fileSize(conf)));
  }
  if (!name.ends_with(".raw"))
    return util::Fail(fmt::format("proxmox GetVmFileReader: unknown file type {} in path {}",
                                  transport::Quote(name), transport::Quote(full_path)));
  const std::string disk = name.substr(0, name.size() - 4);
  const std::string export_id = ExportID(vmid, disk);
  // Lives to the end of the function, so undoLiveExports waits until the export is either in the
  // live table or taken down by an error path.
  StartingExport starting;
  if (!starting.ok()) return util::Fail("proxmox GetVmFileReader: the process is ending");
  struct stat st {};
  // The machine counts as running when its QMP socket file exists; its disk is then read through
  // its own QEMU and not by a second process opening the image.
  const bool running = ::stat(host_.QmpSocket(vmid).c_str(), &st) == 0;
  std::string socket;
  std::string host_path;  // cold path only
  pid_t pid = -1;
  if (running) {
    socket = host_.HotSocket(vmid);
    logging::Infof("Proxmox vmid={} is running — using hot (QMP) backup path", vmid);
    if (auto s = startHotNbd(host_, vmid, disk, export_id, socket); !s) return util::Fail(s.error());
  } else {
    socket = host_.ColdSocket(vmid, disk);
    // Process and socket file of an earlier run go before the new start: waitForSocketOr only
    // checks that the path exists, so a leftover file would pass for the new server's socket.
    killStaleQemuNbd(socket);
    (void)::unlink(socket.c_str());
    logging::Infof("Proxmox vmid={} is stopped — using cold (qemu-nbd) backup path", vmid);
    auto started = startColdNbd(host_, vmid, disk, export_id, socket);
    if (!started) return util::Fail(started.error());
    pid = started->pid;
    host_path = started->hostPath;
    std::ofstream(pidFile(socket)) << pid << "\n";
  }
  // Undone by the stream's Close, or on the way out when a signal ends the process first.
  const ProxmoxHost host = host_;
  const std::uint64_t live = registerLive([host, vmid, export_id, pid, running] {
    if (!running) {
      killAndWait(pid);
    } else if (auto s = stopHotNbd(host, vmid, export_id); !s) {
      logging::Errorf("proxmox cleanup vmid {}: {}", vmid, s.error().message());
    }
  });
  // For the error paths of this function. It captures by reference, so it sees pid as the wait
  // below may have changed it, and it leaves the live table first, so that the exit path does not
  // find the entry again.
  auto undo = [&] {
    unregisterLive(live);
    if (!running) (void)::unlink(pidFile(socket).c_str());
    if (!running) {
      killAndWait(pid);  // a no-op once the process was reaped
    } else if (auto s = stopHotNbd(host_, vmid, export_id); !s) {
      logging::Errorf("proxmox cleanup vmid {}: {}", vmid, s.error().message());
    }
  };

  if (live == 0) {
    undo();
    return util::Fail("proxmox GetVmFileReader: the process is ending");
  }
  std::function<std::optional<std::string>()> gone;
  if (pid > 0) {
    // With WNOHANG waitpid returns 0 while the child runs, so nullopt means keep waiting. Once the
    // child has ended the call reaps it, and pid becomes -2 so that undo does not signal a number
    // the system may have given to another process.
    gone = [&pid]() -> std::optional<std::string> {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
      pid = -2;  // reaped: nothing left to kill
      return "qemu-nbd ended (" + ExitText(status) + ")";
    };
  }
  if (auto w = waitForSocketOr(socket, gone); !w) {
    undo();
    return util::Wrapf("proxmox GetVmFileReader", w.error());
  }
  auto conn = nbd::Conn::Open(socket, export_id);
  if (!conn) {
    undo();
    return util::Wrapf(fmt::format("proxmox GetVmFileReader: nbd open vmid {}", vmid), conn.error());
  }
  const std::int64_t export_size = (*conn)->Size();
  logging::Infof("Proxmox NBD connected vmid={} disk={} size={} bytes", vmid, disk, export_size);
  // The stream takes the undo over before this one is dropped.
  auto stream = std::make_shared<nbdReadCloser>(std::move(*conn), vmid, export_id, pid, host_);
  // Close derives the pid file's name from this, so it is set before the first point where the
  // stream may be closed.
  if (!running) stream->setColdSocket(socket);
  unregisterLive(live);
  if (!stream->registered()) {
    (void)stream->Close();
    return util::Fail("proxmox GetVmFileReader: the process is ending");
  }
  if (!running) stream->setReadAhead(ReadAhead::Start(host_path, static_cast<std::uint64_t>(export_size)));
  return std::shared_ptr<VmFileStream>(stream);
}

nbdReadCloser::nbdReadCloser(std::unique_ptr<nbd::Conn> conn, std::int64_t vmid, std::string export_id,
                             pid_t nbd_cmd, ProxmoxHost host)
    : conn_(std::move(conn)),
      vmid_(vmid),
      exportID_(std::move(export_id)),
      nbdCmd_(nbd_cmd),
      host_(std::move(host)) {
  const ProxmoxHost h = host_;
  const std::int64_t vmid_copy = vmid_;
  const std::string id = exportID_;
  const pid_t pid = nbdCmd_;
  // Captures copies and not this, so the undo does not depend on the stream's lifetime. A positive
  // pid marks the cold path, where the child is killed; the hot path's -1 leads to stopHotNbd.
  cleanupId_ = registerLive([h, vmid_copy, id, pid] {
    if (pid > 0) {
      killAndWait(pid);
    } else {
      (void)stopHotNbd(h, vmid_copy, id);
    }
  });
}

util::Result<std::size_t> nbdReadCloser::Read(char* buf, std::size_t n) {
  auto r = conn_->Read(buf, n);
  // Advanced after a failed read too: Offset has moved by whatever bytes did arrive.
  if (readAhead_) readAhead_->Advance(conn_->Offset());
  return r;
}

nbdReadCloser::~nbdReadCloser() {
  if (!closed_) (void)Close();
}

util::Status nbdReadCloser::Close() {
  if (closed_) return {};
  closed_ = true;
  // Leaves the live table before anything is taken down, so the exit path no longer finds this
  // export; a second undo would also count the machine's hot exports down twice.
  unregisterLive(cleanupId_);
  if (readAhead_) readAhead_->Stop();
  std::vector<util::Error> errs;
  // The client leaves before its server goes. Errors are collected and not returned early, so that
  // the child or the export is still dealt with when closing the connection fails.
  if (auto st = conn_->Close(); !st) errs.push_back(util::Error::Wrap("nbd close", st.error()));
  if (nbdCmd_ > 0) {
    if (::kill(nbdCmd_, SIGKILL) != 0 && errno != ESRCH)
      errs.push_back(util::Error(fmt::format("kill qemu-nbd vmid {}: {}", vmid_, std::strerror(errno))));
    int status = 0;
    while (::waitpid(nbdCmd_, &status, 0) < 0 && errno == EINTR) {
    }
    (void)::unlink(pidFile(coldSocket_).c_str());
    logging::Infof("Proxmox qemu-nbd stopped for vmid={}", vmid_);
  } else if (auto st = stopHotNbd(host_, vmid_, exportID_); !st) {
    errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  return util::Fail(joinErrors(errs));
}

}  // namespace modules::vm
