// A small catalog built by the tests with the schema the client requires of the server's database,
// a data folder for the job files, a non-UTC time zone and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/sqlite.h"
#include "config/paths.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace catalogtest {

// Local time of every test in this binary: UTC+05:30 all year, so local and UTC dates differ.
inline constexpr const char* kTestZone = "IST-5:30";

struct FileRow {
  std::string fid, pfid, path, type = "File";
  std::int64_t virt = 0, abstract = 0, has_child = 0, hidden = 0;
  std::optional<std::string> meta;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> label;  // the path when absent
};

// Writes a catalog file. Without `checked`, the entries table lacks the column, as a server's
// database may.
class CatalogBuilder {
 public:
  CatalogBuilder(const std::string& path, bool with_checked = true);
  CatalogBuilder& File(const FileRow& r);
  CatalogBuilder& Version(const std::string& vid, const std::string& fid, const std::string& type,
                          const std::string& bid, const std::optional<std::string>& meta);
  // date: any SQLite value given as SQL text, e.g. "'2024-03-01 10:00:00'" or "NULL".
  CatalogBuilder& Backup(const std::string& bid, const std::string& date_sql, std::int64_t status);
  CatalogBuilder& Stat(const std::string& id_sql, const std::string& date_sql, const std::string& end_sql,
                       const std::string& elapsed_sql, std::int64_t files, std::int64_t size,
                       std::int64_t sent);
  CatalogBuilder& Info(const std::optional<std::string>& key, const std::optional<std::string>& value);
  CatalogBuilder& Exec(const std::string& sql);
  void Close();

 private:
  catalog::sql::Database db_;
};

// {"st_size":size}
std::string Meta(std::int64_t size);

// The standard tree used by the query tests (see catalog_fixture.cpp for its rows).
void BuildStandardCatalog(const std::string& path, bool with_checked = true);

// Runs one query on a separate connection and returns its first column of the first row as text
// ("<none>" without a row, "<null>" for NULL).
std::string QueryOne(const std::string& db_path, const std::string& sql);

// Collects the log lines written while it lives, at every level down to debug.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return testsupport::ReadFile(path_); }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  logging::Level prev_;
  testsupport::TempDir dir_;
  std::string path_;
};

// A fresh data folder for each test, holding the catalog of job "j1" (catalog()).
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string DataDir() const { return dir_.path().string(); }
  std::string CatalogPath() const { return (dir_.path() / "j1.db").string(); }

  testsupport::TempDir dir_;
  std::string prev_alt_;
};

}  // namespace catalogtest
