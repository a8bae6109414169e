// LVM logical volumes in a job's include list are read from a snapshot made for the run: the
// include list is rewritten to the snapshots at the start, entries are mapped back to the volume's
// path while they are decorated, and the snapshots are removed at the end. All LVM work goes
// through the tools lvs, vgs, lvcreate and lvremove, found through PATH and run without a shell.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "modules/contract.h"

namespace modules {

// True when path names a block device, following symbolic links.
bool isBlockDevice(const std::string& path);

// A name handed to the LVM tools (volume group, volume, client id in a snapshot name) must keep to
// LVM's own characters: letters, digits, "+", "_", "." and "-", not starting with "-", and not "."
// or "..". Anything else could make a tool act on another volume than the one meant.
util::Status checkLvmName(const std::string& what, const std::string& name);

class LvmSnapshotModule final : public NoopModule, public RunResources {
 public:
  std::vector<std::string> snapshotPaths;             // snapshot device paths, in order of creation
  std::map<std::string, std::string> snapshotMap;     // snapshot device path -> include path
  // Where LVM makes volume device nodes ("<DevRoot>/<group>/<volume>"); tests use a folder.
  std::string DevRoot = "/dev";

  util::Status StartBackup(config::JobConfig& job) override;
  util::Status FileDecorate(engine::VFile& file) override;
  util::Status EndBackup() override;
  void ReleaseAfterFailedRun() override;
  std::string GetName() const override { return "LvmSnapshotModule"; }
  Priority GetPriority() const override { return 1; }

 private:
  std::size_t released_ = 0;  // snapshotPaths before this index were already handed to lvremove
};

}  // namespace modules
