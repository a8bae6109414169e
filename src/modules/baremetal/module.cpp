/*
 * Presents a volume as virtual files for the backup: a raw image and, where disk metadata was
 * captured, two small files beside it. Starting a backup records a snapshot and perhaps metadata
 * per volume named in the job. The iterator then lists entries without content, and decorating an
 * entry gives it its size and reader. Both maps are shared under one mutex and keyed by the volume
 * part of the path, so StartBackup must run before listing and decorating. Ending the backup
 * releases the snapshots.
 */
#include "modules/baremetal/module.h"

#include <algorithm>
#include <ctime>

#include "modules/baremetal/volume.h"
#include "platform/log.h"
#include "transport/text.h"
#include "util/strings.h"

namespace baremetal {

namespace {

constexpr const char* kArtifacts[] = {"disk.img", "meta.json", "disk-head.bin"};

class baremetalIterator final : public modules::Iterator {
 public:
  explicit baremetalIterator(BaremetalModule* m) : module_(m) {}
  util::Result<std::vector<engine::VFile>> ReadDir(const std::string& path) override {
    auto spec = volumeSpec(path);
    // Browsing a path that names no volume shows an empty folder, whereas Scan treats it as an
    // error.
    if (!spec) return std::vector<engine::VFile>{};
    return module_->entries(*spec);
  }
  util::Status Scan(const std::string& path, const modules::ScanCallback& cb) override {
    auto spec = volumeSpec(path);
    if (!spec) return util::Fail("baremetal: no volume named in " + transport::Quote(path));
    // entries returns its own list after releasing the lock, so the callback may call back into
    // the module without a deadlock.
    for (auto& e : module_->entries(*spec)) cb(std::move(e));
    return {};
  }

 private:
  BaremetalModule* module_;
};

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::optional<std::string> volumeSpec(const std::string& path) {
  if (!path.starts_with(kScheme)) return std::nullopt;
  // sizeof counts the terminating NUL of the array, hence the -1.
  std::string rest = path.substr(sizeof kScheme - 1);
  for (const char* a : kArtifacts) {
    const std::string tail = std::string("/") + a;
    if (rest.ends_with(tail)) {
      rest.resize(rest.size() - tail.size());
      // At most one artifact name is removed, so the scheme followed by "/dev/sda/disk.img" and by
      // "/dev/sda" both give "/dev/sda".
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

util::Result<capturedMeta> captureDiskMeta(const std::string&) {
  return util::Fail("disk metadata capture is only available on Windows");
}

bool BaremetalModule::SupportScheme(const std::string& path) { return path.starts_with(kScheme); }

util::Status BaremetalModule::StartBackup(config::JobConfig& job) {
  for (const auto& path : job.Files.Include) {
    auto spec = volumeSpec(path);
    if (!spec) continue;
    std::lock_guard lk(mu);
    // Several included paths can name the same volume, for instance its image and its metadata; it
    // gets one snapshot.
    if (snaps.contains(*spec)) continue;
    Snap s{*spec};
    logging::Infof("baremetal: snapshot {} -> {}", transport::Quote(*spec), s.DevicePath);
    snaps[*spec] = s;
    auto m = captureDiskMeta(*spec);
    if (!m) {
      logging::Infof("baremetal: metadata unavailable for {}: {}", transport::Quote(*spec),
                     m.error().message());
      // Missing metadata does not fail the backup: the volume is still backed up as an image
      // alone.
      continue;
    }
    meta[*spec] = std::move(*m);
  }
  return {};
}

std::vector<engine::VFile> BaremetalModule::entries(const std::string& spec) {
  std::vector<engine::VFile> out;
  engine::VFile img;
  img.Type = "Device";
  img.FullPath = kScheme + spec + "/disk.img";
  img.LabelPath = "[bare-metal] " + spec;
  out.push_back(std::move(img));
  std::lock_guard lk(mu);
  // The image is listed in any case, the other two only when there is metadata to fill them.
  if (!meta.contains(spec)) return out;
  for (const char* a : {"meta.json", "disk-head.bin"}) {
    engine::VFile f;
    f.Type = "File";
    f.FullPath = kScheme + spec + "/" + a;
    f.LabelPath = "[bare-metal] " + spec + " " + a;
    out.push_back(std::move(f));
  }
  return out;
}

util::Result<std::shared_ptr<modules::Iterator>> BaremetalModule::GetIterator(config::JobConfig&) {
  return std::shared_ptr<modules::Iterator>(std::make_shared<baremetalIterator>(this));
}

util::Status BaremetalModule::FileDecorate(engine::VFile& file) {
  auto spec = volumeSpec(file.FullPath);
  if (!spec) return {};
  if (file.FullPath.ends_with("/disk.img")) {
    // The snapshot is copied out under the lock, so that opening the volume does not block other
    // users of the maps.
    std::optional<Snap> snap;
    {
      std::lock_guard lk(mu);
      if (auto it = snaps.find(*spec); it != snaps.end()) snap = it->second;
    }
    if (!snap) {
      logging::Errorf("baremetal: no snapshot for {} (not created in StartBackup?)", transport::Quote(*spec));
      // Failures here are logged and reported as success, leaving the entry as it was, without a
      // reader. One bad volume therefore does not end the run through this status.
      return {};
    }
    auto vol = OpenVolume(snap->DevicePath, false);
    if (!vol) {
      logging::Errorf("baremetal: open snapshot {}: {}", snap->DevicePath, vol.error().message());
      return {};
    }
    file.Type = "Device";
    // The size must be taken before vol is moved into the reader below.
    file.SetSize((*vol)->Size());
    file.Meta.St_mtime = nowSeconds();
    // Restored as a plain file; a raw image holds everything of the volume, so its owner only.
    file.Meta.Typ = "File";
    file.Meta.Mode = 0600;
    file.Reader = std::shared_ptr<util::ReadCloser>(std::move(*vol));
    return {};
  }
  const bool is_json = file.FullPath.ends_with("/meta.json");
  if (!is_json && !file.FullPath.ends_with("/disk-head.bin")) return {};
  const char* artifact = is_json ? "meta.json" : "disk-head.bin";
  std::optional<capturedMeta> m;
  {
    std::lock_guard lk(mu);
    if (auto it = meta.find(*spec); it != meta.end()) m = it->second;
  }
  if (!m) {
    logging::Errorf("baremetal: no metadata for {} while decorating {}", transport::Quote(*spec), artifact);
    return {};
  }
  // In-memory artifacts; only reachable where metadata can be captured.
  class memReader final : public util::ReadCloser {
   public:
    explicit memReader(std::string b) : b_(std::move(b)) {}
    util::Result<std::size_t> Read(char* buf, std::size_t n) override {
      // At the end k is 0, which tells the caller that there is no more. pos_ never passes the
      // size, so the subtraction cannot wrap.
      const std::size_t k = std::min(n, b_.size() - pos_);
      std::copy_n(b_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    util::Status Close() override { return {}; }

   private:
    std::string b_;
    std::size_t pos_ = 0;
  };
  // A copy, so the reader does not depend on the map or its lock after this call.
  std::string bytes = is_json ? m->json : m->head;
  file.Type = "File";
  // Has to come before the move below, which gives the bytes to the reader.
  file.SetSize(static_cast<std::int64_t>(bytes.size()));
  file.Meta.St_mtime = nowSeconds();
  file.Reader = std::make_shared<memReader>(std::move(bytes));
  return {};
}

util::Status BaremetalModule::EndBackup() {
  std::lock_guard lk(mu);
  // Each snapshot is released before clear drops the record of it.
  for (auto& [spec, s] : snaps) s.Release();
  snaps.clear();
  return {};
}

modules::ExtractAnswer BaremetalModule::ExtractRestore(const std::string& path, util::Reader*) {
  auto spec = volumeSpec(path);
  if (!spec) return {};
  // Used when the path names just the volume, which then restores as its image.
  std::string artifact = "disk.img";
  for (const char* a : kArtifacts) {
    if (path.ends_with(std::string("/") + a)) {
      artifact = a;
      break;
    }
  }
  // Turns the volume name into a relative path: "/dev/sda" gives "dev/sda/disk.img" and "C:\"
  // gives "C/disk.img". Without trimming the slashes the first would be an absolute path.
  std::string clean = util::ReplaceAll(util::ReplaceAll(*spec, ":", ""), "\\", "/");
  clean = util::Trim(clean, "/");
  return {clean + "/" + artifact, false};
}

}  // namespace baremetal
