/*
 * Builds small SQLite catalogs for the tests and gives the helpers around them. CatalogBuilder
 * creates the tables in its constructor and then takes chained inserts, and a failed step throws,
 * so a test does not go on with half a catalog. BuildStandardCatalog writes a fixed tree whose
 * ids, sizes and dates the tests repeat as literals, so a changed row means changed expectations.
 * LogCapture and CatalogTest change process-wide settings, the log level and the data folder, and
 * put the earlier values back.
 */
#include "catalog_fixture.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace catalogtest {

using catalog::sql::Database;
using catalog::sql::OpenMode;

namespace {

void Check(const util::Status& st, const std::string& what) {
  if (!st) throw std::runtime_error(what + ": " + st.error().message());
}

// Every test of this binary runs in kTestZone.
class ZoneEnvironment : public ::testing::Environment {
 public:
  // The last argument 1 overwrites a TZ already set outside, and tzset makes the C library read
  // it. The POSIX offset is what is added to local time to reach UTC, hence the minus sign.
  void SetUp() override {
    ::setenv("TZ", kTestZone, 1);
    ::tzset();
  }
};
// Registered while statics are initialised, before main runs the tests. GoogleTest takes ownership
// of the environment, so it must not be deleted here.
[[maybe_unused]] auto* const g_zone = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

}  // namespace

CatalogBuilder::CatalogBuilder(const std::string& path, bool with_checked) {
  auto db = Database::Open(path, OpenMode::ReadWriteCreate);
  if (!db) throw std::runtime_error("create " + path + ": " + db.error().message());
  db_ = std::move(*db);
  std::string checked = with_checked ? ", checked INTEGER DEFAULT 0" : "";
  Exec("pragma synchronous = OFF; pragma journal_mode = MEMORY;");  // no fsync per row in tests
  // Stat and Info insert by position, so the column order of stat and info here must match theirs.
  // No table declares a foreign key, so versions may name an unknown fid or bid.
  Exec(
      "CREATE TABLE f (fid TEXT PRIMARY KEY, pfid TEXT, path TEXT, label_path TEXT, type TEXT, virtual "
      "INTEGER "
      "DEFAULT 0, abstract INTEGER DEFAULT 0, meta TEXT, mtime INTEGER, has_child INTEGER DEFAULT 0, hidden "
      "INTEGER DEFAULT 0" +
      checked +
      ");"
      "CREATE INDEX f_path ON f(path); CREATE INDEX f_pfid ON f(pfid);"
      "CREATE TABLE v (vid TEXT PRIMARY KEY, fid TEXT, type TEXT, bid TEXT, meta TEXT, ts INTEGER);"
      "CREATE INDEX v_fid ON v(fid);"
      "CREATE TABLE b (bid TEXT PRIMARY KEY, date TEXT, status INTEGER);"
      "CREATE TABLE stat (id INTEGER PRIMARY KEY, date TEXT, end_time TEXT, elapsed_time INTEGER, "
      "source_files "
      "INTEGER, source_file_size INTEGER, send_tar_file_size INTEGER);"
      "CREATE TABLE info (key TEXT, value TEXT);");
}

CatalogBuilder& CatalogBuilder::Exec(const std::string& sql) {
  Check(db_.Exec(sql), sql);
  return *this;
}

CatalogBuilder& CatalogBuilder::File(const FileRow& r) {
  auto st = db_.Prepare(
      "INSERT INTO f (fid, pfid, path, label_path, type, virtual, abstract, meta, mtime, has_child, hidden) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) throw std::runtime_error(st.error().message());
  Check(st->Bind(1, r.fid), "bind");
  Check(st->Bind(2, r.pfid), "bind");
  Check(st->Bind(3, r.path), "bind");
  Check(st->Bind(4, r.label.value_or(r.path)), "bind");
  Check(st->Bind(5, r.type), "bind");
  Check(st->Bind(6, r.virt), "bind");
  Check(st->Bind(7, r.abstract), "bind");
  Check(r.meta ? st->Bind(8, *r.meta) : st->BindNull(8), "bind");
  Check(r.mtime ? st->Bind(9, *r.mtime) : st->BindNull(9), "bind");
  Check(st->Bind(10, r.has_child), "bind");
  Check(st->Bind(11, r.hidden), "bind");
  // Binding writes nothing: the row goes in at Step, so a duplicate fid shows up as an error here.
  auto done = st->Step();
  if (!done) throw std::runtime_error("insert " + r.path + ": " + done.error().message());
  return *this;
}

CatalogBuilder& CatalogBuilder::Version(const std::string& vid, const std::string& fid,
                                        const std::string& type, const std::string& bid,
                                        const std::optional<std::string>& meta) {
  // ts is 0 in all rows made here, so it cannot tell the versions of an entry apart; their bid has
  // to.
  auto st = db_.Prepare("INSERT INTO v (vid, fid, type, bid, meta, ts) VALUES (?, ?, ?, ?, ?, 0)");
  if (!st) throw std::runtime_error(st.error().message());
  Check(st->Bind(1, vid), "bind");
  Check(st->Bind(2, fid), "bind");
  Check(st->Bind(3, type), "bind");
  Check(st->Bind(4, bid), "bind");
  Check(meta ? st->Bind(5, *meta) : st->BindNull(5), "bind");
  if (auto done = st->Step(); !done) throw std::runtime_error(done.error().message());
  return *this;
}

CatalogBuilder& CatalogBuilder::Backup(const std::string& bid, const std::string& date_sql,
                                       std::int64_t status) {
  // date_sql goes in as SQL, which lets a test store NULL or a value of another type; a text needs
  // its own single quotes. It must hold no question mark parameter, or status would no longer be
  // number 2.
  auto st = db_.Prepare("INSERT INTO b (bid, date, status) VALUES (?, " + date_sql + ", ?)");
  if (!st) throw std::runtime_error(st.error().message());
  Check(st->Bind(1, bid), "bind");
  Check(st->Bind(2, status), "bind");
  if (auto done = st->Step(); !done) throw std::runtime_error(done.error().message());
  return *this;
}

CatalogBuilder& CatalogBuilder::Stat(const std::string& id_sql, const std::string& date_sql,
                                     const std::string& end_sql, const std::string& elapsed_sql,
                                     std::int64_t files, std::int64_t size, std::int64_t sent) {
  return Exec("INSERT INTO stat VALUES (" + id_sql + ", " + date_sql + ", " + end_sql + ", " + elapsed_sql +
              ", " + std::to_string(files) + ", " + std::to_string(size) + ", " + std::to_string(sent) + ")");
}

CatalogBuilder& CatalogBuilder::Info(const std::optional<std::string>& key,
                                     const std::optional<std::string>& value) {
  auto st = db_.Prepare("INSERT INTO info VALUES (?, ?)");
  if (!st) throw std::runtime_error(st.error().message());
  Check(key ? st->Bind(1, *key) : st->BindNull(1), "bind");
  Check(value ? st->Bind(2, *value) : st->BindNull(2), "bind");
  if (auto done = st->Step(); !done) throw std::runtime_error(done.error().message());
  return *this;
}

void CatalogBuilder::Close() { Check(db_.Close(), "close"); }

std::string Meta(std::int64_t size) { return "{\"st_size\":" + std::to_string(size) + "}"; }

void BuildStandardCatalog(const std::string& path, bool with_checked) {
  CatalogBuilder b(path, with_checked);
  const std::string full_meta =
      R"({"st_ctime":1,"st_mtime":1700000100,"uid":1000,"gid":100,"st_size":1500,"mode":420,"typ":"File",)"
      R"("link_dest":"","acl":"ignored"})";
  // Sizes of the entries with virtual = 0: 4096 + 4096 + 1500 + 20 + 4096 + 7 + 100 = 13915 over 12 rows.
  b.File({.fid = "10",
          .pfid = "-1",
          .path = "/home",
          .type = "Dir",
          .has_child = 1,
          .meta = Meta(4096),
          .mtime = 1700000000})
      .File(
          {.fid = "11", .pfid = "10", .path = "/home/me", .type = "Dir", .has_child = 1, .meta = Meta(4096)})
      .File({.fid = "12", .pfid = "11", .path = "/home/me/a.txt", .meta = full_meta, .mtime = 1700000100})
      .File({.fid = "13", .pfid = "11", .path = "/home/me/b%c", .meta = Meta(20)})
      .File({.fid = "14", .pfid = "11", .path = "/home/me/.cache", .type = "Dir", .hidden = 1})
      .File({.fid = "20",
             .pfid = "10",
             .path = "/home/my_dir",
             .type = "Dir",
             .has_child = 1,
             .meta = Meta(4096)})
      .File({.fid = "21", .pfid = "20", .path = "/home/my_dir/f", .meta = Meta(7)})
      .File({.fid = "22", .pfid = "10", .path = "/home/myXdir", .type = "Dir", .meta = "{}"})
      .File({.fid = "23", .pfid = "10", .path = "/home/MY_DIR", .type = "Dir", .meta = Meta(0)})
      .File({.fid = "24", .pfid = "10", .path = "/home/w\\x", .meta = "[]"})
      .File({.fid = "30",
             .pfid = "-1",
             .path = "proxmox:/vm/100",
             .type = "Dir",
             .virt = 2,
             .has_child = 1,
             .meta = Meta(1000000),
             .label = "VM 100"})
      .File({.fid = "31", .pfid = "30", .path = "proxmox:/vm/100/disk.raw", .virt = 1, .meta = Meta(5000000)})
      .File({.fid = "40", .pfid = "-1", .path = "/abstract", .type = "Dir", .abstract = 1, .meta = Meta(100)})
      .File({.fid = "50", .pfid = "10", .path = "/home/bad", .meta = "{not json"});
  // The dates carry no zone and are read as UTC. At UTC+05:30, b3 moves from 23:50:30 to 05:20:30
  // on the next day, so a missed conversion shows in the date as well as the time.
  b.Backup("b1", "'2024-03-01 10:00:00'", 1)
      .Backup("b2", "'2024-03-02 22:45:00'", 0)
      .Backup("b3", "'2024-03-03 23:50:30'", 1);
  // Entry 12 has no version in b3, entry 13 is created, deleted and created again, entry 21 has
  // unreadable meta, and entry 22 has no version at all.
  b.Version("v1", "12", "File", "b1", Meta(1000))
      .Version("v2", "12", "File", "b2", Meta(1500))
      .Version("v3", "13", "File", "b1", Meta(20))
      .Version("v4", "13", "deleted", "b2", "{}")
      .Version("v5", "13", "File", "b3", Meta(25))
      .Version("v6", "21", "File", "b2", "{oops");
  // Row 1 lasts 3723 s, which is 1 h 2 min 3 s and fits its two dates. Row 3 runs over midnight
  // UTC and has zero sizes, the case where a ratio would divide by zero.
  b.Stat("1", "'2024-03-01 10:00:00'", "'2024-03-01 11:02:03'", "3723", 10, 2000, 1000)
      .Stat("2", "NULL", "'2024-03-02 23:00:00'", "5", 1, 1, 1)
      .Stat("3", "'2024-03-03 23:50:30'", "'2024-03-04 00:00:30'", "600", 0, 0, 0);
  b.Info("machine", "host1").Info("plan", "pro").Info(std::nullopt, "x").Info("k", std::nullopt);
  b.Close();
}

// Errors come back as text in angle brackets instead of an exception, so a comparison in a test
// fails and prints the cause.
std::string QueryOne(const std::string& db_path, const std::string& sql) {
  auto db = Database::Open(db_path, OpenMode::ReadOnly);
  if (!db) return "<open error: " + db.error().message() + ">";
  auto st = db->Prepare(sql);
  if (!st) return "<error: " + st.error().message() + ">";
  auto row = st->Step();
  if (!row) return "<error: " + row.error().message() + ">";
  if (!*row) return "<none>";
  if (st->IsNull(0)) return "<null>";
  return st->Text(0);
}

// Members are initialised in the order the class declares them, prev_, dir_, path_, so the folder
// exists before the log path is made from it. The level is saved before the body changes it.
LogCapture::LogCapture() : prev_(logging::GetLevel()), path_((dir_.path() / "test.log").string()) {
  logging::SetLevel(logging::Level::Debug);
  logging::AddFileHook(path_, logging::Level::Trace);
}

LogCapture::~LogCapture() {
  // The hook goes first, while dir_ still exists; the members are destroyed after this body.
  logging::RemoveFileHook();
  logging::SetLevel(prev_);
}

void CatalogTest::SetUp() {
  // Job names such as j1 are looked up in the folder set here, so a derived SetUp has to call this
  // one before it opens a database by job name.
  prev_alt_ = config::GetAltDataDir();
  config::SetAltDataDir(dir_.path().string());
}

void CatalogTest::TearDown() { config::SetAltDataDir(prev_alt_); }

}  // namespace catalogtest
