// Whole volumes as raw images: an include "baremetal://<volume>" becomes one "Device" entry whose
// content is the volume from its first byte to its last, sent through the chunk stream; at restore
// it becomes a plain relative file name.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/contract.h"

namespace baremetal {

inline constexpr char kScheme[] = "baremetal://";

// The volume named by a bare-metal path ('baremetal:///dev/sda1' and 'baremetal:///dev/sda1/disk.img'
// both give '/dev/sda1'); nullopt when the path is not one or names no volume.
std::optional<std::string> volumeSpec(const std::string& path);

struct Snap {
  std::string DevicePath;  // where the volume is read from; on Linux the named path itself
  void Release() {}
};

struct capturedMeta {
  std::string json;  // meta.json
  std::string head;  // disk-head.bin
};

class BaremetalModule final : public modules::NoopModule {
 public:
  util::Status StartBackup(config::JobConfig& job) override;
  util::Result<std::shared_ptr<modules::Iterator>> GetIterator(config::JobConfig& job) override;
  util::Status FileDecorate(engine::VFile& file) override;
  util::Status EndBackup() override;
  modules::ExtractAnswer ExtractRestore(const std::string& path, util::Reader* tar) override;
  // Every "baremetal://" path, also one naming no volume: its scan reports that, instead of the
  // file-system walk looking for a local folder called "baremetal:".
  bool SupportScheme(const std::string& path) override;
  std::string GetName() const override { return "BaremetalModule"; }
  modules::Priority GetPriority() const override { return 2; }

  // The entries of one volume, in order.
  std::vector<engine::VFile> entries(const std::string& spec);

 private:
  std::mutex mu;
  std::map<std::string, Snap> snaps;
  std::map<std::string, capturedMeta> meta;
};

// Disk metadata is captured on Windows only.
util::Result<capturedMeta> captureDiskMeta(const std::string& spec);

}  // namespace baremetal
