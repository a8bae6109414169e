// A thin RAII layer over libsqlite3: one connection, prepared statements with typed column reads,
// and a transaction guard. Errors come back as util::Error carrying SQLite's own message.
//
// Neither class locks: a Database and its statements are used by one thread at a time (LocalDb
// serialises its callers), so connections are opened without SQLite's own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // Every statement prepared on this connection must be destroyed before. Safe to call twice.
  util::Status Close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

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
