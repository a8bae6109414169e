/*
 * Checks that a file is replaced as a whole or not at all. WriteFileAtomic does it in one call,
 * while AtomicFile::Create gives a temporary file that takes the target's place only on Commit.
 * After each outcome the tests compare the target's content or type and list its folder, so a
 * leftover temporary file makes them fail.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Durability;

// Lists one level, names starting with a dot included, so hidden temporary files are seen too.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unwanted one
  // would show.
  return st.st_mode & 07777;
}

// The mode is the caller's, whatever the umask and whatever the file had before; nothing but
// the target is left in the folder.
TEST(AtomicFile, ReplacesWithTheGivenModeAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const fs::path target = dir / "state.json";
  // The cases share one target: the first creates it, the others replace a file that has a
  // different mode. Under umask 077 a mode given only at creation would turn 0644 into 0600.
  struct Case {
    mode_t umask, mode;
    Durability d;
    const char* content;
  } cases[] = {
      {0, 0600, Durability::Flush, "first"},
      {077, 0644, Durability::NoSync, ""},
      {022, 0600, Durability::NoSync, "third, longer than the others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The umask belongs to the whole process, so it is restored before the first ASSERT, which may
    // leave the test.
    const mode_t old = ::umask(c.umask);
    auto st = platform::WriteFileAtomic(target.string(), c.content, c.mode, c.d);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testsupport::ReadFile(target), c.content);
    EXPECT_EQ(ModeOf(target), c.mode);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state.json"});
  }
}

TEST(AtomicFile, TemporaryNameAndDiscardWithoutCommit) {
  testsupport::TempDir dir;
  const fs::path target = dir / "j.db";
  testsupport::WriteFile(target, "old");
  {
    auto f = platform::AtomicFile::Create(target.string(), 0600, ".j-dbm-", ".partial");
    ASSERT_TRUE(f) << f.error().message();
    const std::string name = fs::path(f->TempPath()).filename().string();
    EXPECT_TRUE(name.starts_with(".j-dbm-") && name.ends_with(".partial")) << name;
    // The temporary file must be in the target's own folder, since a rename cannot cross file
    // systems.
    EXPECT_EQ(fs::path(f->TempPath()).parent_path(), dir.path());
    ASSERT_TRUE(f->Write("half of the new"));
  }  // no Commit: the target keeps its content, the temporary file goes
  EXPECT_EQ(testsupport::ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"j.db"});
}

TEST(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  testsupport::TempDir dir;
  const fs::path target = dir / "taken";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  auto st = platform::WriteFileAtomic(target.string(), "x", 0600, Durability::Flush);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // Only the target is listed, so the temporary file was removed after the rename failed.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"taken"});

  // With no parent folder there is nowhere to put the temporary file; this comes back as an error
  // value.
  auto missing = platform::WriteFileAtomic((dir / "no" / "such" / "f").string(), "x", 0600, Durability::NoSync);
  EXPECT_FALSE(missing);
}

}  // namespace
