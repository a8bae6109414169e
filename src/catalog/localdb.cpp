/*
 * Opens a job's SQLite catalog, either read-only or as a private working copy for a run, and
 * answers queries about files, versions, backups and statistics. Public methods take mu_, check
 * that the handle is open and then use the statements cached on the one connection; helpers ending
 * in Locked expect the caller to hold the mutex. During a run GetFileByPath remembers the row it
 * found, the marking methods set its checked column, and GetDeleted then lists the entries left
 * unmarked. Closing the handle deletes a working copy. Result rows are read by column position, so
 * each statement and its reader must change together.
 */
#include "catalog/localdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "config/paths.h"
#include "platform/log.h"
#include "util/io.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

// The statements of the catalog's whole use of SQL.
constexpr std::string_view kFindSql =
    "SELECT fid, path, label_path, type, virtual, meta, mtime, checked, pfid FROM f WHERE path=? LIMIT 1";
constexpr std::string_view kByFidSql =
    "SELECT fid, path, label_path, type, virtual, meta, mtime, checked, pfid FROM f WHERE fid=$1 LIMIT 1;";
// The test for checked=0 makes the number of changed rows tell whether the mark is new, which
// CheckParentFids uses to stop its climb.
constexpr std::string_view kCheckSql = "UPDATE f SET checked=1 WHERE fid=? AND checked=0";
// The mark of the entry just found by path, reached by its rowid instead of a second index search
// (used only when fid is unique, so it marks the same rows as kCheckSql, and when no column of f
// takes the name rowid).
constexpr std::string_view kFindRowidSql =
    "SELECT fid, path, label_path, type, virtual, meta, mtime, checked, pfid, rowid FROM f WHERE path=? "
    "LIMIT 1";
// Testing the fid as well as the rowid means that a remembered rowid can mark no entry but the one
// asked for.
constexpr std::string_view kCheckRowidSql = "UPDATE f SET checked=1 WHERE rowid=?1 AND fid=?2 AND checked=0";
// Counts the indexes that prove fid unique: unique, not partial, and with fid under BINARY
// collation as the single key column. The filter key = 1 leaves out the extra columns that SQLite
// lists for an index, such as the rowid.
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
// FillChildRow reads these seven columns by position, and kByPfidAsOfSql starts with the same
// seven so that it can share that reader.
constexpr std::string_view kByPfidSql =
    "SELECT fid, path, label_path, virtual, type, abstract, has_child FROM f WHERE pfid = ? AND hidden = 0 "
    "ORDER BY path;";
// kByPfidSql plus kIsDeletedSql's type and kRelatedSql's meta for each child.
constexpr std::string_view kByPfidAsOfSql =
    "SELECT f.fid, f.path, f.label_path, f.virtual, f.type, f.abstract, f.has_child, v.type, v.meta "
    "FROM f LEFT JOIN v ON v.rowid = "
    "(SELECT w.rowid FROM v AS w WHERE w.fid = f.fid AND w.bid <= ?2 ORDER BY w.bid DESC LIMIT 1) "
    "WHERE f.pfid = ?1 AND f.hidden = 0 ORDER BY f.path;";
// LIKE alone would take "%" and "_" of the prefix as wildcards and fold ASCII case; the escaped
// pattern plus the exact comparison of the leading characters keep it a true prefix match.
constexpr std::string_view kByPathSql =
    "SELECT fid, pfid, path, label_path, virtual, type FROM f WHERE path LIKE ?1 ESCAPE '\\' AND "
    "substr(path, 1, length(?2)) = ?2 ORDER BY path;";
// After a scan, a row still at checked=0 was not met on disk. Virtual and abstract rows are left
// out, so they are never reported as deleted.
constexpr std::string_view kDeletedSql = "SELECT fid FROM f WHERE virtual = 0 AND abstract = 0 AND checked=0";
// json_valid keeps one malformed meta from failing the whole sum.
constexpr std::string_view kSumSql =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN json_valid(meta) THEN json_extract(meta, '$.st_size') END), 0) "
    "FROM f WHERE virtual = 0";
// Takes the newest version whose bid is not above the given one, which is the entry's state as of
// that backup.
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
// The column names are left open; GetInfos reads the first two columns as key and value.
constexpr std::string_view kInfosSql = "SELECT * from info";

// The error number is a parameter so that a caller can save errno before a clean-up call changes
// it, as copyDbFile does when the target cannot be opened.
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
      // The limit is 2 to the power of 64, the first value that no longer fits; converting it
      // would be undefined behaviour. So 3.0 gives 3, while 3.5 and -1.0 fail.
      if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) return static_cast<std::uint64_t>(d);
      return util::Fail("converting " + std::to_string(d) + " to an unsigned count");
    }
    case sql::ColumnType::Text: {
      std::string_view t = st.TextView(col);
      std::uint64_t v = 0;
      // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop
      // cannot overflow. Longer text is refused even where its value would fit, and so are signs,
      // spaces and empty text.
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
  // Used for both lookup statements; the rowid that kFindRowidSql adds as column 9 is read by
  // GetFileByPath itself.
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

// Puts a backslash before each wildcard and before the backslash itself, matching the ESCAPE
// clause of kByPathSql: "a_5%" becomes "a\_5\%". The caller adds the one "%" that is meant as a
// wildcard.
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

// Accepts 1 to 64 hexadecimal digits in either case. A dot cannot pass, which is what lets
// RemoveStaleWorkingCopies tell a backup id from part of another job's key.
bool IsBackupIdName(std::string_view bid) {
  if (bid.empty() || bid.size() > 64) return false;
  return std::all_of(bid.begin(), bid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Job "j" and backup "1a" give "j.1a.db". RemoveStaleWorkingCopies takes names of this form apart
// again, so the pattern must stay the same in both.
std::string WorkingCopyPath(std::string_view job_key, std::string_view bid) {
  return (fs::path(config::GetDataPath()) / (std::string(job_key) + "." + std::string(bid) + ".db")).string();
}

// ---- opening and closing ----

util::Status LocalDb::prepare(bool read_write) {
  // Preparing the main statements here makes a catalog that lacks a table or column fail at
  // opening and not in the middle of a run.
  std::vector<std::string_view> texts = {kFindSql, kFindPFidSql, kVersionsSql, kVersionInfoSql};
  if (read_write) texts.push_back(kCheckSql);
  for (std::string_view text : texts) {
    if (auto st = db_.Cached(text); !st) return util::Fail(st.error());
  }
  readWrite_ = read_write;
  findSql_ = kFindSql;
  if (read_write) prepareRowidMarks();
  return {};
}

// Switches to marking by rowid where the schema allows it. This is only a faster route, so a
// failed check or statement leaves the plain ones in use and is not an error.
void LocalDb::prepareRowidMarks() {
  auto unique = db_.QueryOne<bool>(kFidUniqueSql, [](const sql::Statement& s) { return s.Int64(0) != 0; });
  if (!unique || !unique->value_or(false)) return;
  // A table without rowid keeps the plain statements.
  if (!db_.Cached(kFindRowidSql) || !db_.Cached(kCheckRowidSql)) return;
  // Both members change together and only after both statements are ready: rowidMarks_ tells
  // GetFileByPath that the result has a column 9 to read.
  findSql_ = kFindRowidSql;
  rowidMarks_ = true;
}

util::Result<LocalDbPtr> newReadOnlyDBFromFilePath(const std::string& path) {
  logging::Info("open ", path);
  auto fail = [](const util::Error& e) {
    logging::Error("Error while trying to open DB: ", e);
    return util::Fail(e);
  };
  auto db = sql::Database::Open(path, sql::OpenMode::ReadOnly);
  if (!db) return fail(db.error());
  // A statement that meets another connection's lock waits up to 5000 milliseconds before it fails
  // as busy.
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
    // The statement lives only in this block, so it is gone before the table is altered on the
    // same connection.
    auto q = db->Prepare("SELECT COUNT(*) > 0 FROM pragma_table_info('f') WHERE name = 'checked'");
    util::Result<bool> row = q ? q->Step() : util::Result<bool>(util::Fail(q.error()));
    if (!row) {
      logging::Error("LocalDb: could not look for the column 'checked' - ", row.error());
    } else if (*row) {
      has_checked = q->Int64(0) != 0;
    }
  }
  if (!has_checked) {
    // Existing rows read as 0, that is unmarked. A failure is only logged here, including the one
    // for a column that already exists after a failed look-up; if the column is really missing,
    // prepare fails on kFindSql, which names it.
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
  // The copy holds every file's digest: only its owner may read it, whatever the umask, and a
  // file left there by an older version loses its wider mode too.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved before the source is closed, since close may overwrite errno.
    int e = errno;
    ::close(in);
    return util::Fail(Errno("open", dst, e));
  }
  util::Status result;
  if (::fchmod(out, 0600) != 0) result = util::Fail(Errno("chmod", dst, errno));
  std::vector<char> buf(1 << 20);
  // The loop also ends on an earlier failure, so nothing is copied into a file whose mode could
  // not be restricted.
  while (result) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // A signal arriving before any data was read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = util::Fail(Errno("read", src, errno));
      break;
    }
    if (n == 0) break;
    if (auto st = util::WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !st)
      result = util::Wrapf(dst, st.error());
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts, unless an earlier
  // error is already being returned.
  if (::close(out) != 0 && result) result = util::Fail(Errno("close", dst, errno));
  return result;
}

util::Result<LocalDbPtr> NewRODB(std::string_view job_key) {
  return newReadOnlyDBFromFilePath(GetDbPath(job_key));
}

util::Result<LocalDbPtr> NewWorkingCopyDB(std::string_view job_key, std::string_view bid) {
  // The id comes from the server and becomes part of a file name: it must have the form that
  // RemoveStaleWorkingCopies recognises, which also keeps it one name inside the folder.
  if (!IsBackupIdName(bid)) {
    util::Error e("invalid backup id \"" + std::string(bid) + "\"");
    logging::Error("NewWorkingCopyDB: ", e);
    return util::Fail(e);
  }
  std::string copy = WorkingCopyPath(job_key, bid);
  // The job's own catalog is only read here; all marks of the run go into the copy.
  if (auto st = copyDbFile(GetDbPath(job_key), copy); !st) {
    logging::Error("NewWorkingCopyDB: could not copy local DB - ", st.error());
    return util::Fail(st.error());
  }
  auto h = newDBFromFilePath(copy);
  if (!h) {
    // The caller gets the error of the open. A failed removal has its own error code and is only
    // logged, so it cannot hide the cause.
    std::error_code ec;
    fs::remove(copy, ec);
    if (ec) logging::Error("NewWorkingCopyDB: could not remove copy after open failure - ", ec.message());
    return util::Fail(h.error());
  }
  (*h)->removeOnClose_ = true;
  return h;
}

// Deletes the copies that earlier runs of this job left in the data folder. It goes by file name
// alone and does not look for copies still in use, so it has to run before the current run makes
// its own.
util::Status RemoveStaleWorkingCopies(std::string_view job_key, const std::vector<std::string>& other_jobs) {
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
  // When increment fails, the iterator becomes the end iterator and the loop stops; ec keeps the
  // reason for the check after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // job key + "." + backup id + ".db": any other middle part may name another job's file
    // (the catalog "j.x.db" of the job "j.x", or its copies "j.x.<bid>.db").
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    std::string_view bid =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // For job "j", the name "j.1a.db" leaves "1a" and goes on, while "j.x.1a.db" leaves "x.1a",
    // whose dot fails the test, and is kept.
    if (!IsBackupIdName(bid)) continue;
    // The catalog of a job whose key itself ends in a backup-id-like part ("j.1").
    const std::string other = name.substr(0, name.size() - suffix.size());
    if (std::find(other_jobs.begin(), other_jobs.end(), other) != other_jobs.end()) continue;
    // Separate from ec, so that trouble with one entry is not taken for a failed listing at the
    // end.
    std::error_code dec;
    // remove would also delete an empty directory, so directories are passed over.
    if (it->is_directory(dec)) continue;
    fs::remove(it->path(), dec);
    if (dec) {
      util::Error e("remove " + it->path().string() + ": " + dec.message());
      logging::Error("RemoveStaleWorkingCopies: ", e);
      // The first failure is the one returned, and the remaining files are still tried.
      if (result) result = util::Fail(e);
    } else {
      logging::Debug("RemoveStaleWorkingCopies: removed ", it->path().string());
    }
  }
  if (ec && result) result = util::Fail("read " + dir.string() + ": " + ec.message());
  return result;
}

LocalDb::~LocalDb() { Close(); }

// The destructor calls this too, so a handle may be closed early by hand and the second call does
// nothing.
void LocalDb::Close() {
  std::lock_guard lk(mu_);
  closeLocked();
}

void LocalDb::closeLocked() {
  if (closed_) return;
  // Set before the close is tried, so a failed close is not repeated and later calls get the
  // closed error from openLocked.
  closed_ = true;
  // The connection is closed before the file is removed, and the removal is tried even when
  // closing failed.
  if (auto st = db_.Close(); !st)
    logging::Error("LocalDb: could not close DB ", basePath_, " - ", st.error());
  if (removeOnClose_) {
    std::error_code ec;
    fs::remove(basePath_, ec);
    if (ec) logging::Error("LocalDb: could not remove working DB copy ", basePath_, " - ", ec.message());
  }
}

util::Status LocalDb::openLocked() const {
  if (closed_) return util::Fail("LocalDb: database is closed");
  return {};
}

// ---- entries ----

namespace {

// Logs a failed query under the operation's prefix and passes the error on.
template <typename T>
util::Result<T> Logged(const char* prefix, util::Result<T> r) {
  // Failures are logged here in one place, which lets the callers return the result in the same
  // expression.
  if (!r) logging::Error(prefix, r.error());
  return r;
}

// The child columns of kByPfidSql (and the first ones of kByPfidAsOfSql) into f, reusing its
// strings' storage when f is refilled row after row.
void FillChildRow(const sql::Statement& s, DbFile& f) {
  // The view belongs to the statement's current row, so the text is copied; assign keeps the
  // capacity the string already has.
  auto text = [&](std::string& out, int col) {
    const std::string_view v = s.TextView(col);
    out.assign(v.data(), v.size());
  };
  text(f.FID, 0);
  text(f.Path, 1);
  text(f.LabelPath, 2);
  f.Virtual = s.Int64(3);
  text(f.Type, 4);
  f.Abstract = s.Int64(5);
  f.HasChildren = s.Int64(6) == 1;
}

// The query does not select pfid, because it is the same for all children; it is filled in from
// the argument.
DbFile ReadChildRow(const sql::Statement& s, std::string_view pfid) {
  DbFile f;
  FillChildRow(s, f);
  f.Pfid = std::string(pfid);
  return f;
}

// The order here is that of kByPathSql, with pfid second, and differs from the order in
// ReadFullRow.
DbFile ReadPrefixRow(const sql::Statement& s) {
  DbFile f;
  f.FID = s.Text(0);
  f.Pfid = s.Text(1);
  f.Path = s.Text(2);
  f.LabelPath = s.Text(3);
  f.Virtual = s.Int64(4);
  f.Type = s.Text(5);
  return f;
}

util::Result<DbBackup> ReadBackupRow(const sql::Statement& s) {
  MyTime date;
  // A date that cannot be read makes the reader return an error, whereas ReadStatRow drops just
  // the row.
  if (auto sc = date.Scan(s, 1); !sc) return util::Fail(sc.error());
  DbBackup b;
  b.Bid = s.Text(0);
  b.Date = date.Time;
  b.FormatedDate = FormatDisplayLocal(date.Time);
  b.Status = s.Int64(2);
  return b;
}

// A row that cannot be read is logged and skipped.
std::optional<DbStat> ReadStatRow(const sql::Statement& s) {
  DbStat d;
  MyTime start, end;
  util::Status sc = start.Scan(s, 1);
  if (sc) sc = end.Scan(s, 2);
  // The order follows columns 3 to 6 of kStatsSql, so the loop can store column 3 + i through
  // pointer i. It stops at the first value that does not convert.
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
    return std::nullopt;
  }
  d.Uid = s.Text(0);
  d.StartDate = start.Time;
  d.EndDate = end.Time;
  humanizeDbStat(d);
  return d;
}

}  // namespace

// An error means that the query failed; an empty optional means that no row has this fid.
util::Result<std::optional<DbFile>> LocalDb::GetFileByFid(std::string_view fid) {
  std::lock_guard lk(mu_);
  if (auto st = openLocked(); !st) return util::Fail(st.error());
  return db_.QueryOne<DbFile>(kByFidSql, ReadFullRow, fid);
}

util::Result<std::optional<DbFile>> LocalDb::GetFileByPath(std::string_view path) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetFileByPath: SQL error - ";
  if (auto st = openLocked(); !st) return Logged<std::optional<DbFile>>(kPrefix, util::Fail(st.error()));
  auto found = db_.QueryOne<DbFile>(
      findSql_,
      [&](const sql::Statement& s) {
        DbFile f = ReadFullRow(s);
        // Remembers the row for the mark that usually follows. When a later lookup finds nothing,
        // the old pair stays, which does no harm because checkLocked compares the fid before using
        // the rowid.
        if (rowidMarks_) {
          lastFoundFid_ = f.FID;
          lastFoundRowid_ = s.NullableInt64(9);
        }
        return f;
      },
      sql::Static{path});
  return Logged(kPrefix, std::move(found));
}

util::Result<std::vector<DbFile>> LocalDb::GetFilesByPfid(std::string_view pfid) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetFilesByPfid : error fetching files from local DB - ";
  if (auto st = openLocked(); !st) return Logged<std::vector<DbFile>>(kPrefix, util::Fail(st.error()));
  return Logged(kPrefix,
                db_.Query<DbFile>(
                    kByPfidSql, [&](const sql::Statement& s) { return ReadChildRow(s, pfid); }, pfid));
}

// Calls fn once per visible child while mu_ is held. The same row object is refilled each time, so
// fn must copy what it wants to keep beyond the call.
util::Status LocalDb::ForEachFileByPfidAsOf(std::string_view pfid, std::string_view bid,
                                            const std::function<void(const ChildAsOf&)>& fn) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetFilesByPfidAsOf : error fetching files from local DB - ";
  if (auto st = openLocked(); !st) return Logged<void>(kPrefix, st);
  ChildAsOf row;
  row.File.Pfid = std::string(pfid);
  // The outer join gives NULL in both version columns for a child without a version up to bid, and
  // the caller sees these as empty optionals. A string already present is reused.
  auto nullable = [](std::optional<std::string>& out, const sql::Statement& s, int col) {
    if (s.IsNull(col)) {
      out.reset();
    } else {
      const std::string_view v = s.TextView(col);
      out ? out->assign(v.data(), v.size()) : out.emplace(v);
    }
  };
  return Logged<void>(kPrefix, db_.ForEach(
                                   kByPfidAsOfSql,
                                   [&](const sql::Statement& s) {
                                     FillChildRow(s, row.File);
                                     nullable(row.VersionType, s, 7);
                                     nullable(row.VersionMeta, s, 8);
                                     fn(row);
                                     return true;
                                   },
                                   pfid, bid));
}

util::Result<std::vector<DbFile>> LocalDb::GetFilesByPath(std::string_view prefix) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetFilesByPath : error fetching files from local DB - ";
  if (auto st = openLocked(); !st) return Logged<std::vector<DbFile>>(kPrefix, util::Fail(st.error()));
  // The prefix goes in twice: escaped with a trailing "%" for LIKE, and unchanged for the exact
  // comparison.
  return Logged(kPrefix, db_.Query<DbFile>(kByPathSql, ReadPrefixRow, EscapeLike(prefix) + "%", prefix));
}

// ---- marks ----

util::Status LocalDb::BeginCheckBatch() {
  std::lock_guard lk(mu_);
  if (auto st = openLocked(); !st) return st;
  return db_.Exec("BEGIN");
}

util::Status LocalDb::CommitCheckBatch() {
  std::lock_guard lk(mu_);
  if (auto st = openLocked(); !st) return st;
  return db_.Exec("COMMIT");
}

// Needs mu_ held. If changed is given, it tells whether the row was unmarked until now; no changed
// row is not an error, as the entry may be marked already or be unknown.
util::Status LocalDb::checkLocked(std::string_view fid, bool* changed) {
  auto fail = [](const util::Error& e) {
    logging::Error("LDB CHECK error ", e);
    return util::Fail(e);
  };
  if (auto st = openLocked(); !st) return fail(st.error());
  // The mark statement was prepared only for a writable handle, so a read-only one is refused
  // before any SQL runs.
  if (!readWrite_) return fail(util::Error("LocalDb: catalog opened read-only"));
  // The backup marks right after looking the same entry up: its rowid is at hand.
  bool by_rowid = rowidMarks_ && lastFoundRowid_ && fid == lastFoundFid_;
  auto n = by_rowid ? db_.Run(kCheckRowidSql, *lastFoundRowid_, sql::Static{fid})
                    : db_.Run(kCheckSql, sql::Static{fid});
  if (!n) return fail(n.error());
  if (changed) *changed = *n > 0;
  return {};
}

util::Status LocalDb::CheckSelf(std::string_view fid) {
  std::lock_guard lk(mu_);
  return checkLocked(fid, nullptr);
}

// Moves currentFid_ to the parent of fid; false when fid has no row.
util::Result<bool> LocalDb::findPfidLocked(std::string_view fid) {
  // Bound by copy: fid may be currentFid_, which the row replaces.
  auto parent = db_.QueryOne<std::string>(
      kFindPFidSql, [](const sql::Statement& s) { return s.Text(0); }, fid);
  if (!parent) return util::Fail(parent.error());
  if (!*parent) return false;
  currentFid_ = std::move(**parent);
  return true;
}

// Marks the folders above fid but not fid itself, which is left to CheckSelf. If 7 lies in 3 and
// the parent of 3 is "-1", only 3 is marked and the climb ends.
util::Status LocalDb::CheckParentFids(std::string_view fid) {
  std::lock_guard lk(mu_);
  if (auto st = openLocked(); !st) return st;
  currentFid_ = std::string(fid);
  auto found = findPfidLocked(currentFid_);
  if (!found) return util::Fail(found.error());
  // An entry that is not in the catalog has no known parents, so there is nothing to mark.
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

// Sends the fids while the query is running, with mu_ held throughout. Other calls on this handle
// therefore wait until the receiver has taken everything or given up.
util::Status LocalDb::GetDeleted(util::Chan<std::string>& ch) {
  // Closes the channel on every way out, including an error before the first row, so the
  // receiver's loop always ends. Being declared before the lock, it is destroyed after it, when
  // mu_ is already free.
  struct Closer {
    util::Chan<std::string>& c;
    ~Closer() { c.close(); }
  } closer{ch};
  std::lock_guard lk(mu_);
  if (auto st = openLocked(); !st) return st;
  // A false send means the receiver gave up.
  return db_.ForEach(kDeletedSql, [&](const sql::Statement& s) { return ch.send(s.Text(0)); });
}

util::Result<CatalogTotals> LocalDb::SumCatalog() {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "SumCatalog: ";
  if (auto st = openLocked(); !st) return Logged<CatalogTotals>(kPrefix, util::Fail(st.error()));
  auto row = db_.QueryOne<CatalogTotals>(kSumSql, [](const sql::Statement& s) {
    CatalogTotals t;
    t.Count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.Int64(0)));
    // Read as a floating-point number because a size in the JSON may be one. Totals from 2 to the
    // power of 64 upwards are capped and negative ones become 0, since neither can be converted to
    // the unsigned field.
    double bytes = s.Double(1);
    if (bytes >= 18446744073709551616.0) {
      t.Bytes = UINT64_MAX;
    } else if (bytes > 0) {
      t.Bytes = static_cast<std::uint64_t>(bytes);
    }
    return t;
  });
  if (!row) return Logged<CatalogTotals>(kPrefix, util::Fail(row.error()));
  if (!*row) return Logged<CatalogTotals>(kPrefix, util::Fail("no result row"));
  return **row;
}

// ---- versions, backups, statistics ----

util::Result<bool> LocalDb::IsDeleted(std::string_view fid, std::string_view bid) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "isDeleted(): unknown error - ";
  if (auto st = openLocked(); !st) return Logged<bool>(kPrefix, util::Fail(st.error()));
  // The result has three layers: the query may fail, there may be no row, and the type in the row
  // may be NULL. They are checked in that order before the text is compared.
  auto type = db_.QueryOne<std::optional<std::string>>(
      kIsDeletedSql, [](const sql::Statement& s) { return s.NullableText(0); }, fid, bid);
  if (!type) return Logged<bool>(kPrefix, util::Fail(type.error()));
  if (!*type) return true;  // no version at or before bid
  if (!**type) return Logged<bool>(kPrefix, util::Fail("version type is NULL"));
  return ***type == "deleted";
}

util::Result<std::optional<protocol::EntryMeta>> LocalDb::GetRelatedMeta(std::string_view fid,
                                                                         std::string_view bid) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetRelatedMeta(): unknown error - ";
  using Out = std::optional<protocol::EntryMeta>;
  if (auto st = openLocked(); !st) return Logged<Out>(kPrefix, util::Fail(st.error()));
  auto meta = db_.QueryOne<std::optional<std::string>>(
      kRelatedSql, [](const sql::Statement& s) { return s.NullableText(0); }, fid, bid);
  if (!meta) return Logged<Out>(kPrefix, util::Fail(meta.error()));
  // No version up to bid gives an empty result, whereas a version row whose meta is NULL is
  // reported as an error.
  if (!*meta) return Out();
  if (!**meta) return Logged<Out>(kPrefix, util::Fail("version meta is NULL"));
  std::optional<util::Error> err;
  protocol::EntryMeta m = protocol::DecodeEntryMeta(***meta, &err);
  if (err) return Out();  // metadata that does not parse gives none
  return Out(std::move(m));
}

util::Result<std::vector<VersionInfo>> LocalDb::GetVersionInfoByFid(std::string_view fid) {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetVersionsByFid: error fetching versions from local DB - ";
  if (auto st = openLocked(); !st) return Logged<std::vector<VersionInfo>>(kPrefix, util::Fail(st.error()));
  // Tells a date that cannot be read from a failed query, so that the error is logged under the
  // matching prefix.
  bool scan_failed = false;
  auto out = db_.Query<VersionInfo>(
      kVersionInfoSql,
      [&](const sql::Statement& s) -> util::Result<VersionInfo> {
        MyTime date;
        if (auto sc = date.Scan(s, 3); !sc) {
          scan_failed = true;
          return util::Fail(sc.error());
        }
        VersionInfo v;
        v.Fullpath = s.Text(0);
        v.Bid = s.Text(1);
        // A negative size becomes 0 before the cast, as it would otherwise turn into a huge
        // unsigned number.
        v.Size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, GetFileSize(s.TextView(2))));
        v.Date = FormatDisplayUTC(date.Time);
        v.Status = s.Text(4);
        return v;
      },
      fid);
  return Logged(scan_failed ? "LocalDb getVersionInfo:" : kPrefix, std::move(out));
}

util::Result<std::vector<DbBackup>> LocalDb::GetBackups() {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetBackups: error fetching backups from local DB - ";
  if (auto st = openLocked(); !st) return Logged<std::vector<DbBackup>>(kPrefix, util::Fail(st.error()));
  return Logged(kPrefix, db_.Query<DbBackup>(kBackupsSql, ReadBackupRow));
}

// Unlike GetBackups, this logs a failure only at debug level; an unknown bid gives an empty
// optional and no log entry.
util::Result<std::optional<DbBackup>> LocalDb::GetBackup(std::string_view bid) {
  std::lock_guard lk(mu_);
  if (auto st = openLocked(); !st) return util::Fail(st.error());
  auto b = db_.QueryOne<DbBackup>(kBackupSql, ReadBackupRow, bid);
  if (!b) logging::Debug("GetBackup: ", b.error());
  return b;
}

// Rows that ReadStatRow cannot read are left out, so the list may be shorter than the table.
util::Result<std::vector<DbStat>> LocalDb::GetStats() {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetStats: error fetching stats from local DB - ";
  if (auto st = openLocked(); !st) return Logged<std::vector<DbStat>>(kPrefix, util::Fail(st.error()));
  return Logged(kPrefix, db_.Query<DbStat>(kStatsSql, ReadStatRow));
}

util::Result<std::map<std::string, std::string>> LocalDb::GetInfos() {
  std::lock_guard lk(mu_);
  constexpr const char* kPrefix = "GetInfos: error fetching infos from local DB - ";
  using Out = std::map<std::string, std::string>;
  if (auto st = openLocked(); !st) return Logged<Out>(kPrefix, util::Fail(st.error()));
  auto stmt = db_.Cached(kInfosSql);
  if (!stmt) return Logged<Out>(kPrefix, util::Fail(stmt.error()));
  // Checked before any row is read, because the lambda below relies on columns 0 and 1 being
  // there.
  if ((*stmt)->ColumnCount() < 2) {
    return Logged<Out>(kPrefix, util::Fail("the info table needs a key and a value column"));
  }
  Out out;
  auto st = db_.ForEach(kInfosSql, [&](const sql::Statement& s) {
    auto k = s.NullableText(0);
    auto v = s.NullableText(1);
    // A row with a NULL key or value is skipped. If a key occurs twice, the row read last wins.
    if (k && v) out[std::move(*k)] = std::move(*v);
    return true;
  });
  if (!st) return Logged<Out>(kPrefix, util::Fail(st.error()));
  return out;
}

}  // namespace catalog
