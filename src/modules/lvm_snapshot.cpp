/*
 * Swaps logical volumes for snapshots, one include entry at a time. StartBackup asks lvs for the
 * group and volume behind each block device, checks the names and has createLVMSnapshot choose the
 * thin or the classic form of lvcreate; createRunner clears a leftover snapshot out of the way.
 * Results are recorded in snapshotMap, which FileDecorate reads to restore original paths, and in
 * snapshotPaths, which EndBackup works through. StartBackup therefore has to come before both.
 */
#include "modules/lvm_snapshot.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/log.h"
#include "platform/process.h"
#include "transport/text.h"
#include "util/strings.h"

namespace modules {

namespace {

constexpr char kFirstSize[] = "5G";
constexpr double kMinFreeMiB = 512;

// One LVM tool, without a shell; its standard output and error are kept for the caller's messages.
util::Status runTool(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  platform::CommandResult kept;
  auto r = platform::RunCommand(argv, {.keep = &kept});
  // Copied out before the result is checked, because callers need the error text most when the
  // tool has failed.
  if (out) *out = kept.out;
  if (err) *err = kept.err;
  if (!r) return util::Fail(r.error());
  return {};
}

// Splits at runs of whitespace and yields no empty fields: "  vg0   root\n" gives "vg0" and
// "root".
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // field is collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct LvInfo {
  std::string group, volume;
};

util::Result<LvInfo> getLVMInfo(const std::string& device) {
  // A path read as an option would make lvs describe something else.
  if (device.starts_with("-")) return util::Fail("device path " + transport::Quote(device) + " starts with \"-\"");
  std::string out;
  if (auto st = runTool({"lvs", "--noheadings", "-o", "vg_name,lv_name", device}, &out, nullptr); !st)
    return util::Wrapf("lvs failed", st.error());
  auto f = fields(util::Trim(out));
  // A successful lvs run does not prove that two names were printed; f[0] and f[1] may be used
  // only after this check.
  if (f.size() < 2) return util::Fail("unexpected lvs output: " + transport::Quote(out));
  return LvInfo{f[0], f[1]};
}

util::Result<bool> isThinLV(const std::string& g, const std::string& l) {
  std::string out;
  if (auto st = runTool({"lvs", "--noheadings", "-o", "lv_attr", g + "/" + l}, &out, nullptr); !st)
    return util::Fail(st.error());
  const std::string attr = util::Trim(out);
  // The seventh attribute character is the target type: "Vwi-a-tz--" has 't' there and is thin,
  // "owi-a-s---" has 's' and is not. The size check keeps short output from being indexed past its
  // end.
  return attr.size() >= 7 && attr[6] == 't';
}

util::Status removeExistingSnapshot(const std::string& g, const std::string& name, const std::string& origin) {
  const std::string target = g + "/" + name;
  // lvremove -f destroys whatever carries the name: only a snapshot of this very volume goes.
  std::string out;
  if (auto st = runTool({"lvs", "--noheadings", "-o", "origin", target}, &out, nullptr); !st)
    return util::Wrapf("cannot read the origin of " + target, st.error());
  // An ordinary volume reports an empty origin. The expected one is a volume name that StartBackup
  // has checked to be non-empty, so the two differ and the volume is kept.
  if (util::Trim(out) != origin)
    return util::Fail(fmt::format("{} is not a snapshot of {} (origin {}), it is left as it is", target, origin,
                                  transport::Quote(util::Trim(out))));
  logging::Warningf("Snapshot already exists. Removing existing volume: {}", target);
  std::string err;
  if (auto st = runTool({"lvremove", "-f", target}, nullptr, &err); !st)
    return util::Fail(fmt::format("lvremove failed ({}): {}", st.error().message(), err));
  logging::Infof("Successfully removed existing snapshot: {}", target);
  return {};
}

// One lvcreate; a snapshot of the same name left by an earlier run is removed and the creation
// tried once more. *err receives the standard error of the run that decides.
util::Status createRunner(const std::vector<std::string>& argv, const std::string& g, const std::string& l,
                          const std::string& name, std::string* err) {
  auto st = runTool(argv, nullptr, err);
  // Only a name clash leads to a removal and a second try; success and other failures go straight
  // back. err is dereferenced here, so it must not be null.
  if (st || !util::Contains(util::ToLower(*err), "already exists")) return st;
  if (auto removed = removeExistingSnapshot(g, name, l); !removed) {
    // The clash is no longer the reason for the failure; without this the caller would print its
    // text beside the removal error.
    err->clear();
    return util::Wrapf("failed to clear old snapshot", removed.error());
  }
  logging::Infof("Retrying snapshot creation for {}...", name);
  return runTool(argv, nullptr, err);
}

// Go's %v of a float: the shortest text that reads back as the same number.
std::string floatText(double v) { return fmt::format("{}", v); }

// A thin snapshot draws on its pool and is created without a size. A classic one needs space set
// aside, so size is tried first and, if that fails, 80% of what the group has free.
util::Status createLVMSnapshot(const std::string& g, const std::string& l, const std::string& size,
                               const std::string& suffix) {
  const std::string name = l + suffix;
  const std::string origin = g + "/" + l;
  auto thin = isThinLV(g, l);
  if (!thin) {
    util::Error e(fmt::format("cannot check if it is a thin LV or not: {}", thin.error().message()));
    logging::Error(e);
    return util::Fail(e);
  }
  std::string err;
  if (*thin) {
    logging::Info("Thin LV - Attempting snapshot");
    if (auto st = createRunner({"lvcreate", "-s", "-n", name, origin}, g, l, name, &err); !st)
      return util::Fail(fmt::format("lvcreate thin failed ({}): {}", st.error().message(), err));
  } else {
    logging::Info("Classic LV - First snapshot attempt");
    if (auto st = createRunner({"lvcreate", "-L", size, "-s", "-n", name, origin}, g, l, name, &err); !st) {
      logging::Warningf("Failed with size {}. Checking free space...", size);
      const std::string first_err = err;
      std::string out;
      auto vgs = runTool({"vgs", "--noheadings", "-o", "vg_free", "--units", "m", "--nosuffix", g}, &out, nullptr);
      double free_mib = 0;
      if (vgs) {
        // A decimal comma is turned into a point, so "1234,50" is parsed as 1234.50.
        const std::string text = util::ReplaceAll(util::Trim(out), ",", ".");
        char* end = nullptr;
        free_mib = std::strtod(text.c_str(), &end);
        // strtod stops quietly at the first character it cannot use and also accepts "inf" and
        // "nan"; the text counts only if it was consumed to its end and gave a finite number.
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(free_mib)) {
          vgs = util::Fail("strconv.ParseFloat: parsing " + transport::Quote(text) + ": invalid syntax");
        }
      }
      if (!vgs) {
        return util::Fail(fmt::format("initial failure ({}) and unable to read VG space: {}", first_err,
                                      vgs.error().message()));
      }
      // Exactly 512 MiB free still passes and asks for 409M, since 512 * 8 / 10 = 409.6 is rounded
      // down.
      if (free_mib < kMinFreeMiB) {
        return util::Fail(fmt::format("error: insufficient space in VG {} ({}M remaining) for a reliable snapshot",
                                      g, floatText(free_mib)));
      }
      // 80 % as free * 8 / 10: the product with 0.8 lands just below whole numbers it should hit.
      const std::string new_size = fmt::format("{}M", static_cast<std::int64_t>(std::floor(free_mib * 8 / 10)));
      logging::Infof("New snapshot attempt with 80% of free space: {}", new_size);
      if (auto again = createRunner({"lvcreate", "-L", new_size, "-s", "-n", name, origin}, g, l, name, &err);
          !again) {
        return util::Fail(
            fmt::format("fallback lvcreate failed at {} ({}): {}", new_size, again.error().message(), err));
      }
    }
  }
  logging::Infof("Snapshot has been successfully created: /dev/{}/{}\n", g, name);
  return {};
}

// Compares ASCII ranges directly, so the process's locale cannot let further letters through, as
// it could with isalnum.
bool lvmChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

// A path that stat cannot examine counts as no block device, so StartBackup leaves it in the
// include list unchanged.
bool isBlockDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

util::Status checkLvmName(const std::string& what, const std::string& name) {
  bool ok = !name.empty() && name != "." && name != ".." && !name.starts_with("-");
  for (char c : name) ok = ok && lvmChar(c);
  if (ok) return {};
  return util::Fail(fmt::format("{} {} is not a valid LVM name (allowed: letters, digits, \"+\", \"_\", \".\", \"-\"; "
                                "not starting with \"-\")",
                                what, transport::Quote(name)));
}

util::Status LvmSnapshotModule::StartBackup(config::JobConfig& job) {
  const std::string& cid = job.Params.Clientid;
  const std::string suffix = "-vexo-" + cid;
  std::optional<util::Error> last;
  auto& include = job.Files.Include;
  // w is where the next kept entry goes and never passes i, so the list is compacted in place.
  // With {"/home", A, B}, where A's snapshot fails and B's succeeds, it ends as {"/home", B's
  // snapshot} with w = 2, and resize drops the rest.
  std::size_t w = 0;
  for (std::size_t i = 0; i < include.size(); ++i) {
    const std::string path = include[i];
    if (!isBlockDevice(path)) {
      include[w++] = path;
      continue;
    }
    auto info = getLVMInfo(path);
    if (!info) {
      // Not a logical volume (or LVM cannot say): nothing to snapshot, the device is read as it is.
      logging::Warningf("Failed to get LVM info for {}, skipping: {}", path, info.error().message());
      include[w++] = path;
      continue;
    }
    // Each step runs only if the one before it succeeded, so no unchecked name reaches lvcreate or
    // lvremove.
    util::Status made = checkLvmName("client id", cid);
    if (made) made = checkLvmName("volume group", info->group);
    if (made) made = checkLvmName("volume", info->volume);
    if (made) made = createLVMSnapshot(info->group, info->volume, kFirstSize, suffix);
    if (!made) {
      logging::Warningf("Failed to create snapshot for {}, skipping: {}", path, made.error().message());
      // The loop goes on with the other entries. Only the last error is returned; earlier ones are
      // found in the log.
      last = made.error();
      continue;
    }
    const std::string snap = DevRoot + "/" + info->group + "/" + info->volume + suffix;
    snapshotPaths.push_back(snap);
    // Keeps the path as the job gave it, which may be a symbolic link and differ from the group
    // and volume names lvs reported.
    snapshotMap[snap] = path;
    include[w++] = snap;
  }
  include.resize(w);
  // Snapshots made for other entries exist even when this returns an error. They stay recorded, so
  // the caller still has to have them released.
  if (last) return util::Fail(*last);
  return {};
}

util::Status LvmSnapshotModule::FileDecorate(engine::VFile& file) {
  for (const auto& [snap, original] : snapshotMap) {
    const std::string& full = file.FullPath;
    // The snapshot itself or something below it; "/dev/vg/a-vexo-4" must not claim "/dev/vg/a-vexo-42".
    if (!full.starts_with(snap) || (full.size() > snap.size() && full[snap.size()] != '/')) continue;
    // full refers to FullPath itself, so the snapshot path must be saved before the next line
    // overwrites it. For "/dev/vg/a-vexo-4/disk.img" OsPath keeps that text and FullPath becomes
    // "/dev/vg/a/disk.img".
    file.OsPath = full;
    file.FullPath = original + full.substr(snap.size());
  }
  return {};
}

util::Status LvmSnapshotModule::EndBackup() {
  // The index also moves past a snapshot whose removal failed, so each is tried once, and a second
  // call handles only those added since.
  for (; released_ < snapshotPaths.size(); ++released_) {
    const std::string& snap = snapshotPaths[released_];
    std::string err;
    if (auto st = runTool({"lvremove", "-f", snap}, nullptr, &err); !st) {
      logging::Error(util::Error(fmt::format("lvremove failed ({}): {}", st.error().message(), err)));
      continue;
    }
    logging::Infof("Snapshot {} succesfully removed\n", snap);
  }
  return {};
}

void LvmSnapshotModule::ReleaseAfterFailedRun() { (void)EndBackup(); }

}  // namespace modules
