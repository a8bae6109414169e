/*
 * Exercises the C++ layer over SQLite: opening by URI, binding and stepping statements,
 * transactions and closing. Failures come back as results that test false, with the SQLite message
 * in error(), so each step is checked before its value is used. Parameters are numbered from 1 and
 * columns from 0.
 */
#include "catalog/sqlite.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace {

using catalog::sql::ColumnType;
using catalog::sql::Database;
using catalog::sql::FileUri;
using catalog::sql::OpenMode;
using catalog::sql::Transaction;

// In a file: URI, # starts the fragment, ? the query and % an escape, so a raw name would be cut
// short or decoded. An absolute path follows an empty host part, which is why //srv gets four
// slashes: with two, srv would be read as the host.
TEST(SqlFileUri, EncodesQueryAndFragmentCharacters) {
  struct Case {
    const char* path;
    OpenMode mode;
    const char* want;
  } cases[] = {
      {"/data/j1.db", OpenMode::ReadOnly, "file:///data/j1.db?mode=ro"},
      {"/d/a#b%c?d.db", OpenMode::ReadWrite, "file:///d/a%23b%25c%3fd.db?mode=rw"},
      {"//srv/j.db", OpenMode::ReadOnly, "file:////srv/j.db?mode=ro"},
      {"rel/j.db", OpenMode::ReadWriteCreate, "file:rel/j.db?mode=rwc"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUri(c.path, c.mode), c.want) << c.path;
}

TEST(SqlDatabase, OpensFilesWhoseNamesLookLikeUriParts) {
  testsupport::TempDir dir;
  // Left unescaped, %41 would decode to the letter A and lead to another file.
  auto path = (dir / "a#b%41c?d.db").string();
  {
    // The inner block closes this connection before the file is checked and read again.
    auto db = Database::Open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(catalogtest::QueryOne(path, "SELECT x FROM t"), "7");
  // No other file was created by a mis-read name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SqlDatabase, ReadOnlyAndReadWriteNeedAnExistingFile) {
  testsupport::TempDir dir;
  auto path = (dir / "missing.db").string();
  EXPECT_FALSE(Database::Open(path, OpenMode::ReadOnly));
  EXPECT_FALSE(Database::Open(path, OpenMode::ReadWrite));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SqlStatement, TypedReadsAndBinding) {
  auto db = Database::Open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  auto st = db->Prepare("SELECT ?1, ?2, NULL, 2.5, 42");
  ASSERT_TRUE(st) << st.error().message();
  // The length is given because a plain C string would end at the NUL. It counts bytes: é takes
  // two in UTF-8, so h, é, llo, NUL and x make 8.
  ASSERT_TRUE(st->Bind(1, std::string_view("héllo\0x", 8)));
  ASSERT_TRUE(st->Bind(2, std::int64_t{-9000000000}));
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->ColumnCount(), 5);
  EXPECT_EQ(st->Type(0), ColumnType::Text);
  EXPECT_EQ(st->Text(0), std::string("héllo\0x", 8));  // embedded NUL kept
  EXPECT_EQ(st->Int64(1), -9000000000);
  EXPECT_EQ(st->NullableText(2), std::nullopt);
  EXPECT_EQ(st->NullableInt64(2), std::nullopt);
  // Text turns NULL into an empty string; only NullableText or IsNull can tell the two apart.
  EXPECT_EQ(st->Text(2), "");
  EXPECT_DOUBLE_EQ(st->Double(3), 2.5);
  EXPECT_EQ(st->NullableText(4), "42");
  auto end = st->Step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // Reset clears bindings: the parameters read as NULL on the next run.
  st->Reset();
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_TRUE(st->IsNull(0));
  EXPECT_FALSE(st->Bind(9, std::int64_t{1}));  // no such parameter
}

TEST(SqlStatement, ErrorsCarrySqliteMessages) {
  auto db = Database::Open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  // Table names are resolved while preparing, so this fails before any Step. A UNIQUE constraint
  // is checked when the row is written, so the insert below prepares well and fails in Step.
  auto bad = db->Prepare("SELECT nope FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such table: missing_table");
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1);"));
  auto ins = db->Prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(ins);
  auto r = ins->Step();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("UNIQUE constraint failed"), std::string::npos);
}

TEST(SqlTransaction, RollsBackUnlessCommitted) {
  auto db = Database::Open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  // A failed query gives -1, which can't be mistaken for an empty table.
  auto count = [&] {
    auto st = db->Prepare("SELECT COUNT(*) FROM t");
    return st && st->Step().value_or(false) ? st->Int64(0) : -1;
  };
  {
    // tx leaves its scope without Commit, and its destructor undoes the insert.
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    // The transaction has already ended, so a second Commit fails, and the row stays after tx is
    // destroyed.
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST(SqlDatabase, CloseWithALiveStatementReportsAndStillReleases) {
  auto db = Database::Open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  auto st = db->Prepare("SELECT 1");
  ASSERT_TRUE(st);
  // Close reports the live statement but gives up the handle anyway. st is destroyed later, so its
  // cleanup must still work after the close.
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->is_open());
  EXPECT_TRUE(db->Close());  // second call is a no-op
}

}  // namespace
