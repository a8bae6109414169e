// The catalog of one client: the SQLite database that the agent downloads (tables f, v, b, stat,
// info) plus the server's own tables, which the download leaves out: the chunks of each big-file
// version (srv_chunks) and the content digests this client has itself uploaded and the server
// verified (srv_owned). The store is shared by all clients; only an owned digest counts as present
// for this client, so naming another client's digest never reaches its bytes.
//
// Every method may be called from any thread: one connection per client, guarded by a mutex;
// each write call is one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "util/error.h"

namespace refserver {

// Start of the error of a read that meets content the client does not own.
inline constexpr char kContentMissing[] = "content missing";

struct ChunkRef {
  std::string Sha;
  std::int64_t Start = 0, End = 0;
};

// One version to record for an entry.
struct EntryVersion {
  std::string Type;  // "File", "Dir", "Link", ...
  std::string Path;
  std::string Meta;              // the entry's metadata JSON, as the agent sent it
  std::string Sha;               // content object (small file) or whole-file digest (big file)
  bool Big = false;              // content is Chunks, in order
  std::vector<ChunkRef> Chunks;  // big files only
  std::string FidHint;           // fid to give a new entry (reserved earlier); empty: the next one
};

struct FileRow {
  std::string Fid, Pfid, Path, Type, Meta;
  std::int64_t Abstract = 0;
};

struct VersionRow {
  std::string Vid, Fid, Type, Bid, Meta, Sha;
  bool Big = false;
};

// Parent of a backup path: "/a/b" -> "/a", "/a" -> "/", "proxmox:/vm" -> "proxmox:/"; empty for
// a top ("/", "proxmox:/", "vm:100").
std::string ParentPath(const std::string& path);

class ClientCatalog {
 public:
  // Opens or creates the catalog at path. info rows are written when the file is new.
  static util::Result<std::unique_ptr<ClientCatalog>> Open(
      const std::string& path, const std::map<std::string, std::string>& info = {});
  ~ClientCatalog();

  // A new backup (status 0) with an id of 24 hexadecimal digits greater, as text, than every
  // earlier one of this catalog.
  util::Result<std::string> NewBackup();
  bool HasBackup(const std::string& bid);
  util::Status StopBackup(const std::string& bid);  // status 1
  // One statistics row for bid from the agent's statistics map (a second call replaces it).
  util::Status AddStat(const std::string& bid, const std::map<std::string, std::string>& stats);

  // Records one version of each entry in backup bid (a second version of an entry in the same
  // backup replaces the first). New entries get their missing ancestors as abstract entries.
  // uploaded: digests this request verified, owned from now on (same transaction). Every content
  // digest the entries name must be owned, else nothing is recorded.
  util::Status Record(const std::string& bid, const std::vector<EntryVersion>& entries,
                      const std::vector<std::string>& uploaded = {});
  // Deletion versions in bid; fails without recording anything when a fid is unknown.
  util::Status MarkDeleted(const std::string& bid, const std::vector<std::string>& fids);

  util::Result<std::optional<std::string>> FidByPath(const std::string& path);

  // ---- content this client uploaded itself ----
  util::Result<bool> Owns(const std::string& sha);
  util::Status AddOwned(const std::vector<std::string>& shas);
  // A fid that no entry has yet, for an entry recorded later (Record with FidHint).
  std::string ReserveFid();

  // ---- reading, for restores ----
  util::Result<std::optional<FileRow>> GetFile(const std::string& fid);
  util::Result<std::vector<FileRow>> Children(const std::string& fid);
  // The entry's latest version at or before bid. Content that the client does not own is missing:
  // an error starting with kContentMissing (here and in Chunks).
  util::Result<std::optional<VersionRow>> VersionAt(const std::string& fid, const std::string& bid);
  util::Result<std::optional<VersionRow>> LatestVersion(const std::string& fid);
  // The newest backup id, or the newest one below `below` when given.
  util::Result<std::optional<std::string>> LatestBid(const std::string& below = "");
  util::Result<std::vector<ChunkRef>> Chunks(const std::string& vid);

  // A consistent copy of the agent's tables (f, v, b, stat, info) into a new database file, and
  // the catalog's Version at that copy (when version is given).
  util::Status Export(const std::string& dst, std::string* version = nullptr);
  // A name for the catalog's state: it changes with every write (by this server since it opened
  // the catalog, or by any other process) and with every opening, but for exports and NewBackup.
  util::Result<std::string> Version();

 private:
  ClientCatalog() = default;
  // The last parent folder one Record call has resolved: entries of a batch mostly share it.
  struct ParentMemo {
    std::string path, fid;
  };
  util::Result<std::string> ensureEntryLocked(const EntryVersion& e, ParentMemo* memo = nullptr);
  util::Result<std::string> ensureParentLocked(const std::string& path, ParentMemo* memo = nullptr);
  util::Result<std::optional<std::string>> fidByPathLocked(const std::string& path);
  util::Result<bool> ownsLocked(const std::string& sha);
  util::Status addOwnedLocked(const std::vector<std::string>& shas);
  util::Result<catalog::sql::Statement*> stmt(std::string_view sql);
  util::Result<std::int64_t> intLocked(std::string_view sql);
  util::Result<std::string> versionLocked();

  std::mutex mu_;
  catalog::sql::Database db_;
  std::int64_t next_fid_ = 1;
  std::int64_t next_vid_ = 1;
  std::string last_bid_;
  std::string opening_;  // random, per opening of the catalog
  // Rows that total_changes() counts and Version leaves out: exports' and NewBackup's.
  std::int64_t unnamed_changes_ = 0;
};

// Creates the agent's tables and indexes in schema ("main" or an attached name).
std::string CatalogDDL(const std::string& schema);

}  // namespace refserver
