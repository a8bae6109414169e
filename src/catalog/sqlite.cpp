/*
 * Wraps the SQLite C calls so that a connection, its prepared statements and an open transaction
 * are released by destructors, and SQLite result codes become util::Status or util::Result.
 * Opening turns a path into a URI and yields a connection; SQL text is then compiled once and kept
 * in the connection's cache, and a statement goes through bind, step, column reads and reset.
 * Statements hold the raw connection pointer for error texts and change counts, so they must be
 * finalised before the connection closes.
 */
#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <utility>

namespace catalog::sql {

std::string FileUri(std::string_view path, OpenMode mode) {
  // An absolute path goes behind an empty authority ("file:///abs") so that a path starting with
  // "//" is not read as a host name.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  switch (mode) {
    case OpenMode::ReadOnly:
      return uri + "?mode=ro";
    case OpenMode::ReadWrite:
      return uri + "?mode=rw";
    case OpenMode::ReadWriteCreate:
      return uri + "?mode=rwc";
  }
  return uri;
}

// ---- Statement ----

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

// The source is left with two null pointers, so its destructor finalises nothing and its Bind and
// Step fail with "statement not prepared".
Statement::Statement(Statement&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

// SQLite keeps only the message of the connection's latest call, so this must run right after the
// failing one.
util::Error Statement::LastError() const {
  return util::Error(db_ ? sqlite3_errmsg(db_) : "statement not prepared");
}

util::Status Statement::Bind(int idx, std::string_view text) {
  if (!st_) return util::Fail(LastError());
  // SQLite takes the length as an int and reads a negative one as "up to the first NUL", so a
  // larger size must not reach the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return util::Fail("text parameter too long");
  if (sqlite3_bind_text(st_, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return util::Fail(LastError());
  }
  return {};
}

util::Status Statement::BindStatic(int idx, std::string_view text) {
  if (!st_) return util::Fail(LastError());
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return util::Fail("text parameter too long");
  if (sqlite3_bind_text(st_, idx, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK) {
    return util::Fail(LastError());
  }
  return {};
}

util::Status Statement::Bind(int idx, std::int64_t v) {
  if (!st_) return util::Fail(LastError());
  if (sqlite3_bind_int64(st_, idx, v) != SQLITE_OK) return util::Fail(LastError());
  return {};
}

util::Status Statement::BindNull(int idx) {
  if (!st_) return util::Fail(LastError());
  if (sqlite3_bind_null(st_, idx) != SQLITE_OK) return util::Fail(LastError());
  return {};
}

util::Result<bool> Statement::Step() {
  if (!st_) return util::Fail(LastError());
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return util::Fail(LastError());
}

void Statement::Reset() {
  if (!st_) return;
  // The result is ignored because sqlite3_reset only repeats the error of the last step. Resetting
  // keeps the bindings, so they are cleared separately, which also drops pointers left by
  // BindStatic.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Statement::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }

int Statement::ColumnCount() const { return st_ ? sqlite3_column_count(st_) : 0; }

ColumnType Statement::Type(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::string_view Statement::TextView(int col) const {
  // The text pointer first, then its length: that is the order SQLite documents as safe.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // SQL NULL gives a null pointer and becomes an empty view. For other values the byte count is
  // used, so text with embedded NULs keeps its full length.
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

std::optional<std::string> Statement::NullableText(int col) const {
  // The type is asked before the text is read, since a conversion by the read can make the
  // reported type meaningless.
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(st_, col); }

std::optional<std::int64_t> Statement::NullableInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

double Statement::Double(int col) const { return sqlite3_column_double(st_, col); }

// ---- Database ----

Database::~Database() { (void)Close(); }

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

util::Result<Database> Database::Open(std::string_view path, OpenMode mode) {
  // Must precede SQLite's initialisation; later calls are refused by SQLite and change nothing.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // SQLITE_OPEN_URI makes SQLite parse the "file:" name. The access flags below must match the
  // URI's mode, because SQLite refuses a mode that allows more than the flags.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  sqlite3* db = nullptr;
  std::string uri = FileUri(path, mode);
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    util::Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open usually still returns a handle, which carries the message and must be closed;
    // closing a null one does nothing.
    sqlite3_close(db);
    return util::Fail(e);
  }
  return Database(db);
}

util::Status Database::Exec(const std::string& sql) {
  if (!db_) return util::Fail("database is closed");
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    util::Error e(err ? err : sqlite3_errmsg(db_));
    sqlite3_free(err);
    return util::Fail(e);
  }
  return {};
}

util::Result<Statement> Database::Prepare(std::string_view sql) {
  if (!db_) return util::Fail("database is closed");
  sqlite3_stmt* st = nullptr;
  // Persistent: these statements are kept for the life of the handle.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              nullptr);
  if (rc != SQLITE_OK) {
    util::Error e(sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return util::Fail(e);
  }
  // Text holding only blanks or comments compiles without error to a null statement.
  if (!st) return util::Fail("empty statement");
  return Statement(st, db_);
}

// Map nodes do not move, so the returned pointer survives later insertions. Equal text shares one
// statement, so a row callback must not run the query it is being called from. A failed Prepare
// caches nothing.
util::Result<Statement*> Database::Cached(std::string_view sql) {
  if (!db_) return util::Fail("database is closed");
  if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
  auto st = Prepare(sql);
  if (!st) return util::Fail(st.error());
  return &cache_.emplace(std::string(sql), std::move(*st)).first->second;
}

util::Status Database::Close() {
  // Cached statements go first, as sqlite3_close refuses a connection that still has unfinalised
  // ones.
  cache_.clear();
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    util::Error e(sqlite3_errmsg(db_));
    // Still-open statements keep the connection; close_v2 frees it once they are gone.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return util::Fail(e);
  }
  db_ = nullptr;
  return {};
}

// ---- Transaction ----

util::Result<Transaction> Transaction::Begin(Database& db) {
  // A plain BEGIN takes no lock yet; a lock conflict shows up at a later statement or at COMMIT.
  if (auto st = db.Exec("BEGIN"); !st) return util::Fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // The result is dropped because SQLite may already have rolled back by itself after some errors,
  // and ROLLBACK then fails.
  if (db_) (void)db_->Exec("ROLLBACK");
}

util::Status Transaction::Commit() {
  if (!db_) return util::Fail("transaction already ended");
  auto st = db_->Exec("COMMIT");
  // After a failed COMMIT the pointer stays, so the caller can try again or let the destructor
  // roll back.
  if (st) db_ = nullptr;
  return st;
}

}  // namespace catalog::sql
