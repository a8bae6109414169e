/*
 * Checks how a VFile is built from a path and its lstat result, and what it then reports: type,
 * size, metadata JSON, SHA-1 and paths. Most tests create a real file, folder or link in a
 * temporary folder and pass it through FromDisk, while others fill in the fields of a VFile by
 * hand. Several change or delete the file between the lstat and the later read, since a walk can
 * meet the same situation. The parsing of I/O priority names is covered here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/vfile.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is described as itself and not as its target. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value; on failure an empty VFile is
// returned and the test goes on.
engine::VFile FromDisk(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  auto f = engine::NewVFileForOsFile(p.string(), st);
  EXPECT_TRUE(f.has_value()) << p;
  return f ? std::move(*f) : engine::VFile{};
}

TEST(VFile, BigFileRule) {
  testsupport::TempDir dir;
  // The limit is 10 * 1024 * 1024 = 10485760 bytes and is itself not big; one byte more is.
  struct Case {
    std::string name;
    std::int64_t size;
    bool big;
  } cases[] = {{"exact", 10485760, false}, {"one more", 10485761, true}, {"empty", 0, false}};
  for (auto& c : cases) {
    auto p = dir / c.name;
    testsupport::WriteFile(p, "");
    // Sets the length directly, so no 10 MB of content has to be written.
    fs::resize_file(p, c.size);
    auto f = FromDisk(p);
    EXPECT_EQ(f.Type, "File");
    EXPECT_EQ(f.IsBigfile(), c.big) << c.name;
    EXPECT_EQ(f.Size(), c.size);
  }
  engine::VFile module_entry;
  module_entry.Type = "File";
  // The reader only has to be present: nothing is read through it, and -1 is no valid descriptor.
  module_entry.Reader = std::make_shared<util::FileReader>(-1);
  EXPECT_TRUE(module_entry.IsBigfile());  // a module stream is big whatever its size
  auto d = FromDisk(dir.path());
  d.Reader = module_entry.Reader;
  EXPECT_FALSE(d.IsBigfile());  // a directory never is
  // Without an lstat result the size comes from the metadata: 20 << 20 is 20971520.
  engine::VFile no_info;
  no_info.Meta.St_size = 20 << 20;
  EXPECT_EQ(no_info.Size(), 20 << 20);
}

TEST(VFile, MetadataJsonAndLinks) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", "hello");
  ::chmod((dir / "f").c_str(), 04755);
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "l");
  auto f = FromDisk(dir / "f");
  // The file was set to 04755, so the setuid bit must be gone. In the JSON the mode is decimal:
  // 0755 is 7 * 64 + 5 * 8 + 5 = 493.
  EXPECT_EQ(f.Meta.Mode, 0755);  // permission bits only
  std::string json = f.MetaStr();
  // The icon_hint key is left out until a hint is set; it then follows link_dest as the last key.
  EXPECT_EQ(json.find("icon_hint"), std::string::npos);
  std::string want_prefix = "{\"mode\":493,\"uid\":" + std::to_string(getuid());
  EXPECT_TRUE(json.starts_with(want_prefix)) << json;
  EXPECT_NE(json.find("\"st_size\":5,\"typ\":\"File\",\"acl\":\"\",\"st_ctime\":0,\"st_mtime\":"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(",\"link_dest\":\"\"}")) << json;
  f.Meta.IconHint = "vm";
  EXPECT_TRUE(f.MetaStr().ends_with(",\"icon_hint\":\"vm\"}"));

  auto l = FromDisk(dir / "l");
  EXPECT_EQ(l.Type, "Link");
  EXPECT_EQ(l.Meta.Typ, "Link");
  // The link was created with an absolute target, and that text is kept as the destination.
  EXPECT_EQ(l.Meta.Link_dest, (dir / "d").string());
  auto d = FromDisk(dir / "d");
  EXPECT_EQ(d.Meta.Typ, "Dir");
  auto sha = d.Sha();
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, "");  // no file is read for a directory
}

TEST(VFile, ShaAndPaths) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "abc", "abc");
  auto f = FromDisk(dir / "abc");
  auto sha = f.Sha();
  ASSERT_TRUE(sha);
  // The well-known SHA-1 digest of the three bytes "abc".
  EXPECT_EQ(*sha, "a9993e364706816aba3e25717850c26c9cd0d89d");
  fs::remove(dir / "abc");
  EXPECT_EQ(*f.Sha(), *sha);  // cached
  // ShaFile reads the path anew and so fails once the file is gone, while the VFile above still
  // answers from its stored digest.
  EXPECT_FALSE(engine::ShaFile((dir / "abc").string()));
  engine::VFile v;
  v.FullPath = "/home/a.txt";
  EXPECT_EQ(v.Base64Path(), "L2hvbWUvYS50eHQ=");
  // GetOsPath falls back to FullPath until OsPath is set, as when the data is read from a snapshot
  // at another place.
  EXPECT_EQ(v.GetOsPath(), "/home/a.txt");
  v.OsPath = "/snap/home/a.txt";
  EXPECT_EQ(v.GetOsPath(), "/snap/home/a.txt");
}

// The digest covers the file as it is when read, whatever size the scan saw: the same, larger
// or smaller (a short read that ends at the scan's size is the end only when nothing follows).
TEST(VFile, ShaOfAFileThatChangedSinceTheScan) {
  const std::string scanned(5000, 's');
  const struct {
    const char* name;
    std::string now;
  } cases[] = {
      {"same", scanned},
      {"grown", scanned + std::string(3000, 'g')},
      {"grown past the kept size", scanned + std::string(2 << 20, 'g')},
      {"shrunk", std::string(100, 'h')},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "f", scanned);
    // Taken between the two writes, so f carries the scanned size of 5000 bytes while the disk
    // holds the new content.
    auto f = FromDisk(dir / "f");
    testsupport::WriteFile(dir / "f", c.now);
    auto sha = f.Sha();
    ASSERT_TRUE(sha) << sha.error().message();
    EXPECT_EQ(*sha, *engine::ShaFile((dir / "f").string()));
    // Whether the content is kept depends on the size actually read, not on the scanned size: all
    // cases start at 5000 bytes, yet the one that grew by 2 << 20 keeps nothing.
    if (c.now.size() <= static_cast<std::size_t>(engine::kKeptContentMax)) {
      ASSERT_NE(f.Content, nullptr);
      EXPECT_TRUE(*f.Content == c.now);
    } else {
      EXPECT_EQ(f.Content, nullptr);
    }
  }
}

TEST(IOPriority, Parsing) {
  // Case and surrounding blanks are ignored, and an unknown word such as "background" means normal
  // priority. Several spellings share level 2, whose name comes back as "verylow".
  struct Case {
    std::string in;
    engine::IOPriority want;
  } cases[] = {{"", 0},        {"normal", 0},   {"  LOW ", 1},   {"idle", 2},
               {"verylow", 2}, {"very-low", 2}, {"very_low", 2}, {"background", 0}};
  for (auto& c : cases) EXPECT_EQ(engine::ParseIOPriority(c.in), c.want) << c.in;
  EXPECT_EQ(engine::IOPriorityName(2), "verylow");
  EXPECT_EQ(engine::IOPriorityName(7), "normal");
  engine::SetIOPriority(1);
  EXPECT_EQ(engine::CurrentIOPriority(), 1);
  // The priority outlives the test, so it is put back for those that follow.
  engine::SetIOPriority(0);
}

// A link removed between the walk's lstat and the reading of its target is an error for that
// entry only.
TEST(VFile, LinkGoneBeforeItsTargetIsReadIsAnError) {
  testsupport::TempDir dir;
  const fs::path l = dir / "l";
  // The target need not exist, since reading a link does not open what it points to.
  fs::create_symlink("target", l);
  struct stat st {};
  ASSERT_EQ(::lstat(l.c_str(), &st), 0);
  fs::remove(l);
  auto f = engine::NewVFileForOsFile(l.string(), st);
  ASSERT_FALSE(f.has_value());
  // rfind with position 0 matches only at the start, so the system's error text after "readlink"
  // is left open.
  EXPECT_EQ(f.error().message().rfind("Error link" + l.string() + " readlink ", 0), 0u)
      << f.error().message();
}

}  // namespace
