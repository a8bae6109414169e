// The VM module's path scheme, iterator, decoration, restore names and browsing nodes, with the
// demonstration reader and a scripted one.
#include <gtest/gtest.h>

#include "modules/factory.h"
#include "modules/vm/vm_module.h"
#include "modules/vm/vm_paths.h"

namespace {

using namespace modules::vm;

// Each row pairs a path with the expected answer. A scheme counts when it stands at the very start
// and is complete up to its colon, so "proxmoxx:/x", "/proxmox:/x" and a bare "vm" are refused.
// The drive letter in "C:/data" looks like a scheme but is not taken for one.
TEST(VmPaths, SupportSchemeOwnsTheFiveSchemesAndTheEmptyPath) {
  modules::vm::VmModule m;
  for (const auto& [path, want] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"proxmox:/x", true}, {"vm:/x", true}, {"vmfake:/x", true}, {"hyperv:/a/b", true},
           {"vmware:/a", true}, {"proxmoxx:/x", false}, {"/proxmox:/x", false}, {"vm", false},
           {"/home", false}, {"C:/data", false}, {"baremetal:///dev/sda", false}}) {
    EXPECT_EQ(m.SupportScheme(path), want) << path;
  }
}

// With "proxmox:" the hypervisor part goes too, so "proxmox:/pve1/web-101" shortens to "web-101",
// while "vm:/VM1-VM1/disk.vmdk" loses its scheme alone. A path that names no machine, or has no VM
// scheme, comes back unchanged rather than empty.
TEST(VmPaths, ShorterVmPath) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"proxmox:/pve1/web-101/drive-scsi0.raw", "web-101/drive-scsi0.raw"},
           {"proxmox:/pve1/web-101", "web-101"},
           {"vm:/VM1-VM1/disk.vmdk", "VM1-VM1/disk.vmdk"},
           {"proxmox:/pve1", "proxmox:/pve1"},
           {"/etc/hosts", "/etc/hosts"}}) {
    EXPECT_EQ(shorterVmPath(in), want) << in;
    modules::vm::VmModule m;
    // ExtractRestore has to agree with shorterVmPath on every row, including "/etc/hosts", which
    // no VM scheme owns. It takes a null second argument here and leaves the flag false.
    auto a = m.ExtractRestore(in, nullptr);
    EXPECT_EQ(a.name, std::optional<std::string>(want));
    EXPECT_FALSE(a.flag);
  }
}

config::Hypervisor Proxmox(const std::string& url = "https://host:8006/") {
  // The fields are filled by position: the first value is the ID that shows up in paths as "pve1",
  // the second names the scheme, and the third is the URL whose host ends up in the root label.
  return {"pve1", "proxmox", url, true, "", ""};
}

// A reader that lists what it is given and fails where told.
class ScriptedReader final : public VmInfoReader {
 public:
  util::Status Close() override {
    ++closes;
    return {};
  }
  util::Result<std::shared_ptr<VmFileStream>> GetVmFileReader(const std::string& p) override {
    return std::shared_ptr<VmFileStream>(std::make_shared<MemoryStream>("content of " + p));
  }
  util::Result<std::vector<VmInfo>> ListVm(const std::string&) override {
    // The same three machines come back whatever path is asked. The middle name holds "broken",
    // which makes ListVmFiles fail for it, and the size 7 on the last one lets a test follow a
    // size into the entry's metadata.
    return std::vector<VmInfo>{{"101", "web-101", 0}, {"102", "broken-102", 0}, {"103", "db-103", 7}};
  }
  util::Result<std::vector<VmInfo>> ListVmFiles(const std::string& p) override {
    // The failure hangs on the path text alone, so it hits a path containing "broken" at whatever
    // depth it is asked for.
    if (p.find("broken") != std::string::npos) return util::Fail("no disks");
    return std::vector<VmInfo>{{"vm.conf", "vm.conf", 12}, {"drive-scsi0.raw", "drive-scsi0.raw", 0}};
  }
  int closes = 0;
};

// Browsing goes down one level per call: the empty path gives the hypervisor, and its path gives
// the machines. It stops there, whereas Scan goes on into the files.
TEST(VmIterator, ReadDirRootMachinesAndBadPaths) {
  VmIterator it(Proxmox(), std::make_unique<ScriptedReader>());
  auto root = it.ReadDir("");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].FullPath, "proxmox:/pve1");
  EXPECT_EQ((*root)[0].LabelPath, "/Proxmox host:8006");
  EXPECT_EQ((*root)[0].Type, "Dir");
  // The root entry is built from the configuration alone, so a null reader does no harm at this
  // level. Without a URL the label has no host part.
  VmIterator no_url(Proxmox(""), nullptr);
  EXPECT_EQ((*no_url.ReadDir(""))[0].LabelPath, "/Proxmox");

  auto vms = it.ReadDir("proxmox:/pve1");
  ASSERT_TRUE(vms);
  ASSERT_EQ(vms->size(), 3u);
  EXPECT_EQ((*vms)[0].FullPath, "proxmox:/pve1/web-101");
  EXPECT_EQ((*vms)[2].Meta.St_size, 7);
  EXPECT_EQ((*vms)[2].Meta.IconHint, "vm");
  auto files = it.ReadDir("proxmox:/pve1/web-101");
  ASSERT_TRUE(files);
  // A machine's own path gives a successful but empty list, although the scripted reader would
  // list two files for it.
  EXPECT_TRUE(files->empty());
  // The two refusals differ by the colon: "other:/x" has a scheme, but a foreign one, while
  // "nocolon" has none and is an invalid path.
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"other:/x", "invalid protocol: other:/x"}, {"nocolon", "invalid path: nocolon"}}) {
    auto r = it.ReadDir(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  // Listing machines does need the reader, so the iterator that answered for the root now returns
  // an error instead of following the null pointer.
  auto nil = no_url.ReadDir("proxmox:/pve1");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "vmInfoReader is nil");
}

// Entries are kept as "Type FullPath" in the order the callback gets them, so comparing the list
// also checks the order. The status leaves through st, which keeps entries seen before a failure
// available to the caller.
std::vector<std::string> ScanPaths(VmIterator& it, const std::string& path, util::Status* st) {
  std::vector<std::string> out;
  *st = it.Scan(path, [&](engine::VFile f) {
    EXPECT_TRUE(f.ShouldCheckParent);
    out.push_back(f.Type + " " + f.FullPath);
  });
  return out;
}

TEST(VmIterator, ScanSkipsAMachineWhoseFilesCannotBeListed) {
  VmIterator it(Proxmox(), std::make_unique<ScriptedReader>());
  // A machine's Dir entry comes before its files are listed. That is why broken-102 still has its
  // Dir line, and the scan goes on to db-103 and ends in success.
  const std::vector<std::string> all = {
      "Dir proxmox:/pve1/web-101",    "File proxmox:/pve1/web-101/vm.conf", "File proxmox:/pve1/web-101/drive-scsi0.raw",
      "Dir proxmox:/pve1/broken-102", "Dir proxmox:/pve1/db-103",          "File proxmox:/pve1/db-103/vm.conf",
      "File proxmox:/pve1/db-103/drive-scsi0.raw"};
  // The root may be written with or without the hypervisor's ID, with a trailing slash, or left
  // empty; the four spellings must give the same list.
  for (const std::string root : {"proxmox:/", "proxmox:/pve1", "proxmox:/pve1/", ""}) {
    util::Status st;
    EXPECT_EQ(ScanPaths(it, root, &st), all) << root;
    EXPECT_TRUE(st);
  }
  util::Status st;
  // A scan that starts at a machine gives its files without a Dir entry for the machine itself.
  EXPECT_EQ(ScanPaths(it, "proxmox:/pve1/db-103", &st),
            (std::vector<std::string>{"File proxmox:/pve1/db-103/vm.conf", "File proxmox:/pve1/db-103/drive-scsi0.raw"}));
  // The listing failure that a wider scan steps over becomes the scan's own error when the broken
  // machine is the starting point.
  ScanPaths(it, "proxmox:/pve1/broken-102", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no disks");
  ScanPaths(it, "/var", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid path: /var");
}

// The second configuration field picks the reader. An unknown type such as "xen" still gives an
// iterator, but its reader is null, so callers must be ready for that.
TEST(VmIterator, DemonstrationReader) {
  auto it = NewVmIterator({"demo", "vmfake", "", false, "", ""}, ProxmoxHost{});
  auto r = it->reader()->ListVmFiles("/VM2");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so a size narrowed on its
  // way here would fail.
  EXPECT_EQ((*r)[1].Size, 2147483648);
  EXPECT_EQ(it->reader()->ListVmFiles("/VM3").error().message(), "VmInfoReaderFake.ListVmFiles: wrong path");
  auto s = it->reader()->GetVmFileReader("vm:/VM2/disk0.vmdk");
  ASSERT_TRUE(s);
  char buf[64];
  auto n = (*s)->Read(buf, sizeof buf);
  // The buffer is not null-terminated; the string is built from the *n bytes that were read.
  EXPECT_EQ(std::string(buf, *n), "contenu de disk0.vmdk");
  auto hv = NewVmIterator({"h", "hyperv", "", false, "", ""}, ProxmoxHost{});
  EXPECT_NE(hv->reader()->ListVm("").error().message().find("VmInfoReaderFakeHyperV"), std::string::npos);
  EXPECT_EQ(NewVmIterator({"x", "xen", "", false, "", ""}, ProxmoxHost{})->reader(), nullptr);
}

TEST(VmModule, FileDecorateOpensMachineFilesOnly) {
  VmModule m(nullptr, ProxmoxHost{});
  engine::VFile file;
  file.Type = "File";
  file.FullPath = "vm:/VM2/disk0.vmdk";
  // Before StartBackup the module has no hypervisor, so decorating a machine file is an error
  // rather than an entry without a reader.
  auto no_hv = m.FileDecorate(file);
  ASSERT_FALSE(no_hv);
  EXPECT_EQ(no_hv.error().message(), "no hypervisor configured, cannot read vm:/VM2/disk0.vmdk");

  config::JobConfig job;
  job.Hypervisors = {{"demo", "vmfake", "", false, "", ""}, {"other", "proxmox", "", false, "", ""}};
  ASSERT_TRUE(m.StartBackup(job));
  // Of the two configured hypervisors, the module takes the first in the list.
  EXPECT_EQ(m.hypervisorConfig()->ID, "demo");
  // A directory and a path outside the VM schemes are left as they are, yet the call succeeds. A
  // caller therefore has to look at Reader, not just at the status.
  for (const auto& [type, path] : std::vector<std::pair<std::string, std::string>>{
           {"Dir", "vm:/VM2"}, {"File", "/etc/hosts"}}) {
    engine::VFile f;
    f.Type = type;
    f.FullPath = path;
    ASSERT_TRUE(m.FileDecorate(f));
    EXPECT_EQ(f.Reader, nullptr) << path;
    EXPECT_EQ(f.Meta.St_mtime, 0) << path;
  }
  ASSERT_TRUE(m.FileDecorate(file));
  ASSERT_NE(file.Reader, nullptr);
  EXPECT_GT(file.Meta.St_mtime, 1700000000);
  // 21 is the length of "contenu de disk0.vmdk", the text the demonstration stream holds.
  EXPECT_EQ(file.Meta.St_size, 21) << "the stream's length";
  EXPECT_TRUE(file.IsBigfile());
  EXPECT_TRUE(m.EndBackup());

  config::JobConfig none;
  // GetIterator looks at the job it is given: the earlier run had hypervisors, but this empty job
  // still fails.
  auto it = m.GetIterator(none);
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().message(), "no hypervisor configured in the job");
}

TEST(VmProvider, NodesAndStates) {
  VmModule m(nullptr, ProxmoxHost{});
  config::JobConfig job;
  job.Hypervisors = {{"demo", "vmfake", "https://h/", false, "", ""}};
  job.Files.Include = {"vm:/demo/VM1-VM1", "/etc"};
  job.Files.Exclude = {"vm:/demo/VM2-VM2/x"};
  auto p = m.GetTreenodeProvider(job);
  auto root = p->GetNodeByPath("vm:/demo");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->Icon, "hypervisor");
  EXPECT_EQ((*root)->Name, "demo");
  EXPECT_TRUE((*root)->Openable);
  // The icon follows the number of parts, the scheme counted as one: "vm:" plus "VM1-VM1" makes
  // two, hence a hypervisor, and a third part makes a machine.
  auto vm = p->GetNodeByPath("vm:/VM1-VM1");
  ASSERT_TRUE(vm);
  EXPECT_EQ((*vm)->Icon, "hypervisor") << "two parts";
  auto three = p->GetNodeByPath("proxmox:/pve1/web-101");
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)->Icon, "vm");
  EXPECT_TRUE((*three)->Checkable);
  auto four = p->GetNodeByPath("proxmox:/pve1/web-101/vm.conf");
  ASSERT_TRUE(four);
  // A fourth part, a file inside a machine, gives a successful result holding a node with an empty
  // path, not an error.
  EXPECT_EQ((*four)->Path, "");

  auto nodes = p->GetNodesInPath("vm:/demo");
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].Path, "vm:/demo/VM1-VM1");
  EXPECT_EQ((*nodes)[0].Icon, "vm");
  EXPECT_EQ((*nodes)[0].State, "selected");
  EXPECT_EQ((*nodes)[1].State, "");

  // The state compares the path with the job's lists: above an included path it is "contains",
  // below one "included", and on an excluded path "excluded". The scheme takes part in the
  // comparison.
  EXPECT_EQ(getVmNodeState("vm:/demo", job), "contains");
  EXPECT_EQ(getVmNodeState("vm:/demo/VM1-VM1/disk", job), "included");
  EXPECT_EQ(getVmNodeState("vm:/demo/VM2-VM2/x", job), "excluded");
  EXPECT_EQ(getVmNodeState("proxmox:/demo", job), "") << "another scheme";

  VmProvider nil(std::nullopt, &m);
  EXPECT_EQ(nil.GetNodesInPath("").error().message(), "jobConfig is nil");
}

TEST(VmModuleFactory, BothNamesBuildTheVmModule) {
  // The modules do not come back in the order asked: scriptModule was second and is now first. The
  // two VM names are not merged, so asking for both gives two modules.
  auto [mods, err] = modules::ModuleFactory({"proxmoxModule", "scriptModule", "vmModule"}, nullptr);
  ASSERT_FALSE(err);
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0]->GetName(), "ScriptModule");
  EXPECT_EQ(mods[1]->GetName(), "VmModule");
  EXPECT_EQ(mods[2]->GetName(), "VmModule");
  EXPECT_EQ(mods[1]->GetPriority(), 2);
}

}  // namespace
