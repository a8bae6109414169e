#include "catalog/localdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "config/paths.h"
#include "platform/log.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

// The statements of the catalog's whole use of SQL.
constexpr std::string_view kFindSql =
    "SELECT fid, path, label_path, type, virtual, meta, mtime, checked, pfid FROM f WHERE path=? LIMIT 1";
constexpr std::string_view kByFidSql =
    "SELECT fid, path, label_path, type, virtual, meta, mtime, checked, pfid FROM f WHERE fid=$1 LIMIT 1;";
constexpr std::string_view kCheckSql = "UPDATE f SET checked=1 WHERE fid=? AND checked=0";
// The mark of the entry just found by path, reached by its rowid instead of a second index search
// (used only when fid is unique, so it marks the same rows as kCheckSql, and when no column of f
// takes the name rowid).
constexpr std::string_view kFindRowidSql =
    "SELECT fid, path, label_path, type, virtual, meta, mtime, checked, pfid, rowid FROM f WHERE path=? "
    "LIMIT 1";
constexpr std::string_view kCheckRowidSql = "UPDATE f SET checked=1 WHERE rowid=?1 AND fid=?2 AND checked=0";
constexpr std::string_view kFidUniqueSql =
    "SELECT COUNT(*) FROM pragma_index_list('f') AS il WHERE il.\"unique\" = 1 AND il.partial = 0 AND "
    "(SELECT COUNT(*) FROM pragma_index_xinfo(il.name) WHERE key = 1) = 1 AND "
    "(SELECT name || '/' || coll FROM pragma_index_xinfo(il.name) WHERE key = 1) = 'fid/BINARY' AND "
    "NOT EXISTS (SELECT 1 FROM pragma_table_info('f') WHERE lower(name) IN ('rowid', '_rowid_', 'oid'))";
constexpr std::string_view kFindPFidSql = " SELECT pfid FROM f WHERE fid=?";
constexpr std::string_view kVersionsSql = "SELECT vid, fid, type, bid, meta, ts FROM v WHERE fid=?";
constexpr std::string_view kVersionInfoSql =
    "SELECT f.path, v.bid, v.meta, datetime(b.date), b.status FROM v join b on b.bid=v.bid join f on "
    "f.fid=v.fid WHERE f.fid=?";
constexpr std::string_view kByPfidSql =
    "SELECT fid, path, label_path, virtual, type, abstract, has_child FROM f WHERE pfid = ? AND hidden = 0 "
    "ORDER BY path;";
// LIKE alone would take "%" and "_" of the prefix as wildcards and fold ASCII case; the escaped
// pattern plus the exact comparison of the leading characters keep it a true prefix match.
constexpr std::string_view kByPathSql =
    "SELECT fid, pfid, path, label_path, virtual, type FROM f WHERE path LIKE ?1 ESCAPE '\\' AND "
    "substr(path, 1, length(?2)) = ?2 ORDER BY path;";
constexpr std::string_view kDeletedSql = "SELECT fid FROM f WHERE virtual = 0 AND abstract = 0 AND checked=0";
// json_valid keeps one malformed meta from failing the whole sum.
constexpr std::string_view kSumSql =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN json_valid(meta) THEN json_extract(meta, '$.st_size') END), 0) "
    "FROM f WHERE virtual = 0";
constexpr std::string_view kIsDeletedSql =
    "SELECT type FROM v WHERE fid = $1 AND bid <= $2 ORDER BY bid DESC LIMIT 1;";
constexpr std::string_view kRelatedSql =
    "SELECT meta FROM v WHERE fid = $1 AND bid <= $2 ORDER BY bid DESC LIMIT 1;";
// Backup ids sort in creation order: they break ties between backups of the same second.
constexpr std::string_view kBackupsSql =
    "SELECT bid, datetime(date), status FROM b ORDER BY date DESC, bid DESC;";
constexpr std::string_view kBackupSql = "SELECT bid, datetime(date), status FROM b WHERE bid = ? LIMIT 1;";
constexpr std::string_view kStatsSql =
    "SELECT id, datetime(date), datetime(end_time), elapsed_time, source_files, source_file_size, "
    "send_tar_file_size FROM stat ORDER BY id DESC;";
constexpr std::string_view kInfosSql = "SELECT * from info";

std::string Errno(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// An unsigned count column: NULL is 0; negative or fractional values do not fit and fail.
util::Result<std::uint64_t> ReadU64(const sql::Statement& st, int col) {
  switch (st.Type(col)) {
    case sql::ColumnType::Null:
      return 0;
    case sql::ColumnType::Integer: {
      std::int64_t v = st.Int64(col);
      if (v < 0) return util::Fail("converting " + std::to_string(v) + " to an unsigned count");
      return static_cast<std::uint64_t>(v);
    }
    case sql::ColumnType::Float: {
      double d = st.Double(col);
      if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) return static_cast<std::uint64_t>(d);
      return util::Fail("converting " + std::to_string(d) + " to an unsigned count");
    }
    case sql::ColumnType::Text: {
      std::string_view t = st.TextView(col);
      std::uint64_t v = 0;
      bool ok = !t.empty() && t.size() <= 19;
      for (char c : t) {
        if (c < '0' || c > '9') ok = false;
        if (ok) v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) return v;
      return util::Fail("converting \"" + std::string(t) + "\" to an unsigned count");
    }
    case sql::ColumnType::Blob:
      break;
  }
  return util::Fail("converting a blob to an unsigned count");
}

// Columns fid, path, label_path, type, virtual, meta, mtime, checked, pfid.
DbFile ReadFullRow(const sql::Statement& st) {
  DbFile f;
  f.FID = st.Text(0);
  f.Path = st.Text(1);
  f.LabelPath = st.Text(2);
  f.Type = st.Text(3);
  f.Virtual = st.Int64(4);
  f.StrMeta = st.Text(5);
  f.Mtime = st.NullableInt64(6);
  f.Checked = st.Int64(7) != 0;
  f.Pfid = st.Text(8);
  return f;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// ---- file names ----

std::string GetDbPath(std::string_view job_key) {
  return (fs::path(config::GetDataPath()) / (std::string(job_key) + ".db")).string();
}

std::string WorkingCopyPath(std::string_view job_key, std::string_view bid) {
  return (fs::path(config::GetDataPath()) / (std::string(job_key) + "." + std::string(bid) + ".db")).string();
}

// ---- opening and closing ----

util::Status LocalDb::prepare(bool read_write) {
  struct Item {
    sql::Statement* slot;
    std::string_view sql;
  };
  const Item items[] = {{&findStmt_, kFindSql},
                        {&findPFidStmt_, kFindPFidSql},
                        {&versionsStmt_, kVersionsSql},
                        {&versionInfoStmt_, kVersionInfoSql}};
  for (const Item& it : items) {
    auto st = db_.Prepare(it.sql);
    if (!st) return util::Fail(st.error());
    *it.slot = std::move(*st);
  }
  if (read_write) {
    auto st = db_.Prepare(kCheckSql);
    if (!st) return util::Fail(st.error());
    checkStmt_ = std::move(*st);
    prepareRowidMarks();
  }
  return {};
}

void LocalDb::prepareRowidMarks() {
  auto unique = db_.Prepare(kFidUniqueSql);
  if (!unique || !unique->Step().value_or(false) || unique->Int64(0) == 0) return;
  auto find = db_.Prepare(kFindRowidSql);
  auto check = db_.Prepare(kCheckRowidSql);
  if (!find || !check) return;  // a table without rowid keeps the plain statements
  findStmt_ = std::move(*find);
  checkRowidStmt_ = std::move(*check);
}

util::Result<LocalDbPtr> newReadOnlyDBFromFilePath(const std::string& path) {
  logging::Info("open ", path);
  auto fail = [](const util::Error& e) {
    logging::Error("Error while trying to open DB: ", e);
    return util::Fail(e);
  };
  auto db = sql::Database::Open(path, sql::OpenMode::ReadOnly);
  if (!db) return fail(db.error());
  if (auto st = db->Exec("pragma busy_timeout = 5000;"); !st) return fail(st.error());
  LocalDbPtr h(new LocalDb(path, std::move(*db)));
  if (auto st = h->prepare(false); !st) {
    h->Close();
    return fail(st.error());
  }
  return h;
}

util::Result<LocalDbPtr> newDBFromFilePath(const std::string& path) {
  logging::Info("open ", path);
  auto fail = [](const util::Error& e) {
    logging::Error("Error while trying to open DB: ", e);
    return util::Fail(e);
  };
  // One connection for the handle: marks, batches and the deletion listing go through it in order.
  auto db = sql::Database::Open(path, sql::OpenMode::ReadWrite);
  if (!db) return fail(db.error());
  if (auto st = db->Exec("pragma busy_timeout = 5000;"); !st) return fail(st.error());

  bool has_checked = false;
  {
    auto q = db->Prepare("SELECT COUNT(*) > 0 FROM pragma_table_info('f') WHERE name = 'checked'");
    util::Result<bool> row = q ? q->Step() : util::Result<bool>(util::Fail(q.error()));
    if (!row) {
      logging::Error("LocalDb: could not look for the column 'checked' - ", row.error());
    } else if (*row) {
      has_checked = q->Int64(0) != 0;
    }
  }
  if (!has_checked) {
    if (auto st = db->Exec("ALTER TABLE f ADD COLUMN checked INTEGER DEFAULT 0;"); st) {
      logging::Info("Column 'checked' added successfully");
    } else {
      logging::Error("LocalDb: could not add the column 'checked' - ", st.error());
    }
  }
  // A crash loses only the working copy, which the next run deletes: no journal file, no fsync.
  for (const char* pragma : {"pragma journal_mode = MEMORY;", "pragma synchronous = OFF;",
                             "pragma temp_store = MEMORY;", "pragma mmap_size = 30000000000;"}) {
    if (auto st = db->Exec(pragma); !st) return fail(st.error());
  }
  LocalDbPtr h(new LocalDb(path, std::move(*db)));
  if (auto st = h->prepare(true); !st) {
    h->Close();
    return fail(st.error());
  }
  return h;
}

util::Status copyDbFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return util::Fail(Errno("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return util::Fail(Errno("open", dst, e));
  }
  std::vector<char> buf(1 << 20);
  util::Status result;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = util::Fail(Errno("read", src, errno));
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0 && result) {
      ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = util::Fail(Errno("write", dst, errno));
        break;
      }
      p += w;
      n -= w;
    }
    if (!result) break;
  }
  ::close(in);
  if (::close(out) != 0 && result) result = util::Fail(Errno("close", dst, errno));
  return result;
}

util::Result<LocalDbPtr> NewRODB(std::string_view job_key) {
  return newReadOnlyDBFromFilePath(GetDbPath(job_key));
}

util::Result<LocalDbPtr> NewWorkingCopyDB(std::string_view job_key, std::string_view bid) {
  // The id comes from the server and becomes part of a file name: it must stay one name.
  if (bid.find('/') != std::string_view::npos || bid.find('\0') != std::string_view::npos) {
    util::Error e("invalid backup id \"" + std::string(bid) + "\"");
    logging::Error("NewWorkingCopyDB: ", e);
    return util::Fail(e);
  }
  std::string copy = WorkingCopyPath(job_key, bid);
  if (auto st = copyDbFile(GetDbPath(job_key), copy); !st) {
    logging::Error("NewWorkingCopyDB: could not copy local DB - ", st.error());
    return util::Fail(st.error());
  }
  auto h = newDBFromFilePath(copy);
  if (!h) {
    std::error_code ec;
    fs::remove(copy, ec);
    if (ec) logging::Error("NewWorkingCopyDB: could not remove copy after open failure - ", ec.message());
    return util::Fail(h.error());
  }
  (*h)->removeOnClose_ = true;
  return h;
}

util::Status RemoveStaleWorkingCopies(std::string_view job_key) {
  const std::string prefix = std::string(job_key) + ".";
  const std::string_view suffix = ".db";
  util::Status result;
  std::error_code ec;
  fs::path dir = config::GetDataPath();
  fs::directory_iterator it(dir, ec);
  if (ec) {
    util::Error e("read " + dir.string() + ": " + ec.message());
    logging::Error("RemoveStaleWorkingCopies: ", e);
    return util::Fail(e);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // job key + "." + anything + ".db", the two ends not overlapping ("j.db" is the catalog).
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    fs::remove(it->path(), dec);
    if (dec) {
      util::Error e("remove " + it->path().string() + ": " + dec.message());
      logging::Error("RemoveStaleWorkingCopies: ", e);
      if (result) result = util::Fail(e);
    } else {
      logging::Debug("RemoveStaleWorkingCopies: removed ", it->path().string());
    }
  }
  if (ec && result) result = util::Fail("read " + dir.string() + ": " + ec.message());
  return result;
}

LocalDb::~LocalDb() { Close(); }

void LocalDb::Close() {
  std::lock_guard lk(mu_);
  closeLocked();
}

void LocalDb::closeLocked() {
  if (closed_) return;
  closed_ = true;
  for (sql::Statement* s :
       {&findStmt_, &checkStmt_, &checkRowidStmt_, &findPFidStmt_, &versionsStmt_, &versionInfoStmt_,
        &byFidStmt_, &byPfidStmt_, &byPathStmt_, &deletedStmt_, &sumStmt_, &isDeletedStmt_, &relatedStmt_,
        &backupsStmt_, &backupStmt_, &statsStmt_, &infosStmt_}) {
    *s = sql::Statement();
  }
  if (auto st = db_.Close(); !st)
    logging::Error("LocalDb: could not close DB ", basePath_, " - ", st.error());
  if (removeOnClose_) {
    std::error_code ec;
    fs::remove(basePath_, ec);
    if (ec) logging::Error("LocalDb: could not remove working DB copy ", basePath_, " - ", ec.message());
  }
}

util::Result<sql::Statement*> LocalDb::cached(sql::Statement& slot, std::string_view text) {
  if (closed_) return util::Fail("LocalDb: database is closed");
  if (!slot.valid()) {
    auto st = db_.Prepare(text);
    if (!st) return util::Fail(st.error());
    slot = std::move(*st);
  }
  return &slot;
}

// ---- entries ----

util::Result<std::optional<DbFile>> LocalDb::GetFileByFid(std::string_view fid) {
  std::lock_guard lk(mu_);
  auto st = cached(byFidStmt_, kByFidSql);
  if (!st) return util::Fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (auto b = s.Bind(1, fid); !b) return util::Fail(b.error());
  auto row = s.Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::optional<DbFile>();
  return std::optional<DbFile>(ReadFullRow(s));
}

util::Result<std::optional<DbFile>> LocalDb::GetFileByPath(std::string_view path) {
  std::lock_guard lk(mu_);
  auto fail = [](const util::Error& e) {
    logging::Error("GetFileByPath: SQL error - ", e);
    return util::Fail(e);
  };
  if (closed_) return fail(util::Error("LocalDb: database is closed"));
  sql::ScopedReset reset(findStmt_);
  if (auto b = findStmt_.BindStatic(1, path); !b) return fail(b.error());
  auto row = findStmt_.Step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<DbFile>();
  DbFile f = ReadFullRow(findStmt_);
  if (checkRowidStmt_.valid()) {
    lastFoundFid_ = f.FID;
    lastFoundRowid_ = findStmt_.NullableInt64(9);
  }
  return std::optional<DbFile>(std::move(f));
}

util::Result<std::vector<DbFile>> LocalDb::GetFilesByPfid(std::string_view pfid) {
  std::lock_guard lk(mu_);
  auto fail = [](const util::Error& e) {
    logging::Error("GetFilesByPfid : error fetching files from local DB - ", e);
    return util::Fail(e);
  };
  auto st = cached(byPfidStmt_, kByPfidSql);
  if (!st) return fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (auto b = s.Bind(1, pfid); !b) return fail(b.error());
  std::vector<DbFile> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    DbFile f;
    f.FID = s.Text(0);
    f.Path = s.Text(1);
    f.LabelPath = s.Text(2);
    f.Virtual = s.Int64(3);
    f.Type = s.Text(4);
    f.Abstract = s.Int64(5);
    f.HasChildren = s.Int64(6) == 1;
    f.Pfid = std::string(pfid);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<DbFile> LocalDb::GetFilesByPath(std::string_view prefix) {
  std::lock_guard lk(mu_);
  auto fail = [](const util::Error& e) {
    logging::Error("GetFilesByPath : error fetching files from local DB - ", e);
    return std::vector<DbFile>{};
  };
  auto st = cached(byPathStmt_, kByPathSql);
  if (!st) return fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (auto b = s.Bind(1, EscapeLike(prefix) + "%"); !b) return fail(b.error());
  if (auto b = s.Bind(2, prefix); !b) return fail(b.error());
  std::vector<DbFile> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    DbFile f;
    f.FID = s.Text(0);
    f.Pfid = s.Text(1);
    f.Path = s.Text(2);
    f.LabelPath = s.Text(3);
    f.Virtual = s.Int64(4);
    f.Type = s.Text(5);
    out.push_back(std::move(f));
  }
  return out;
}

// ---- marks ----

util::Status LocalDb::BeginCheckBatch() {
  std::lock_guard lk(mu_);
  if (closed_) return util::Fail("LocalDb: database is closed");
  return db_.Exec("BEGIN");
}

util::Status LocalDb::CommitCheckBatch() {
  std::lock_guard lk(mu_);
  if (closed_) return util::Fail("LocalDb: database is closed");
  return db_.Exec("COMMIT");
}

util::Status LocalDb::checkLocked(std::string_view fid, bool* changed) {
  auto fail = [](const util::Error& e) {
    logging::Error("LDB CHECK error ", e);
    return util::Fail(e);
  };
  if (closed_) return fail(util::Error("LocalDb: database is closed"));
  if (!checkStmt_.valid()) return fail(util::Error("LocalDb: catalog opened read-only"));
  // The backup marks right after looking the same entry up: its rowid is at hand.
  bool by_rowid = checkRowidStmt_.valid() && lastFoundRowid_ && fid == lastFoundFid_;
  sql::Statement& s = by_rowid ? checkRowidStmt_ : checkStmt_;
  sql::ScopedReset reset(s);
  if (by_rowid) {
    if (auto b = s.Bind(1, *lastFoundRowid_); !b) return fail(b.error());
    if (auto b = s.BindStatic(2, fid); !b) return fail(b.error());
  } else if (auto b = s.BindStatic(1, fid); !b) {
    return fail(b.error());
  }
  if (auto r = s.Step(); !r) return fail(r.error());
  if (changed) *changed = s.Changes() > 0;
  return {};
}

util::Status LocalDb::CheckSelf(std::string_view fid) {
  std::lock_guard lk(mu_);
  return checkLocked(fid, nullptr);
}

// Moves currentFid_ to the parent of fid; false when fid has no row.
util::Result<bool> LocalDb::findPfidLocked(std::string_view fid) {
  sql::ScopedReset reset(findPFidStmt_);
  if (auto b = findPFidStmt_.Bind(1, fid); !b)
    return util::Fail(b.error());  // copied: fid may be currentFid_
  auto row = findPFidStmt_.Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return false;
  currentFid_ = findPFidStmt_.Text(0);
  return true;
}

util::Status LocalDb::CheckParentFids(std::string_view fid) {
  std::lock_guard lk(mu_);
  if (closed_) return util::Fail("LocalDb: database is closed");
  currentFid_ = std::string(fid);
  auto found = findPfidLocked(currentFid_);
  if (!found) return util::Fail(found.error());
  if (!*found) return {};
  // Each turn marks a row not marked before, so the walk ends even on a cycle of parents.
  while (currentFid_ != "-1") {
    bool changed = false;
    if (auto st = checkLocked(currentFid_, &changed); !st) return st;
    if (!changed) break;  // this ancestor, and so every one above it, is already marked
    std::string here = currentFid_;
    auto up = findPfidLocked(here);
    if (!up) return util::Fail(up.error());
    if (!*up) break;
  }
  return {};
}

util::Status LocalDb::GetDeleted(util::Chan<std::string>& ch) {
  struct Closer {
    util::Chan<std::string>& c;
    ~Closer() { c.close(); }
  } closer{ch};
  std::lock_guard lk(mu_);
  auto st = cached(deletedStmt_, kDeletedSql);
  if (!st) return util::Fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  for (;;) {
    auto row = s.Step();
    if (!row) return util::Fail(row.error());
    if (!*row) return {};
    if (!ch.send(s.Text(0))) return {};  // the receiver gave up
  }
}

util::Result<CatalogTotals> LocalDb::SumCatalog() {
  std::lock_guard lk(mu_);
  auto fail = [](const util::Error& e) {
    logging::Error("SumCatalog: ", e);
    return util::Fail(e);
  };
  auto st = cached(sumStmt_, kSumSql);
  if (!st) return fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  auto row = s.Step();
  if (!row) return fail(row.error());
  if (!*row) return fail(util::Error("no result row"));
  CatalogTotals t;
  t.Count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.Int64(0)));
  double bytes = s.Double(1);
  if (bytes >= 18446744073709551616.0) {
    t.Bytes = UINT64_MAX;
  } else if (bytes > 0) {
    t.Bytes = static_cast<std::uint64_t>(bytes);
  }
  return t;
}

// ---- versions, backups, statistics ----

bool LocalDb::IsDeleted(std::string_view fid, std::string_view bid) {
  std::lock_guard lk(mu_);
  auto unknown = [](const util::Error& e) {
    logging::Error("isDeleted(): unknown error - ", e);
    return true;
  };
  auto st = cached(isDeletedStmt_, kIsDeletedSql);
  if (!st) return unknown(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (auto b = s.Bind(1, fid); !b) return unknown(b.error());
  if (auto b = s.Bind(2, bid); !b) return unknown(b.error());
  auto row = s.Step();
  if (!row) return unknown(row.error());
  if (!*row) return true;
  auto type = s.NullableText(0);
  if (!type) return unknown(util::Error("version type is NULL"));
  return *type == "deleted";
}

std::optional<DbMeta> LocalDb::GetRelatedMeta(std::string_view fid, std::string_view bid) {
  std::lock_guard lk(mu_);
  auto unknown = [](const util::Error& e) {
    logging::Error("GetRelatedMeta(): unknown error - ", e);
    return std::nullopt;
  };
  auto st = cached(relatedStmt_, kRelatedSql);
  if (!st) return unknown(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (auto b = s.Bind(1, fid); !b) return unknown(b.error());
  if (auto b = s.Bind(2, bid); !b) return unknown(b.error());
  auto row = s.Step();
  if (!row) return unknown(row.error());
  if (!*row) return std::nullopt;
  auto meta = s.NullableText(0);
  if (!meta) return unknown(util::Error("version meta is NULL"));
  std::optional<util::Error> err;
  DbMeta m = ParseDbMeta(*meta, &err);
  if (err) return std::nullopt;
  return m;
}

util::Result<std::vector<VersionInfo>> LocalDb::GetVersionInfoByFid(std::string_view fid) {
  std::lock_guard lk(mu_);
  auto fail = [](const char* prefix, const util::Error& e) {
    logging::Error(prefix, e);
    return util::Fail(e);
  };
  constexpr const char* kQueryErr = "GetVersionsByFid: error fetching versions from local DB - ";
  if (closed_) return fail(kQueryErr, util::Error("LocalDb: database is closed"));
  sql::ScopedReset reset(versionInfoStmt_);
  if (auto b = versionInfoStmt_.Bind(1, fid); !b) return fail(kQueryErr, b.error());
  std::vector<VersionInfo> out;
  for (;;) {
    auto row = versionInfoStmt_.Step();
    if (!row) return fail(kQueryErr, row.error());
    if (!*row) break;
    const sql::Statement& s = versionInfoStmt_;
    MyTime date;
    if (auto sc = date.Scan(s, 3); !sc) return fail("LocalDb getVersionInfo:", sc.error());
    VersionInfo v;
    v.Fullpath = s.Text(0);
    v.Bid = s.Text(1);
    v.Size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, GetFileSize(s.TextView(2))));
    v.Date = FormatDisplayUTC(date.Time);
    v.Status = s.Text(4);
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

util::Result<DbBackup> ReadBackupRow(const sql::Statement& s) {
  MyTime date;
  if (auto sc = date.Scan(s, 1); !sc) return util::Fail(sc.error());
  DbBackup b;
  b.Bid = s.Text(0);
  b.Date = date.Time;
  b.FormatedDate = FormatDisplayLocal(date.Time);
  b.Status = s.Int64(2);
  return b;
}

}  // namespace

std::vector<DbBackup> LocalDb::GetBackups() {
  std::lock_guard lk(mu_);
  auto fail = [](const util::Error& e) {
    logging::Error("GetBackups: error fetching backups from local DB - ", e);
    return std::vector<DbBackup>{};
  };
  auto st = cached(backupsStmt_, kBackupsSql);
  if (!st) return fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  std::vector<DbBackup> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto b = ReadBackupRow(s);
    if (!b) return fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

std::optional<DbBackup> LocalDb::GetBackup(std::string_view bid) {
  std::lock_guard lk(mu_);
  auto none = [](const util::Error& e) {
    logging::Debug("GetBackup: ", e);
    return std::nullopt;
  };
  auto st = cached(backupStmt_, kBackupSql);
  if (!st) return none(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (auto b = s.Bind(1, bid); !b) return none(b.error());
  auto row = s.Step();
  if (!row) return none(row.error());
  if (!*row) return std::nullopt;
  auto b = ReadBackupRow(s);
  if (!b) return none(b.error());
  return *b;
}

std::vector<DbStat> LocalDb::GetStats() {
  std::lock_guard lk(mu_);
  auto fail = [](const util::Error& e) {
    logging::Error("GetStats: error fetching stats from local DB - ", e);
    return std::vector<DbStat>{};
  };
  auto st = cached(statsStmt_, kStatsSql);
  if (!st) return fail(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  std::vector<DbStat> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    DbStat d;
    MyTime start, end;
    util::Status sc = start.Scan(s, 1);
    if (sc) sc = end.Scan(s, 2);
    std::uint64_t* counts[] = {&d.ElapsedTime, &d.SourceFiles, &d.SourceFileSize, &d.SendTarFileSize};
    for (int i = 0; i < 4 && sc; ++i) {
      auto v = ReadU64(s, 3 + i);
      if (v) {
        *counts[i] = *v;
      } else {
        sc = util::Fail(v.error());
      }
    }
    if (!sc) {
      logging::Error("LocalDb GetStats:", sc.error());
      continue;
    }
    d.Uid = s.Text(0);
    d.StartDate = start.Time;
    d.EndDate = end.Time;
    humanizeDbStat(d);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> LocalDb::GetInfos() {
  std::lock_guard lk(mu_);
  auto none = [](const util::Error& e) {
    logging::Error("GetInfos: error fetching infos from local DB - ", e);
    return std::nullopt;
  };
  auto st = cached(infosStmt_, kInfosSql);
  if (!st) return none(st.error());
  sql::Statement& s = **st;
  sql::ScopedReset reset(s);
  if (s.ColumnCount() < 2) return none(util::Error("the info table needs a key and a value column"));
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return none(row.error());
    if (!*row) break;
    auto k = s.NullableText(0);
    auto v = s.NullableText(1);
    if (k && v) out[std::move(*k)] = std::move(*v);
  }
  return out;
}

}  // namespace catalog
