// Linux names are bytes: entries whose names (or link targets) are not UTF-8 are backed up, found
// again in the catalog under their exact bytes, and restored with the same names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "catalog/localdb.h"
#include "refserver_env.h"

namespace vexotest {
namespace {

// The prefix on each value keeps the kinds apart, so a link replaced by a copy of its target does
// not compare equal. Modes, owners and times are not part of the snapshot.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Must come before the directory test: is_directory follows links, so a link to a directory
    // would otherwise be recorded as "dir".
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + testsupport::ReadFile(it->path());
    }
  }
  return out;
}

TEST(NamesE2E, NamesThatAreNotUtf8BackUpAndRestoreExactly) {
  BackupWorld w;
  const fs::path s = w.src();
  // The loop below creates the entries in this order, so a directory has to precede the file
  // inside it. A hex escape takes in every hex digit that follows it: when adding a name, split
  // the literal if the next character is 0-9 or a-f.
  struct Entry {
    const char* what;
    std::string name;  // relative to src
    char type;         // f, d, l
    std::string content;
  } entries[] = {
      {"Latin-1 file name", "caf\xe9", 'f', "latin-1"},
      {"valid UTF-8 neighbour", "caf\xc3\xa9", 'f', "utf-8"},
      {"name spelling a mapped code point", "x\xf4\x8f\xbf\xa9", 'f', "spelled"},
      {"Latin-1 directory", "d\xe9j\xe0", 'd', ""},
      {"file inside it", "d\xe9j\xe0/n\xf1", 'f', "inside"},
      {"link with a Latin-1 target", "lien", 'l', "caf\xe9"},
      {"big file, sent as chunks", "gro\xdf.bin", 'f', std::string(11 << 20, 'z')},
  };
  for (const auto& e : entries) {
    if (e.type == 'd') {
      fs::create_directories(s / e.name);
    } else if (e.type == 'l') {
      ASSERT_EQ(::symlink(e.content.c_str(), (s / e.name).c_str()), 0);
    } else {
      testsupport::WriteFile(s / e.name, e.content);
    }
  }
  // Taken before the backup runs, so the expected state owes nothing to the program under test.
  const auto before = Tree(s);

  auto r = w.Backup();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(Contains(w.Progress(), "Backup OK")) << w.Progress();

  auto db = catalog::newReadOnlyDBFromFilePath((w.env().data() / "backup1.db").string());
  ASSERT_TRUE(db) << db.error().message();
  for (const auto& e : entries) {
    SCOPED_TRACE(e.what);
    // The result has two layers: the outer one tells whether the lookup worked, the inner one
    // whether an entry was found.
    auto f = (*db)->GetFileByPath((s / e.name).string());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->has_value()) << "not in the catalog under its bytes";
    if (e.type == 'l') {
      EXPECT_EQ((*f)->GetMeta().Link_dest, e.content);
    }
  }

  const fs::path dest = w.env().root() / "out";
  auto o = w.env().Options({"restore", "--dest", dest.string(), "--bid", "0", s.string()});
  o.timeout = std::chrono::seconds(300);
  r = w.env().Run(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The restore rebuilds the full source path below dest, so /tmp/w/src comes back as
  // out/tmp/w/src. relative_path() drops the leading slash; joining an absolute path would discard
  // dest and compare the source with itself.
  EXPECT_EQ(Tree(dest / s.relative_path()), before);
}

}  // namespace
}  // namespace vexotest
