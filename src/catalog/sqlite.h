// A thin RAII layer over libsqlite3: one connection, prepared statements with typed column reads,
// and a transaction guard. Errors come back as util::Error carrying SQLite's own message.
//
// Neither class locks: a Database and its statements are used by one thread at a time (LocalDb
// serialises its callers), so connections are opened without SQLite's own mutex.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace catalog::sql {

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

enum class ColumnType { Integer, Float, Text, Blob, Null };

// "file:" URI of a path with '%', '?' and '#' percent-encoded, so that no path is read as a query
// string or a fragment, plus "?mode=ro" / "?mode=rw" / "?mode=rwc".
std::string FileUri(std::string_view path, OpenMode mode);

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return st_ != nullptr; }

  // Parameters are 1-based. Texts are copied, so the argument may die before Step.
  util::Status Bind(int idx, std::string_view text);
  // Not copied: the text must stay valid until Reset. For statements run once per scanned entry.
  util::Status BindStatic(int idx, std::string_view text);
  util::Status Bind(int idx, std::int64_t v);
  util::Status BindNull(int idx);

  // true: a row is ready; false: the statement has run to completion.
  util::Result<bool> Step();
  // Ready for the next execution: releases the statement's read lock and clears its bindings.
  void Reset();
  // Rows changed by the last Step of an INSERT/UPDATE/DELETE on this connection.
  int Changes() const;

  int ColumnCount() const;
  ColumnType Type(int col) const;
  bool IsNull(int col) const { return Type(col) == ColumnType::Null; }
  // Valid until the next Step, Reset or column read of the same column.
  std::string_view TextView(int col) const;
  // NULL reads as "" and 0; numbers read as text give their decimal form.
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::optional<std::string> NullableText(int col) const;
  std::int64_t Int64(int col) const;
  std::optional<std::int64_t> NullableInt64(int col) const;
  double Double(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  util::Error LastError() const;

  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Resets a statement when the scope ends, so that a cached statement never keeps a read lock
// or a binding past the call that used it.
class ScopedReset {
 public:
  explicit ScopedReset(Statement& s) : s_(s) {}
  ~ScopedReset() { s_.Reset(); }
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;

 private:
  Statement& s_;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens FileUri(path, mode). ReadOnly and ReadWrite need the file to exist. The first opening
  // of the process also turns SQLite's memory statistics off (a global lock taken on every
  // allocation otherwise); SQLite must not be used outside this class before it.
  static util::Result<Database> Open(std::string_view path, OpenMode mode);

  bool is_open() const { return db_ != nullptr; }
  // Runs one or more statements, discarding any rows they return.
  util::Status Exec(const std::string& sql);
  util::Result<Statement> Prepare(std::string_view sql);
  // The statement of this text, prepared on first use and kept until Close.
  util::Result<Statement*> Cached(std::string_view sql);

  // One query of the cached statement sql: binds args (Bind below), hands every row to fn, and
  // resets the statement on every way out. fn returns false to stop early.
  template <typename... A>
  util::Status ForEach(std::string_view sql, const std::function<bool(const Statement&)>& fn, const A&... args);
  // Every row through map, which returns T, std::optional<T> (nullopt skips the row) or
  // util::Result<T> (an error ends the query with it).
  template <typename T, typename Map, typename... A>
  util::Result<std::vector<T>> Query(std::string_view sql, Map&& map, const A&... args);
  // The first row through map; nullopt when there is none.
  template <typename T, typename Map, typename... A>
  util::Result<std::optional<T>> QueryOne(std::string_view sql, Map&& map, const A&... args);
  // A statement without rows; gives the number of rows it changed.
  template <typename... A>
  util::Result<int> Run(std::string_view sql, const A&... args);

  // Finalises the cached statements; any other statement of the connection must be destroyed
  // before. Safe to call twice.
  util::Status Close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

// A text bound without a copy (SQLITE_STATIC): it must outlive the query. For statements run
// once per scanned entry.
struct Static {
  std::string_view text;
};

// Parameters in order from 1: texts (copied), Static texts, integers, std::nullopt as NULL.
inline util::Status BindOne(Statement& s, int i, std::string_view v) { return s.Bind(i, v); }
inline util::Status BindOne(Statement& s, int i, const std::string& v) { return s.Bind(i, std::string_view(v)); }
inline util::Status BindOne(Statement& s, int i, const char* v) { return s.Bind(i, std::string_view(v)); }
inline util::Status BindOne(Statement& s, int i, Static v) { return s.BindStatic(i, v.text); }
inline util::Status BindOne(Statement& s, int i, std::nullopt_t) { return s.BindNull(i); }
template <std::integral I>
util::Status BindOne(Statement& s, int i, I v) {
  return s.Bind(i, static_cast<std::int64_t>(v));
}

template <typename... A>
util::Status Bind(Statement& s, const A&... args) {
  util::Status st;
  int i = 0;
  ((st ? (st = BindOne(s, ++i, args), 0) : 0), ...);
  (void)i;
  return st;
}

namespace detail {
template <typename T, typename R>
struct MapResult;  // how a mapper's return value becomes "keep", "skip" or "fail"
template <typename T>
struct MapResult<T, T> {
  static util::Result<std::optional<T>> Take(T&& v) { return std::optional<T>(std::move(v)); }
};
template <typename T>
struct MapResult<T, std::optional<T>> {
  static util::Result<std::optional<T>> Take(std::optional<T>&& v) { return std::move(v); }
};
template <typename T>
struct MapResult<T, util::Result<T>> {
  static util::Result<std::optional<T>> Take(util::Result<T>&& v) {
    if (!v) return util::Fail(v.error());
    return std::optional<T>(std::move(*v));
  }
};
}  // namespace detail

template <typename... A>
util::Status Database::ForEach(std::string_view sql, const std::function<bool(const Statement&)>& fn,
                               const A&... args) {
  auto st = Cached(sql);
  if (!st) return util::Fail(st.error());
  Statement& s = **st;
  ScopedReset reset(s);
  if (auto b = Bind(s, args...); !b) return b;
  for (;;) {
    auto row = s.Step();
    if (!row) return util::Fail(row.error());
    if (!*row || !fn(s)) return {};
  }
}

template <typename T, typename Map, typename... A>
util::Result<std::vector<T>> Database::Query(std::string_view sql, Map&& map, const A&... args) {
  using R = std::invoke_result_t<Map&, const Statement&>;
  std::vector<T> out;
  std::optional<util::Error> err;
  auto st = ForEach(
      sql,
      [&](const Statement& s) {
        auto v = detail::MapResult<T, R>::Take(map(s));
        if (!v) {
          err = v.error();
          return false;
        }
        if (*v) out.push_back(std::move(**v));
        return true;
      },
      args...);
  if (!st) return util::Fail(st.error());
  if (err) return util::Fail(*err);
  return out;
}

template <typename T, typename Map, typename... A>
util::Result<std::optional<T>> Database::QueryOne(std::string_view sql, Map&& map, const A&... args) {
  using R = std::invoke_result_t<Map&, const Statement&>;
  util::Result<std::optional<T>> out = std::optional<T>();
  auto st = ForEach(
      sql,
      [&](const Statement& s) {
        out = detail::MapResult<T, R>::Take(map(s));
        return false;
      },
      args...);
  if (!st) return util::Fail(st.error());
  return out;
}

template <typename... A>
util::Result<int> Database::Run(std::string_view sql, const A&... args) {
  auto st = Cached(sql);
  if (!st) return util::Fail(st.error());
  Statement& s = **st;
  ScopedReset reset(s);
  if (auto b = Bind(s, args...); !b) return util::Fail(b.error());
  if (auto r = s.Step(); !r) return util::Fail(r.error());
  return s.Changes();
}

// BEGIN at construction; ROLLBACK at destruction unless Commit succeeded.
class Transaction {
 public:
  static util::Result<Transaction> Begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  util::Status Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace catalog::sql
