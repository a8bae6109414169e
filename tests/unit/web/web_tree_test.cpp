// The two browsing trees byte for byte: names with quotes, backslashes, control bytes and bytes
// that are not UTF-8, compared with the answers nlohmann's encoder gives for the same nodes (the
// interface and its tests read exactly that text).
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "catalog/localdb.h"
#include "catalog/sqlite.h"
#include "web_fixture.h"

namespace webtest {
namespace {

using ojson = nlohmann::ordered_json;

// Compact text with the members in the order they were added, as ojson keeps it. Bytes that are
// not UTF-8 become U+FFFD; the encoder's default would throw on them.
std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

void Touch(const fs::path& p) {
  std::ofstream f(p);
  ASSERT_TRUE(f.good()) << p;
}

struct SelNode {
  std::string name, icon;
  bool openable;
  std::string state;
};

// Builds the expected answer for one folder. Bodies are compared as text, so the order of these
// assignments and the order of the nodes both matter.
ojson SelectionAnswer(const fs::path& dir, const std::vector<SelNode>& nodes) {
  ojson a = ojson::array();
  for (const auto& n : nodes) {
    ojson j;
    j["name"] = n.name;
    j["path"] = dir.string() + "/" + n.name;
    j["icon"] = n.icon;
    j["checkable"] = true;
    j["openable"] = n.openable;
    j["backuped"] = false;
    j["state"] = n.state;
    a.push_back(j);
  }
  return a;
}

TEST_F(WebServerTest, SelectionTreeAnswerWithAwkwardNames) {
  const fs::path odd = root() / "odd";
  for (auto d : {"Xdir", "ydir/deep/y", "zdir/inner"}) fs::create_directories(odd / d);
  fs::create_symlink(odd / "ydir", odd / "link");
  const std::vector<std::string> files = {"a\"quote",
                                          "b\\back",
                                          "c\nnl",
                                          "d\x01\x1f\x7f",
                                          "e\xff"
                                          "bad",
                                          "f\xc3(",
                                          "g\xe2\x82",
                                          "h\xc3\xa9t\xc3\xa9",
                                          "i\xed\xa0\x80",
                                          "j\t\b\f\r",
                                          "k\xf0\x9f\x98\x80",
                                          "l\xf4\x90\x80\x80",
                                          "m\xc0\xaf",
                                          ".dot\"",
                                          "y"};
  for (const auto& f : files) Touch(odd / f);
  Touch(odd / "ydir" / "deep" / "x");
  const std::string o = odd.string();
  // In single-quoted YAML a double quote stands for itself, so the name a"quote needs no escaping
  // here.
  testsupport::WriteFile(conf(), "backup1:\n  key: backup1\n  files:\n    include: ['" + o + "/a\"quote', '" +
                                     o + "/ydir/deep', '" + o + "/zdir/inner']\n    exclude: ['" + o +
                                     "/zdir', '" + o + "/ydir/deep/y']\n");
  Start();

  // Expected order: folders before files, Xdir between link and ydir despite its capital, and the
  // dot name last. ydir is "contains" because ydir/deep below it is included; inside deep, x is
  // "included" through its parent while y has an exclude of its own. The file y at the top is
  // untouched by that exclude, as the whole path counts.
  struct Case {
    fs::path dir;
    std::vector<SelNode> nodes;
  } cases[] = {
      {odd,
       {{"link", "folder", true, ""},
        {"Xdir", "folder", true, ""},
        {"ydir", "folder", true, "contains"},
        {"zdir", "folder", true, "contains"},  // an exclude outside every include is dropped on reading
        {"a\"quote", "file", false, "selected"},
        {"b\\back", "file", false, ""},
        {"c\nnl", "file", false, ""},
        {"d\x01\x1f\x7f", "file", false, ""},
        {"e\xff"
         "bad",
         "file", false, ""},
        {"f\xc3(", "file", false, ""},
        {"g\xe2\x82", "file", false, ""},
        {"h\xc3\xa9t\xc3\xa9", "file", false, ""},
        {"i\xed\xa0\x80", "file", false, ""},
        {"j\t\b\f\r", "file", false, ""},
        {"k\xf0\x9f\x98\x80", "file", false, ""},
        {"l\xf4\x90\x80\x80", "file", false, ""},
        {"m\xc0\xaf", "file", false, ""},
        {"y", "file", false, ""},
        {".dot\"", "file", false, ""}}},
      {odd / "ydir", {{"deep", "folder", true, "selected"}}},
      {odd / "ydir" / "deep", {{"y", "folder", true, "excluded"}, {"x", "file", false, "included"}}},
  };
  for (const auto& c : cases) {
    Answer a = Call("GET", "/treenode/backup1/?path=" + c.dir.string());
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Dump(SelectionAnswer(c.dir, c.nodes))) << c.dir;
    EXPECT_FALSE(json::parse(a.body, nullptr, false).is_discarded()) << a.body;
  }
  // The escapes themselves, as the interface has always read them.
  Answer a = Call("GET", "/treenode/backup1/?path=" + o);
  for (std::string piece :
       {R"("name":"a\"quote")", R"("name":"b\\back")", R"("name":"c\nnl")",
        "\"name\":\"d\\u0001\\u001f\x7f\"",
        "\"name\":\"e\xEF\xBF\xBD"
        "bad\"",
        "\"name\":\"f\xEF\xBF\xBD(\"", "\"name\":\"h\xc3\xa9t\xc3\xa9\"", R"("name":"j\t\b\f\r")"})
    EXPECT_NE(a.body.find(piece), std::string::npos) << piece;
}

// A catalog in the server's layout, built row by row.
class Catalog {
 public:
  // Errors are thrown because a gtest ASSERT cannot be used in a constructor. In the other helpers
  // an exception also ends the whole test, where an ASSERT would only leave the helper.
  explicit Catalog(const fs::path& path) {
    auto db = catalog::sql::Database::Open(path.string(), catalog::sql::OpenMode::ReadWriteCreate);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
    Exec(
        "CREATE TABLE f (fid TEXT PRIMARY KEY, pfid TEXT, path TEXT, label_path TEXT, type TEXT, virtual "
        "INTEGER DEFAULT 0, abstract INTEGER DEFAULT 0, meta TEXT, mtime INTEGER, has_child INTEGER DEFAULT "
        "0, "
        "hidden INTEGER DEFAULT 0, checked INTEGER DEFAULT 0);"
        "CREATE INDEX f_path ON f(path); CREATE INDEX f_pfid ON f(pfid);"
        "CREATE TABLE v (vid TEXT PRIMARY KEY, fid TEXT, type TEXT, bid TEXT, meta TEXT, ts INTEGER);"
        "CREATE INDEX v_fid ON v(fid);"
        "CREATE TABLE b (bid TEXT PRIMARY KEY, date TEXT, status INTEGER);"
        "CREATE TABLE stat (id INTEGER PRIMARY KEY, date TEXT, end_time TEXT, elapsed_time INTEGER, "
        "source_files INTEGER, source_file_size INTEGER, send_tar_file_size INTEGER);"
        "CREATE TABLE info (key TEXT, value TEXT);");
  }
  void Exec(const std::string& sql) {
    auto st = db_.Exec(sql);
    if (!st) throw std::runtime_error(sql + ": " + st.error().message());
  }
  // Texts bound as given; std::nullopt binds NULL.
  void Insert(const std::string& sql, const std::vector<std::optional<std::string>>& values) {
    auto st = db_.Prepare(sql);
    if (!st) throw std::runtime_error(st.error().message());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers parameters from 1, while the vector starts at 0.
      const int at = static_cast<int>(i) + 1;
      // Numbers arrive as text too, such as "1" for has_child; the INTEGER affinity of the column
      // makes SQLite store them as integers.
      auto b = values[i] ? st->Bind(at, *values[i]) : st->BindNull(at);
      if (!b) throw std::runtime_error(b.error().message());
    }
    if (auto r = st->Step(); !r) throw std::runtime_error(sql + ": " + r.error().message());
  }

 private:
  catalog::sql::Database db_;
};

// Two backups, kB1 being the older by date, and the /data folder that holds the entries. The ids
// go unchanged into node paths: bid_ plus kB1, then /fid_ plus kDir.
constexpr const char* kB1 = "65a000000000000000000001";
constexpr const char* kB2 = "65a000000000000000000002";
constexpr const char* kDir = "000000000000000000000d01";

// One child of /data: its row, its versions, and what each tree shows of it.
struct Entry {
  std::string fid, name, type;
  // Written to the virtual, abstract, has_child and hidden columns of f. The virtual and the
  // abstract entry are expected in both backups even without versions.
  int virt = 0, abstract = 0, has_child = 0, hidden = 0;
  // (backup, version type, version meta); nullopt texts are NULL.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> versions;
  // An entry with versions shows in a backup according to its newest version up to that backup.
  // Created in kB1 alone it is in both; with a "deleted" version in kB2 it is in kB1 only; created
  // in kB2 it is missing from kB1. A version whose type is NULL does not make it visible, and a
  // hidden entry is in neither.
  bool in_b1, in_b2;
  // Taken from icon_hint in the version's meta where that meta is usable, otherwise from the type.
  // "m two" has a hint in each backup and so shows "old" in one and "new" in the other. Empty
  // where the entry is not in that tree.
  std::string icon_b1, icon_b2;  // icon in each backup's tree
  // True for a folder or for an entry with has_child. The type in the version's meta outweighs the
  // row's: "f hinted" is a File in its row but a Dir in its meta, and opens. "k kids" keeps the
  // file icon yet opens because has_child is 1.
  bool openable_asof;            // openable in the backup trees
};

// Names run from a to m in sorted order, so walking the table also gives the order expected in the
// answers. "g nullmeta", "h badmeta" and "l wrongtype" hold meta that is NULL, is not JSON or has
// a number for typ: each falls back to the type in its row, and none may make the request fail.
std::vector<Entry> Entries() {
  const std::string file = R"({"typ":"File","st_size":1})";
  return {
      {"00000000000000000000000a",
       "a\"quote",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, "create", file}},
       true,
       true,
       "file",
       "file",
       false},
      {"00000000000000000000000b",
       "b\\back\x01"
       "ctl",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, "create", file}, {kB2, "deleted", file}},
       true,
       false,
       "file",
       "",
       false},
      {"00000000000000000000000c",
       "c\xff"
       "bad\xc3(",
       "File",
       0,
       0,
       0,
       0,
       {{kB2, "create", file}},
       false,
       true,
       "",
       "file",
       false},
      {"00000000000000000000000d",
       "d \xc3\xa9t\xc3\xa9\n",
       "File",
       1,
       0,
       0,
       0,
       {},
       true,
       true,
       "file",
       "file",
       false},
      {"00000000000000000000000e", "e abstract", "Dir", 0, 1, 1, 0, {}, true, true, "folder", "folder", true},
      {"00000000000000000000000f",
       "f hinted",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, "create", R"({"typ":"Dir","icon_hint":"vm"})"}},
       true,
       true,
       "vm",
       "vm",
       true},
      {"000000000000000000000010",
       "g nullmeta",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, "create", std::nullopt}},
       true,
       true,
       "file",
       "file",
       false},
      {"000000000000000000000011",
       "h badmeta",
       "Dir",
       0,
       0,
       0,
       0,
       {{kB1, "create", "{not json"}},
       true,
       true,
       "folder",
       "folder",
       true},
      {"000000000000000000000012",
       "i nulltype",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, std::nullopt, file}},
       false,
       false,
       "",
       "",
       false},
      {"000000000000000000000013",
       "j hidden",
       "File",
       0,
       0,
       0,
       1,
       {{kB1, "create", file}},
       false,
       false,
       "",
       "",
       false},
      {"000000000000000000000014",
       "k kids",
       "File",
       0,
       0,
       1,
       0,
       {{kB1, "create", file}},
       true,
       true,
       "file",
       "file",
       true},
      {"000000000000000000000015",
       "l wrongtype",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, "create", R"({"typ":5,"icon_hint":"x"})"}},
       true,
       true,
       "file",
       "file",
       false},
      {"000000000000000000000016",
       "m two",
       "File",
       0,
       0,
       0,
       0,
       {{kB1, "create", R"({"typ":"File","icon_hint":"old"})"},
        {kB2, "create", R"({"typ":"File","icon_hint":"new"})"}},
       true,
       true,
       "old",
       "new",
       false},
  };
}

// Expected node of the restore trees, with its members in the order of the answer's text.
ojson RestoreNode(const std::string& name, const std::string& path, const std::string& fullpath,
                  const std::string& date, const std::string& icon, bool checkable, bool openable,
                  bool abstract) {
  ojson j;
  j["name"] = name;
  j["path"] = path;
  j["fullpath"] = fullpath;
  j["date"] = date;
  j["icon"] = icon;
  j["checkable"] = checkable;
  j["openable"] = openable;
  j["abstract"] = abstract;
  j["state"] = "";
  return j;
}

TEST_F(WebServerTest, RestoreTreesAnswerAsOfEachBackup) {
  WriteBasicConfig();
  {
    // The inner scope closes the catalog before it is opened again for reading and then by the
    // server.
    Catalog c(data() / "backup1.db");
    c.Insert("INSERT INTO b VALUES (?, ?, 1)", {kB1, "2026-12-01 10:00:00"});
    c.Insert("INSERT INTO b VALUES (?, ?, 1)", {kB2, "2026-12-02 11:30:00"});
    // A pfid of '-1' marks a top-level entry; the children inserted below carry kDir instead.
    c.Insert(
        "INSERT INTO f (fid, pfid, path, label_path, type, has_child) VALUES (?, '-1', '/data', '/data', "
        "'Dir', 1)",
        {kDir});
    c.Insert("INSERT INTO v VALUES ('vd', ?, 'create', ?, '{}', 0)", {kDir, kB1});
    // vid is the primary key of v, so the counter runs on across the entries rather than
    // restarting for each.
    int vid = 0;
    for (const auto& e : Entries()) {
      c.Insert(
          "INSERT INTO f (fid, pfid, path, label_path, type, virtual, abstract, has_child, hidden) VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {e.fid, kDir, "/data/" + e.name, "/data/" + e.name, e.type, std::to_string(e.virt),
           std::to_string(e.abstract), std::to_string(e.has_child), std::to_string(e.hidden)});
      for (const auto& [bid, type, meta] : e.versions)
        c.Insert("INSERT INTO v VALUES (?, ?, ?, ?, ?, 0)",
                 {"v" + std::to_string(++vid), e.fid, type, bid, meta});
    }
  }
  std::string date1, date2;
  {
    // The dates are read back through the catalog, so the expected nodes use its own format
    // instead of assuming that it equals the text inserted above.
    auto db = catalog::NewRODB("backup1");
    ASSERT_TRUE(db.has_value());
    date1 = (*(*db)->GetBackup(kB1))->FormatedDate;
    date2 = (*(*db)->GetBackup(kB2))->FormatedDate;
    (*db)->Close();
  }
  Start();

  // Newest backup first. These nodes are named by date and can be opened but not checked.
  ojson top = ojson::array();
  top.push_back(RestoreNode(date2, std::string("bid_") + kB2, "", "", "backup", false, true, false));
  top.push_back(RestoreNode(date1, std::string("bid_") + kB1, "", "", "backup", false, true, false));
  ojson b1_top = ojson::array();
  b1_top.push_back(RestoreNode("data", std::string("bid_") + kB1 + "/fid_" + kDir, "/data", date1, "folder",
                               true, true, false));
  // An entry goes into up to three expected lists. The one starting with b lands in b1 and all but
  // not b2, and "i nulltype" in all alone, because the merged tree ignores versions. For the same
  // reason "f hinted" is a plain closed file there although both backups show it as an openable
  // vm.
  ojson b1 = ojson::array(), b2 = ojson::array(), all = ojson::array();
  for (const auto& e : Entries()) {
    const std::string full = "/data/" + e.name;
    if (e.in_b1)
      b1.push_back(RestoreNode(e.name, std::string("bid_") + kB1 + "/fid_" + e.fid, full, date1, e.icon_b1,
                               true, e.openable_asof, e.abstract == 1));
    if (e.in_b2)
      b2.push_back(RestoreNode(e.name, std::string("bid_") + kB2 + "/fid_" + e.fid, full, date2, e.icon_b2,
                               true, e.openable_asof, e.abstract == 1));
    // The merged tree reads the entries' own type only.
    if (!e.hidden)
      all.push_back(RestoreNode(e.name, "fid_" + e.fid, full, "", e.type == "Dir" ? "folder" : "file", false,
                                e.type == "Dir" || e.has_child, e.abstract == 1));
  }
  const std::string resto = "/jobs/backup1/resto_treenode/?path=";
  // An empty folder id, or a path that names no node, is answered with 200 and an empty list, not
  // an error. kB2 can open /data although the folder's only version belongs to kB1.
  struct Case {
    std::string path;
    ojson want;
  } cases[] = {
      {resto, top},
      {resto + "bid_" + kB1, b1_top},
      {resto + "bid_" + kB1 + "/fid_" + kDir, b1},
      {resto + "bid_" + kB2 + "/fid_" + kDir, b2},
      {resto + "bid_" + kB1 + "/fid_", ojson::array()},
      {resto + "elsewhere", ojson::array()},
      {"/jobs/backup1/resto_treenode_all/?path=fid_" + std::string(kDir), all},
  };
  for (const auto& c : cases) {
    Answer a = Call("GET", c.path);
    ASSERT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, Dump(c.want)) << c.path;
    EXPECT_FALSE(json::parse(a.body, nullptr, false).is_discarded()) << a.body;
  }
  // The escapes themselves.
  Answer a = Call("GET", resto + "bid_" + kB1 + "/fid_" + kDir);
  EXPECT_NE(a.body.find(R"("name":"b\\back\u0001ctl")"), std::string::npos) << a.body;
  Answer b = Call("GET", resto + "bid_" + kB2 + "/fid_" + kDir);
  // Two separate replacements: one for 0xff and one for the 0xc3 that lacks its continuation byte;
  // the bracket after it is kept.
  EXPECT_NE(b.body.find("\"name\":\"c\xEF\xBF\xBD"
                        "bad\xEF\xBF\xBD(\""),
            std::string::npos)
      << b.body;
}

}  // namespace
}  // namespace webtest
