/*
 * Presents the machines of a job's first hypervisor as entries to back up and as nodes to browse,
 * and opens their files when the backup reaches them. The hypervisor's type picks a reader, an
 * iterator wraps it, and ReadDir and Scan turn what it lists into entries that carry paths but no
 * content. FileDecorate later opens the stream behind such a path through an iterator of its own,
 * built from the hypervisor that StartBackup stored, so StartBackup has to run first. EndBackup
 * closes the iterator that FileDecorate left behind.
 */
#include "modules/vm/vm_module.h"

#include <chrono>

#include <fmt/format.h>

#include "modules/vm/proxmox_reader.h"
#include "modules/vm/vm_paths.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "util/strings.h"

namespace modules::vm {

namespace {

constexpr const char* kHyperVMessage =
    "Not implemented. VmInfoReaderFakeHyperV is here for the client to compile without Hyper-V support. You "
    "should never see this error unless you are playing with build tags.";
constexpr const char* kVmwareMessage =
    "Not implemented. vmInfoReaderFakeVmware is here for the client to compile without Hyper-V support. You "
    "should never see this error unless you are playing with build tags.";

// A type outside these four is shown as it was configured.
std::string typeLabel(const std::string& type) {
  if (type == "proxmox") return "Proxmox";
  if (type == "vmfake") return "VmFake";
  if (type == "hyperv") return "HyperV";
  if (type == "vmware") return "VMware";
  return type;
}

// The last element of a URL, trailing slashes ignored ("." for an empty one), as path.Base gives it.
std::string lastElement(std::string url) {
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  if (url.empty()) return ".";
  // The loop above stops at one character, so a URL made only of slashes arrives here as "/".
  if (url == "/") return "/";
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

// pos_ stays within data_.size(), so the subtraction cannot wrap. Once the data is used up k is 0,
// which tells the caller that the stream has ended.
util::Result<std::size_t> MemoryStream::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

// Null stands for an unknown type, so whoever holds the reader must test it, as listMachines,
// listFiles, Close and FileDecorate do. For "hyperv" and "vmware" a reader exists, but its
// operations fail with the message given here.
std::unique_ptr<VmInfoReader> NewVmInfoReader(const config::Hypervisor& hv, const ProxmoxHost& host) {
  if (hv.Type == "proxmox") return std::make_unique<VmInfoReaderProxmox>(hv, host);
  if (hv.Type == "vmfake") return std::make_unique<VmInfoReaderFake>();
  if (hv.Type == "hyperv") return std::make_unique<VmInfoReaderUnsupported>(kHyperVMessage);
  if (hv.Type == "vmware") return std::make_unique<VmInfoReaderUnsupported>(kVmwareMessage);
  logging::Errorf("Unsupported vm type: {}", hv.Type);
  return nullptr;
}

// Succeeds even for an unknown type: the iterator then holds a null reader, and the error shows up
// at the first listing.
std::unique_ptr<VmIterator> NewVmIterator(const config::Hypervisor& hv, const ProxmoxHost& host,
                                          std::shared_ptr<api::VLoggerCnx> events) {
  return std::make_unique<VmIterator>(hv, NewVmInfoReader(hv, host), std::move(events));
}

// ---- iterator ----

VmIterator::VmIterator(config::Hypervisor hv, std::unique_ptr<VmInfoReader> reader,
                       std::shared_ptr<api::VLoggerCnx> events)
    : hypervisorConfig_(std::move(hv)), vmInfoReader_(std::move(reader)), events_(std::move(events)) {}

// The types other than Proxmox share "vm:", whatever their own name is.
std::string VmIterator::scheme() const { return hypervisorConfig_.Type == "proxmox" ? "proxmox:" : "vm:"; }

// Type and id only: the record also holds the hypervisor's credentials.
std::string VmIterator::String() const {
  // Doubled braces are fmt's escape for a single one, so this prints like "&{type:proxmox id:pve1
  // reader:yes}".
  return fmt::format("&{{type:{} id:{} reader:{}}}", hypervisorConfig_.Type, hypervisorConfig_.ID,
                     vmInfoReader_ ? "yes" : "<nil>");
}

util::Status VmIterator::Close() {
  if (!vmInfoReader_) return {};
  return vmInfoReader_->Close();
}

// The single entry above the machines. With type "proxmox", id "pve1" and a URL ending in
// "/node1/", FullPath is "proxmox:/pve1" and LabelPath is "/Proxmox node1".
engine::VFile VmIterator::rootEntry() const {
  engine::VFile f;
  f.Type = "Dir";
  f.FullPath = scheme() + "/" + hypervisorConfig_.ID;
  f.LabelPath = "/" + typeLabel(hypervisorConfig_.Type);
  const std::string last = lastElement(hypervisorConfig_.Url);
  if (!last.empty() && last != ".") f.LabelPath += " " + last;
  return f;
}

// The reader gets the path without its scheme, "/pve1" for "proxmox:/pve1", while the entries are
// built on hv_path with the scheme kept, so that they can be passed back to Scan.
util::Result<std::vector<engine::VFile>> VmIterator::listMachines(const std::string& hv_path) {
  if (!vmInfoReader_) {
    logging::Error("vmInfoReader is nil");
    return util::Fail("vmInfoReader is nil");
  }
  auto vms = vmInfoReader_->ListVm(parsePathWithScheme(hv_path).second);
  if (!vms) return util::Fail(vms.error());
  std::string p = hv_path;
  // Without this, a path such as "proxmox:/pve1/" would give entries with a double slash.
  if (!p.empty() && p.back() == '/') p.pop_back();
  std::vector<engine::VFile> out;
  for (const auto& m : *vms) {
    engine::VFile f;
    f.Type = "Dir";
    f.FullPath = hypervisorConfig_.Type == "proxmox" ? p + "/" + m.LabelPath : p + "/" + m.LabelPath + "-" + m.Path;
    f.LabelPath = m.LabelPath;
    f.Meta.St_size = m.Size;
    // GetNodesInPath tells machines from the hypervisor by this hint.
    f.Meta.IconHint = "vm";
    out.push_back(std::move(f));
  }
  return out;
}

// Logs the reader's error as well as returning it, because Scan goes on past a machine that fails.
// FullPath is built from the reader's Path, not its label, since FileDecorate later hands FullPath
// back to the reader to open the file.
util::Result<std::vector<engine::VFile>> VmIterator::listFiles(const std::string& vm_path) {
  if (!vmInfoReader_) {
    logging::Error("vmInfoReader is nil");
    return util::Fail("vmInfoReader is nil");
  }
  auto files = vmInfoReader_->ListVmFiles(parsePathWithScheme(vm_path).second);
  if (!files) {
    logging::Error(files.error());
    return util::Fail(files.error());
  }
  std::vector<engine::VFile> out;
  for (const auto& fi : *files) {
    engine::VFile f;
    f.Type = "File";
    f.FullPath = vm_path + "/" + fi.Path;
    f.LabelPath = vm_path + "/" + fi.LabelPath;
    f.Meta.St_size = fi.Size;
    out.push_back(std::move(f));
  }
  return out;
}

// Picks the level from the decoded path: "proxmox:/" has no hypervisor part and gives the root
// entry, "proxmox:/pve1" gives its machines. An empty path counts as the first case.
util::Result<std::vector<engine::VFile>> VmIterator::ReadDir(const std::string& path_in) {
  const std::string path = path_in.empty() ? scheme() + "/" : path_in;
  auto d = decodePath(path);
  if (!d) return util::Fail(d.error());
  if (d->hypervisor.empty()) return std::vector<engine::VFile>{rootEntry()};
  // A machine has no children here, and that is not an error; its files are listed by Scan alone.
  if (!d->machine.empty()) return std::vector<engine::VFile>{};
  return listMachines(path);
}

// Works on two levels. An empty path, a bare scheme or the hypervisor's id lists the machines and
// calls Scan again for each; a longer path is taken as one machine and lists its files.
util::Status VmIterator::Scan(const std::string& path_in, const ScanCallback& cb) {
  const std::string path = path_in.empty() ? scheme() + "/" : path_in;
  const std::string_view s = LeadingVmScheme(path);
  if (s.empty()) return util::Fail("invalid path: " + path);
  const std::string r = util::Trim(path.substr(s.size()), "/");
  // For Proxmox the configured id is part of the root, so both the machine paths and the file
  // paths below are built under "proxmox:/<id>".
  const std::string root =
      hypervisorConfig_.Type == "proxmox" ? "proxmox:/" + hypervisorConfig_.ID : std::string("vm:");
  if (r.empty() || r == hypervisorConfig_.ID) {
    auto machines = listMachines(root);
    if (!machines) return util::Fail(machines.error());
    for (auto& m : *machines) {
      m.ShouldCheckParent = true;
      // Copied before the entry goes to the callback, so the nested Scan works on the path as
      // listed. The machine is reported before its files.
      const std::string full = m.FullPath;
      cb(m);
      // The listing has logged why; the machine is left out and the others go on. The server
      // hears of it too, so the run's report says what was skipped.
      if (auto st = Scan(full, cb); !st && events_) events_->Error("ModuleScanError", st.error());
    }
    // Success means that the machine list was read, not that each machine could be listed.
    return {};
  }
  const auto slash = r.rfind('/');
  // Whatever comes last is taken as the machine's label, so the path must stop at the machine:
  // "pve1/web-101" gives "web-101", and the files of "proxmox:/pve1/web-101" are listed.
  const std::string label = slash == std::string::npos ? r : r.substr(slash + 1);
  auto files = listFiles(root + "/" + label);
  if (!files) return util::Fail(files.error());
  for (auto& f : *files) {
    f.ShouldCheckParent = true;
    cb(std::move(f));
  }
  return {};
}

// ---- module ----

util::Status VmModule::StartBackup(config::JobConfig& job) {
  // A job without hypervisors leaves the field as it was; FileDecorate refuses VM files while it
  // is unset.
  if (!job.Hypervisors.empty()) hypervisorConfig_ = job.Hypervisors.front();
  return {};
}

// Also true for the empty path, which IsVmPath accepts.
bool VmModule::SupportScheme(const std::string& path) { return IsVmPath(path); }

// Takes the hypervisor from the job passed in, not from StartBackup, so browsing works outside a
// backup. Each call builds a new iterator and reader.
util::Result<std::shared_ptr<Iterator>> VmModule::GetIterator(config::JobConfig& job) {
  if (job.Hypervisors.empty()) return util::Fail("no hypervisor configured in the job");
  std::shared_ptr<VmIterator> it = NewVmIterator(job.Hypervisors.front(), host_, events_);
  logging::Info("new vm iterator ", it->String());
  return std::shared_ptr<Iterator>(it);
}

// Entries of other schemes and directories pass through untouched and count as success, so this
// can be called for them too.
util::Status VmModule::FileDecorate(engine::VFile& file) {
  if (LeadingVmScheme(file.FullPath).empty() || file.Type != "File") return {};
  if (!hypervisorConfig_) return util::Fail("no hypervisor configured, cannot read " + file.FullPath);
  logging::Info("decorate file ", file.FullPath);
  // Replacing the iterator destroys the previous one and its reader, so a stream handed out
  // earlier must not depend on that reader any more.
  iterator_ = NewVmIterator(*hypervisorConfig_, host_, events_);
  if (!iterator_->reader()) return util::Fail("cannot read VM file " + file.FullPath + ": vmInfoReader is nil");
  auto stream = iterator_->reader()->GetVmFileReader(file.FullPath);
  if (!stream) return util::Wrapf("cannot read VM file " + file.FullPath, stream.error());
  // VmInfo carries no modification time, so the moment of opening is used.
  file.Meta.St_mtime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Zero means that the listing did not know the size. The stream is asked before anything is read
  // from it, so the bytes left are the whole file; if it cannot tell either, the size stays 0.
  if (file.Meta.St_size == 0) {
    if (auto left = (*stream)->Remaining()) file.Meta.St_size = *left;
  }
  file.Reader = *stream;
  return {};
}

// With no VM file decorated there is no iterator, and nothing to close.
util::Status VmModule::EndBackup() {
  if (!iterator_) return {};
  return iterator_->Close();
}

// The answer depends on the path alone; the content stream is left unread.
ExtractAnswer VmModule::ExtractRestore(const std::string& path, util::Reader*) {
  return ExtractAnswer{shorterVmPath(path), false};
}

// The provider copies the job but keeps a plain pointer to this module, so the module must outlive
// it.
std::shared_ptr<TreenodeProvider> VmModule::GetTreenodeProvider(config::JobConfig& job) {
  return std::make_shared<VmProvider>(job, this);
}

// ---- browsing ----

std::string getVmNodeState(const std::string& path, const config::JobConfig& job) {
  // The passes run from the weakest state to the strongest, and a later match overwrites an
  // earlier one. An exclusion therefore beats an inclusion from above, yet a path that is itself
  // listed in Include ends as "selected".
  std::string state;
  for (const auto& inc : job.Files.Include)
    if (platform::IsPathInPath(inc, path)) state = "contains";
  for (const auto& inc : job.Files.Include)
    if (platform::IsPathInPath(path, inc)) state = "included";
  for (const auto& exc : job.Files.Exclude)
    if (platform::IsPathInPath(path, exc)) state = "excluded";
  for (const auto& inc : job.Files.Include)
    if (path == inc) state = "selected";
  return state;
}

// Built from the path's shape alone, without asking the hypervisor, so the node says nothing about
// whether the machine exists. "proxmox:/pve1" splits into two parts and is a hypervisor;
// "proxmox:/pve1/web-101" has three and is a machine.
util::Result<std::optional<engine::BackupNodeInfo>> VmProvider::GetNodeByPath(const std::string& path) {
  if (!jobConfig_) return util::Fail("jobConfig is nil");
  const auto parts = util::Split(path, "/");
  engine::BackupNodeInfo n;
  if (parts.size() == 2) {
    n.Name = path.substr(path.rfind('/') + 1);
    n.Path = path;
    n.Icon = "hypervisor";
    n.Openable = true;
    n.State = getVmNodeState(path, *jobConfig_);
  } else if (parts.size() == 3) {
    n.Name = path;
    n.Path = path;
    n.Icon = "vm";
    n.Checkable = true;
    n.State = getVmNodeState(path, *jobConfig_);
  }
  // Another depth gives a blank node, not an empty optional.
  return std::optional<engine::BackupNodeInfo>(n);
}

util::Result<std::vector<engine::BackupNodeInfo>> VmProvider::GetNodesInPath(const std::string& path) {
  if (!jobConfig_) return util::Fail("jobConfig is nil");
  // Tested first because GetIterator treats a job without hypervisors as an error, while browsing
  // shows an empty list.
  if (jobConfig_->Hypervisors.empty()) return std::vector<engine::BackupNodeInfo>{};
  auto it = vmModule_->GetIterator(*jobConfig_);
  if (!it) return util::Fail(it.error());
  auto entries = (*it)->ReadDir(path);
  if (!entries) return util::Fail(entries.error());
  std::vector<engine::BackupNodeInfo> out;
  for (const auto& e : *entries) {
    engine::BackupNodeInfo n;
    const auto slash = e.LabelPath.rfind('/');
    n.Name = slash == std::string::npos ? e.LabelPath : e.LabelPath.substr(slash + 1);
    n.Path = e.FullPath;
    // Machines can be ticked but not opened, in line with ReadDir, which returns nothing below
    // them.
    if (e.Meta.IconHint == "vm") {
      n.Icon = "vm";
      n.Checkable = true;
    } else {
      n.Icon = "hypervisor";
      n.Openable = true;
    }
    n.State = getVmNodeState(e.FullPath, *jobConfig_);
    out.push_back(std::move(n));
  }
  return out;
}

// ---- demonstration reader ----

util::Result<std::vector<VmInfo>> VmInfoReaderFake::ListVm(const std::string&) {
  return std::vector<VmInfo>{{"VM1", "VM1", 0}, {"VM2", "VM2", 0}};
}

util::Result<std::vector<VmInfo>> VmInfoReaderFake::ListVmFiles(const std::string& path) {
  // Paths are compared as the iterator passes them, with the scheme already removed.
  if (path == "/VM1") return std::vector<VmInfo>{{"disk.vmdk", "disk.vmdk", 157286400}, {"vm.ovf", "vm.ovf", 153600}};
  if (path == "/VM2")
    return std::vector<VmInfo>{{"disk2.vmdk", "disk2.vmdk", 1073741824},
                               {"disk0.vmdk", "disk0.vmdk", 2147483648},
                               {"vm.ovf", "vm.ovf", 1048576}};
  return util::Fail("VmInfoReaderFake.ListVmFiles: wrong path");
}

util::Result<std::shared_ptr<VmFileStream>> VmInfoReaderFake::GetVmFileReader(const std::string& full_path) {
  logging::Info("GetVmFileReader: ", full_path);
  // Unlike the two listings, this receives the full path with its scheme. A path that matches
  // neither name below gets this text, not an error.
  std::string text = "autre fichiers";
  if (full_path == "vm:/VM2/disk0.vmdk") text = "contenu de disk0.vmdk";
  if (full_path == "vm:/VM2/disk2.vmdk") text = "contenu de disk2.vmdk";
  return std::shared_ptr<VmFileStream>(std::make_shared<MemoryStream>(std::move(text)));
}

}  // namespace modules::vm
