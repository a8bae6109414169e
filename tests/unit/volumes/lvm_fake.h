// The LVM tools as fakes on PATH (tests/fakes/lvm-fake.sh): they record their arguments and answer
// from a table; the snapshot "device" they make is an image file under dev().
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/strings.h"

namespace volumestest {

namespace fs = std::filesystem;

class LvmFake {
 public:
  LvmFake() {
    fs::create_directories(bin());
    fs::create_directories(dev() / "vg0");
    for (const char* tool : {"lvs", "vgs", "lvcreate", "lvremove"}) fs::create_symlink(VEXO_LVM_FAKE, bin() / tool);
    testsupport::WriteFile(root() / "table", "");
    testsupport::WriteFile(root() / "image", "the frozen content of the volume");
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    SetPath(bin().string());
    setenv("LVM_FAKE_DIR", root().c_str(), 1);
  }
  ~LvmFake() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("LVM_FAKE_DIR");
  }
  LvmFake(const LvmFake&) = delete;
  LvmFake& operator=(const LvmFake&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path dev() const { return root() / "dev"; }  // the module's DevRoot

  // The tools are looked up in first, then only where the fake's own helpers live.
  void SetPath(const std::string& first) { setenv("PATH", (first + ":/usr/bin:/bin").c_str(), 1); }

  // $T is the fixture's folder, $D the device root.
  std::string Subst(const std::string& s) const {
    return util::ReplaceAll(util::ReplaceAll(s, "$T", root().string()), "$D", dev().string());
  }
  void Table(const std::string& lines) { testsupport::WriteFile(root() / "table", Subst(lines)); }

  // Each call as its tool and arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    if (!fs::exists(root() / "calls", ec)) return out;
    std::vector<std::string> cur;
    for (const auto& line : util::Split(testsupport::ReadFile(root() / "calls"), "\n")) {
      if (line.empty()) {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }
  // Each call as one space-separated line.
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(util::Join(c, " "));
    return out;
  }

  // A path that stat() sees as a block device: a link to one, or a node made here. Empty when
  // this machine has neither.
  std::string BlockDevice(const std::string& name) const {
    const fs::path link = root() / name;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        fs::create_symlink(e.path(), link);
        return link.string();
      }
    }
    if (::mknod(link.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) return link.string();
    return "";
  }

 private:
  testsupport::TempDir dir_;
  std::string old_path_;
};

}  // namespace volumestest
