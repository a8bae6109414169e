// LocalDb: one opened job catalog, the SQLite database of entries (f), versions (v), backups (b),
// statistics (stat) and information (info) that the server builds and the client downloads.
//
// The catalog file is only read (NewRODB); a backup marks entries as seen in a private working
// copy (NewWorkingCopyDB) that its Close deletes. Every method may be called from any thread:
// calls on one handle are serialised, and the path and parent lookups run on statements prepared
// once per handle because a backup makes them once per scanned entry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "catalog/sqlite.h"
#include "util/chan.h"
#include "util/error.h"

namespace catalog {

// data directory / job key + ".db"
std::string GetDbPath(std::string_view job_key);
// data directory / job key + "." + backup id + ".db"
std::string WorkingCopyPath(std::string_view job_key, std::string_view bid);

struct CatalogTotals {
  std::uint64_t Count = 0;
  std::uint64_t Bytes = 0;
};

class LocalDb;
using LocalDbPtr = std::unique_ptr<LocalDb>;

// The job's catalog, read-only.
util::Result<LocalDbPtr> NewRODB(std::string_view job_key);
// A byte copy of the job's catalog for backup bid, opened read-write and readable by its owner
// only; Close deletes it. A bid that is not IsBackupIdName is refused.
util::Result<LocalDbPtr> NewWorkingCopyDB(std::string_view job_key, std::string_view bid);
// A backup id as the server makes them: hexadecimal digits only.
bool IsBackupIdName(std::string_view bid);
// Deletes the working copies an interrupted run left: job key + "." + backup id + ".db" in the data
// directory (the key taken literally, never as a pattern), except the catalogs of other_jobs (a
// job keyed "j.1" has the catalog "j.1.db"). Returns the first deletion failure.
util::Status RemoveStaleWorkingCopies(std::string_view job_key,
                                      const std::vector<std::string>& other_jobs = {});

// The openings behind the above, on any file path.
util::Result<LocalDbPtr> newReadOnlyDBFromFilePath(const std::string& path);
util::Result<LocalDbPtr> newDBFromFilePath(const std::string& path);
// Byte copy; the target is created or truncated with permissions 0600.
util::Status copyDbFile(const std::string& src, const std::string& dst);

class LocalDb {
 public:
  ~LocalDb();
  LocalDb(const LocalDb&) = delete;
  LocalDb& operator=(const LocalDb&) = delete;

  const std::string& BasePath() const { return basePath_; }
  bool ReadOnly() const { return !readWrite_; }

  // Closes the database and, for a working copy, deletes the file. Later calls do nothing.
  void Close();

  // ---- entries ----
  // No row gives nullopt and no error.
  util::Result<std::optional<DbFile>> GetFileByFid(std::string_view fid);
  util::Result<std::optional<DbFile>> GetFileByPath(std::string_view path);
  // Children shown in browse lists (hidden = 0), in path order.
  util::Result<std::vector<DbFile>> GetFilesByPfid(std::string_view pfid);
  // GetFilesByPfid with each child's version at or before bid, as IsDeleted and GetRelatedMeta
  // read it, in one query: a restore-tree folder of 10,000 entries made 20,000 queries otherwise.
  struct ChildAsOf {
    DbFile File;
    std::optional<std::string> VersionType;  // nullopt: no such version, or a NULL type
    std::optional<std::string> VersionMeta;  // nullopt: no such version, or a NULL meta
  };
  // Calls fn once per child, in order, with one record refilled for each row (valid during the
  // call only): a listing of 10,000 children neither allocates per row nor holds them all.
  util::Status ForEachFileByPfidAsOf(std::string_view pfid, std::string_view bid,
                                     const std::function<void(const ChildAsOf&)>& fn);
  // Entries whose path starts with prefix, in path order; "%", "_" and "\" in the prefix match
  // themselves.
  util::Result<std::vector<DbFile>> GetFilesByPath(std::string_view prefix);

  // ---- marks (read-write handles) ----
  util::Status BeginCheckBatch();
  util::Status CommitCheckBatch();
  util::Status CheckSelf(std::string_view fid);
  // Marks the ancestors of fid, stopping at the top or at the first ancestor already marked.
  util::Status CheckParentFids(std::string_view fid);
  // Sends the fid of every unmarked entry taking part in deletion detection, then closes ch on
  // every way out. Stops early when the receiver closes ch. The handle is busy until it returns,
  // so the receiver must not call this handle.
  util::Status GetDeleted(util::Chan<std::string>& ch);
  // Entries with virtual = 0 and the sum of their st_size; {0, 0} with the error on failure.
  util::Result<CatalogTotals> SumCatalog();

  // ---- versions, backups, statistics ----
  // Every query logs its failure under its own prefix and returns it; the caller decides.
  // True when fid has no version at or before bid or when that version is a deletion.
  // Callers count an error as deleted.
  util::Result<bool> IsDeleted(std::string_view fid, std::string_view bid);
  // nullopt when fid has no version at or before bid or its metadata does not parse.
  util::Result<std::optional<protocol::EntryMeta>> GetRelatedMeta(std::string_view fid, std::string_view bid);
  util::Result<std::vector<VersionInfo>> GetVersionInfoByFid(std::string_view fid);
  // Newest first; a row that cannot be read fails the whole list.
  util::Result<std::vector<DbBackup>> GetBackups();
  util::Result<std::optional<DbBackup>> GetBackup(std::string_view bid);
  // Newest first, humanised; rows that cannot be read are logged and skipped.
  util::Result<std::vector<DbStat>> GetStats();
  // Rows with a NULL key or value are skipped.
  util::Result<std::map<std::string, std::string>> GetInfos();

 private:
  friend util::Result<LocalDbPtr> newReadOnlyDBFromFilePath(const std::string& path);
  friend util::Result<LocalDbPtr> newDBFromFilePath(const std::string& path);
  friend util::Result<LocalDbPtr> NewWorkingCopyDB(std::string_view job_key, std::string_view bid);

  LocalDb(std::string path, sql::Database db) : basePath_(std::move(path)), db_(std::move(db)) {}
  util::Status prepare(bool read_write);
  void prepareRowidMarks();
  util::Status openLocked() const;
  util::Status checkLocked(std::string_view fid, bool* changed);
  util::Result<bool> findPfidLocked(std::string_view fid);
  void closeLocked();

  mutable std::mutex mu_;
  std::string basePath_;
  // Its statements are prepared once and kept; those that state the columns an openable catalog
  // must have are prepared at opening.
  sql::Database db_;
  std::string currentFid_ = "-1";
  bool readWrite_ = false;
  bool removeOnClose_ = false;
  bool closed_ = false;

  // Read-write handles on a catalog whose fid is unique: the entry last found by path is marked
  // through its rowid.
  std::string_view findSql_;
  bool rowidMarks_ = false;
  std::string lastFoundFid_;
  std::optional<std::int64_t> lastFoundRowid_;
};

}  // namespace catalog
