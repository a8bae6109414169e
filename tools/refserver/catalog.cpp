/*
 * Keeps a client's backup catalog in SQLite: entries in f, at most one version per entry and
 * backup in v, backups in b, run figures in stat, plus server tables for chunk lists and for the
 * content hashes the client has uploaded. Open prepares the schema and the id counters; NewBackup
 * issues a bid, Record and MarkDeleted write versions under it, and VersionAt finds the state of
 * an entry as of a bid. Methods ending in Locked expect the caller to hold mu_. Version names the
 * current state, and Export copies it into a separate database file.
 */
#include "catalog.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace refserver {

using catalog::sql::Database;
using catalog::sql::OpenMode;
using catalog::sql::ScopedReset;
using catalog::sql::Statement;
using catalog::sql::Transaction;

namespace {

// Metadata for parent folders that had to be created before they were recorded themselves;
// ensureEntryLocked replaces it once the real entry arrives.
constexpr char kAbstractMeta[] = R"({"typ":"Dir"})";

// "abc" -> "abd", "0ff" -> "100": the next id of the same width.
std::string HexIncrement(std::string s) {
  // Works from the last digit: an f turns to 0 and carries to the left, and the first other digit
  // takes the carry and ends the loop. Digits must be lower case.
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (*it == 'f') {
      *it = '0';
      continue;
    }
    *it = (*it == '9') ? 'a' : static_cast<char>(*it + 1);
    return s;
  }
  // Reached when every digit was an f, so the result is one digit wider: "ff" gives "100".
  return "1" + s;
}

// Parsing is told not to throw, so malformed metadata yields no time instead of an error. A
// st_mtime that is missing, a string or a fraction also yields none, and the caller then stores
// NULL.
std::optional<std::int64_t> MetaMtime(const std::string& meta) {
  auto j = nlohmann::json::parse(meta, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("st_mtime");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A figure that is missing or empty counts as 0; one that is present must be a whole number that
// fits.
util::Result<std::int64_t> StatNumber(const std::map<std::string, std::string>& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || it->second.empty()) return 0;
  try {
    std::size_t used = 0;
    long long v = std::stoll(it->second, &used);
    // stoll stops at the first character it can't use: for "12x" it consumes 2 of 3, which is
    // refused here. The throw lands in the same handler as stoll's own errors for text and
    // overflow.
    if (used != it->second.size()) throw std::invalid_argument(key);
    return v;
  } catch (const std::exception&) {
    return util::Fail(std::string("bad number for ") + key + ": " + it->second);
  }
}

// Reads by position, so a query that uses it must select fid, pfid, path, type, meta and abstract
// in this order.
FileRow ReadFileRow(const Statement& s) {
  return FileRow{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int64(5)};
}

VersionRow ReadVersionRow(const Statement& s) {
  return VersionRow{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Int64(6) != 0};
}

// The order matches the positions in ReadVersionRow. VersionAt appends a column of its own after
// these, at index 7, so a column added here moves that index too.
constexpr char kVersionColumns[] = "vid, fid, type, bid, meta, sha, big";

}  // namespace

// Gives the folder that holds path, or an empty string at the top: "/a/b/" gives "/a", "/a" gives
// "/", and "/" gives "". With a prefix, "C:/x" gives "C:/". Each step is shorter than its input,
// which is what ends the recursion in ensureParentLocked.
std::string ParentPath(const std::string& path) {
  // A leading URL-like scheme stays on every ancestor.
  std::size_t scheme_end = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme begins with a letter and may go on with digits, plus, minus or dot. The first
    // character outside that set decides: a colon closes the scheme, anything else means there is
    // none.
    if (letter || (i > 0 && more)) continue;
    if (c == ':' && i > 0) scheme_end = i + 1;
    break;
  }
  std::string scheme = path.substr(0, scheme_end);
  std::string rest = path.substr(scheme_end);
  while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest == "/") return "";
  std::size_t slash = rest.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return scheme + "/";
  return scheme + rest.substr(0, slash);
}

// The schema prefix lets the same tables be built in the main database and in the one Export
// attaches. Export copies v, b, stat and info with SELECT *, so their column order has to agree on
// both sides. The unique index on (fid, bid) is what the ON CONFLICT clauses in Record and
// MarkDeleted rest on.
std::string CatalogDDL(const std::string& schema) {
  const std::string s = schema + ".";
  return "CREATE TABLE IF NOT EXISTS " + s +
         "f (fid TEXT PRIMARY KEY, pfid TEXT, path TEXT, label_path TEXT, type TEXT, "
         "virtual INTEGER DEFAULT 0, abstract INTEGER DEFAULT 0, meta TEXT, mtime INTEGER, "
         "has_child INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0, checked INTEGER DEFAULT 0);"
         "CREATE INDEX IF NOT EXISTS " +
         s +
         "f_path ON f(path);"
         "CREATE INDEX IF NOT EXISTS " +
         s +
         "f_pfid ON f(pfid);"
         "CREATE TABLE IF NOT EXISTS " +
         s +
         "v (vid TEXT PRIMARY KEY, fid TEXT, type TEXT, bid TEXT, meta TEXT, ts INTEGER, sha TEXT, "
         "big INTEGER DEFAULT 0);"
         "CREATE INDEX IF NOT EXISTS " +
         s +
         "v_fid ON v(fid);"
         "CREATE UNIQUE INDEX IF NOT EXISTS " +
         s +
         "v_fid_bid ON v(fid, bid);"
         "CREATE TABLE IF NOT EXISTS " +
         s +
         "b (bid TEXT PRIMARY KEY, date TEXT, status INTEGER);"
         "CREATE TABLE IF NOT EXISTS " +
         s +
         "stat (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT, end_time TEXT, elapsed_time INTEGER, "
         "source_files INTEGER, source_file_size INTEGER, send_tar_file_size INTEGER, bid TEXT);"
         "CREATE TABLE IF NOT EXISTS " +
         s + "info (key TEXT, value TEXT);";
}

util::Result<std::unique_ptr<ClientCatalog>> ClientCatalog::Open(
    const std::string& path, const std::map<std::string, std::string>& info) {
  auto db = Database::Open(path, OpenMode::ReadWriteCreate);
  if (!db) return util::Fail(db.error());
  std::unique_ptr<ClientCatalog> c(new ClientCatalog());
  // From here the catalog object holds the connection, so an early return below closes it through
  // the destructor.
  c->db_ = std::move(*db);
  {
    // SQLite counts changes from zero for each connection, so the counts alone could repeat after
    // a reopen. A random 16-digit name per opening keeps the strings from Version apart.
    std::random_device rd;
    char name[17];
    std::snprintf(name, sizeof name, "%08x%08x", rd(), rd());
    c->opening_ = name;
  }
  if (auto st =
          c->db_.Exec("pragma busy_timeout = 5000; pragma journal_mode = WAL; pragma synchronous = NORMAL;");
      !st) {
    return util::Fail(st.error());
  }
  // Both table checks have to run before the DDL, which creates the tables they look for.
  bool is_new = false;
  {
    auto q = c->db_.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='f'");
    if (!q) return util::Fail(q.error());
    auto row = q->Step();
    if (!row) return util::Fail(row.error());
    is_new = q->Int64(0) == 0;
  }
  bool had_owned = false;
  {
    auto q = c->db_.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='srv_owned'");
    if (!q) return util::Fail(q.error());
    auto row = q->Step();
    if (!row) return util::Fail(row.error());
    had_owned = q->Int64(0) != 0;
  }
  std::string ddl =
      CatalogDDL("main") +
      "CREATE TABLE IF NOT EXISTS main.srv_chunks (vid TEXT, idx INTEGER, sha TEXT, start INTEGER, "
      "end INTEGER, PRIMARY KEY (vid, idx)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS main.srv_owned (sha TEXT PRIMARY KEY) WITHOUT ROWID;";
  if (auto st = c->db_.Exec(ddl); !st) return util::Fail(st.error());
  if (!had_owned && !is_new) {
    // A catalog from before ownership was kept: what it already records was accepted then, and
    // its unchanged files are never sent again, so it stays restorable.
    if (auto st = c->db_.Exec("BEGIN;"
                              "INSERT OR IGNORE INTO srv_owned SELECT sha FROM v WHERE big = 0 AND sha <> '';"
                              "INSERT OR IGNORE INTO srv_owned SELECT sha FROM srv_chunks;"
                              "COMMIT;");
        !st) {
      (void)c->db_.Exec("ROLLBACK;");
      return util::Fail(st.error());
    }
  }
  // The info rows are written when the catalog is first created; a later opening ignores the
  // argument and keeps the stored values.
  if (is_new && !info.empty()) {
    auto ins = c->db_.Prepare("INSERT INTO info (key, value) VALUES (?, ?)");
    if (!ins) return util::Fail(ins.error());
    for (const auto& [k, v] : info) {
      if (auto st = ins->Bind(1, k); !st) return util::Fail(st.error());
      if (auto st = ins->Bind(2, v); !st) return util::Fail(st.error());
      if (auto r = ins->Step(); !r) return util::Fail(r.error());
      // The statement must be reset before the next pair can be bound to it.
      ins->Reset();
    }
  }
  auto one = [&](const char* sql) -> util::Result<std::string> {
    auto q = c->db_.Prepare(sql);
    if (!q) return util::Fail(q.error());
    auto row = q->Step();
    if (!row) return util::Fail(row.error());
    return *row ? q->Text(0) : std::string();
  };
  // Ids are stored as text, where "9" sorts above "10"; the cast makes MAX compare them as
  // numbers. An empty table gives 0, so numbering starts at 1.
  auto fid = one("SELECT COALESCE(MAX(CAST(fid AS INTEGER)), 0) FROM f");
  auto vid = one("SELECT COALESCE(MAX(CAST(vid AS INTEGER)), 0) FROM v");
  auto bid = one("SELECT COALESCE(MAX(bid), '') FROM b");
  if (!fid || !vid || !bid) return util::Fail(!fid ? fid.error() : !vid ? vid.error() : bid.error());
  c->next_fid_ = std::stoll(*fid) + 1;
  c->next_vid_ = std::stoll(*vid) + 1;
  c->last_bid_ = *bid;
  return c;
}

ClientCatalog::~ClientCatalog() { (void)db_.Close(); }

// Callers hold a ScopedReset while they use the returned statement, because SQLite refuses new
// bindings on one that is still in the middle of a result.
util::Result<Statement*> ClientCatalog::stmt(std::string_view sql) { return db_.Cached(sql); }

// ---- backups ----

util::Result<std::string> ClientCatalog::NewBackup() {
  std::lock_guard lk(mu_);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char buf[32];
  // Microseconds since the epoch as 24 lower-case hex digits, padded with zeros so that text order
  // is time order. VersionAt and LatestBid compare bids as text and depend on this.
  std::snprintf(buf, sizeof buf, "%024llx", static_cast<unsigned long long>(us));
  std::string bid = buf;
  // Keeps bids rising when the clock steps back or two calls fall in the same microsecond: the
  // last bid plus one is used instead, so one ending in 0ff is followed by one ending in 100. A
  // last bid of another width gets a "0" appended, which sorts just after it.
  if (bid <= last_bid_) bid = last_bid_.size() == 24 ? HexIncrement(last_bid_) : last_bid_ + "0";
  auto s = stmt("INSERT INTO b (bid, date, status) VALUES (?, datetime('now'), 0)");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, bid); !st) return util::Fail(st.error());
  if (auto row = (*s)->Step(); !row) return util::Fail(row.error());
  // Left out of Version: a backup's first step is to open it, its second to ask for the catalog,
  // which the client holds already when nothing else changed (the open backup is the only news).
  unnamed_changes_ += 1;
  // Moved forward only after the insert went through, so a failed call leaves the sequence as it
  // was.
  last_bid_ = bid;
  return bid;
}

// A database error also comes back as false, so the caller can't tell it from an unknown bid.
bool ClientCatalog::HasBackup(const std::string& bid) {
  std::lock_guard lk(mu_);
  auto s = stmt("SELECT 1 FROM b WHERE bid = ?");
  if (!s) return false;
  ScopedReset r(**s);
  if (!(*s)->Bind(1, bid)) return false;
  auto row = (*s)->Step();
  return row && *row;
}

util::Status ClientCatalog::StopBackup(const std::string& bid) {
  std::lock_guard lk(mu_);
  auto s = stmt("UPDATE b SET status = 1 WHERE bid = ?");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, bid); !st) return st;
  if (auto row = (*s)->Step(); !row) return util::Fail(row.error());
  // SQLite counts a matched row even when its value stays the same, so stopping a backup twice
  // succeeds and zero changes means that the bid does not exist.
  if ((*s)->Changes() == 0) return util::Fail("unknown bid " + bid);
  return {};
}

util::Status ClientCatalog::AddStat(const std::string& bid, const std::map<std::string, std::string>& stats) {
  // The figures are parsed before the lock and the transaction, so a bad number is refused without
  // touching the database.
  auto elapsed = StatNumber(stats, "TimeBackup");
  auto files = StatNumber(stats, "SourceFiles");
  auto size = StatNumber(stats, "SourceFileSize");
  auto sent = StatNumber(stats, "SendTarFileSize");
  for (const auto* r : {&elapsed, &files, &size, &sent}) {
    if (!*r) return util::Fail(r->error());
  }
  std::lock_guard lk(mu_);
  auto tx = Transaction::Begin(db_);
  if (!tx) return util::Fail(tx.error());
  // The old row is deleted and a new one inserted in one transaction, so repeating the call
  // replaces a backup's figures instead of adding a second row. The insert takes its start date
  // from b; with an unknown bid it selects nothing, and the zero changes below become an error
  // before the commit.
  auto del = stmt("DELETE FROM stat WHERE bid = ?");
  auto ins = stmt(
      "INSERT INTO stat (date, end_time, elapsed_time, source_files, source_file_size, send_tar_file_size, "
      "bid) "
      "SELECT date, datetime('now'), ?, ?, ?, ?, bid FROM b WHERE bid = ?");
  if (!del) return util::Fail(del.error());
  if (!ins) return util::Fail(ins.error());
  {
    ScopedReset r(**del);
    if (auto st = (*del)->Bind(1, bid); !st) return st;
    if (auto row = (*del)->Step(); !row) return util::Fail(row.error());
  }
  ScopedReset r(**ins);
  Statement& s = **ins;
  if (auto st = s.Bind(1, *elapsed); !st) return st;
  if (auto st = s.Bind(2, *files); !st) return st;
  if (auto st = s.Bind(3, *size); !st) return st;
  if (auto st = s.Bind(4, *sent); !st) return st;
  if (auto st = s.Bind(5, bid); !st) return st;
  if (auto row = s.Step(); !row) return util::Fail(row.error());
  if (s.Changes() == 0) return util::Fail("unknown bid " + bid);
  return tx->Commit();
}

// ---- entries ----

std::string ClientCatalog::ReserveFid() {
  // Takes the next number without writing a row. The id enters the catalog when an entry is
  // recorded with it as FidHint. Open restarts from the highest fid in f, so a reserved id that
  // was not recorded by then may be issued again.
  std::lock_guard lk(mu_);
  return std::to_string(next_fid_++);
}

util::Result<std::optional<std::string>> ClientCatalog::FidByPath(const std::string& path) {
  std::lock_guard lk(mu_);
  return fidByPathLocked(path);
}

// A failed Result is a database error, while an empty optional inside a good one means that no
// entry has this path.
util::Result<std::optional<std::string>> ClientCatalog::fidByPathLocked(const std::string& path) {
  auto s = stmt("SELECT fid FROM f WHERE path = ? LIMIT 1");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, path); !st) return util::Fail(st.error());
  auto row = (*s)->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*s)->Text(0));
}

// Returns the fid of the folder at path, creating missing ancestors from the top down, and marks
// it as having a child. An empty path gives "-1", the pfid of top-level entries. In an empty
// catalog, "/a/b" recurses to "/" first and inserts "/" as 1 under -1, "/a" as 2 under 1, and
// "/a/b" as 3 under 2.
util::Result<std::string> ClientCatalog::ensureParentLocked(const std::string& path, ParentMemo* memo) {
  if (path.empty()) return std::string("-1");
  if (memo && !memo->fid.empty() && memo->path == path) return memo->fid;  // has_child is set already
  // The memo holds the last parent found, so a run of siblings is looked up once. The recursive
  // call below passes no memo, which keeps ancestors from overwriting it.
  auto remember = [&](std::string fid) {
    if (memo) *memo = {path, fid};
    return fid;
  };
  auto fid = fidByPathLocked(path);
  if (!fid) return util::Fail(fid.error());
  if (*fid) {
    // The has_child = 0 condition keeps a folder that is marked already from being written again,
    // which would also raise the change count that Version is built from.
    auto s = stmt("UPDATE f SET has_child = 1 WHERE fid = ? AND has_child = 0");
    if (!s) return util::Fail(s.error());
    ScopedReset r(**s);
    if (auto st = (*s)->Bind(1, **fid); !st) return util::Fail(st.error());
    if (auto row = (*s)->Step(); !row) return util::Fail(row.error());
    return remember(**fid);
  }
  auto pfid = ensureParentLocked(ParentPath(path));
  if (!pfid) return pfid;
  std::string id = std::to_string(next_fid_++);
  // Fetched and bound after the recursion, because the recursive calls run the same SQL on the
  // same cached statement and would overwrite bindings made earlier.
  auto s = stmt(
      "INSERT INTO f (fid, pfid, path, label_path, type, virtual, abstract, meta, mtime, has_child, hidden, "
      "checked) VALUES (?, ?, ?, ?, 'Dir', 0, 1, ?, NULL, 1, 0, 0)");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  Statement& q = **s;
  for (auto st :
       {q.Bind(1, id), q.Bind(2, *pfid), q.Bind(3, path), q.Bind(4, path), q.Bind(5, kAbstractMeta)}) {
    if (!st) return util::Fail(st.error());
  }
  if (auto row = q.Step(); !row) return util::Fail(row.error());
  return remember(id);
}

// Finds or creates the row for an entry and returns its fid. A known path keeps its fid, its
// parent and its has_child flag; type, metadata and time are replaced. Clearing abstract turns a
// placeholder folder, or an entry that MarkDeleted had set aside, back into a real one.
util::Result<std::string> ClientCatalog::ensureEntryLocked(const EntryVersion& e, ParentMemo* memo) {
  auto fid = fidByPathLocked(e.Path);
  if (!fid) return util::Fail(fid.error());
  auto mtime = MetaMtime(e.Meta);
  if (*fid) {
    auto s = stmt("UPDATE f SET type = ?, meta = ?, mtime = ?, abstract = 0 WHERE fid = ?");
    if (!s) return util::Fail(s.error());
    ScopedReset r(**s);
    Statement& q = **s;
    for (auto st : {q.Bind(1, e.Type), q.Bind(2, e.Meta), mtime ? q.Bind(3, *mtime) : q.BindNull(3),
                    q.Bind(4, **fid)}) {
      if (!st) return util::Fail(st.error());
    }
    if (auto row = q.Step(); !row) return util::Fail(row.error());
    return **fid;
  }
  auto pfid = ensureParentLocked(ParentPath(e.Path), memo);
  if (!pfid) return pfid;
  // The hint counts for new rows alone; an entry whose path is known returned above with its
  // existing fid.
  std::string id = e.FidHint.empty() ? std::to_string(next_fid_++) : e.FidHint;
  auto s = stmt(
      "INSERT INTO f (fid, pfid, path, label_path, type, virtual, abstract, meta, mtime, has_child, hidden, "
      "checked) VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?, 0, 0, 0)");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  Statement& q = **s;
  for (auto st : {q.Bind(1, id), q.Bind(2, *pfid), q.Bind(3, e.Path), q.Bind(4, e.Path), q.Bind(5, e.Type),
                  q.Bind(6, e.Meta), mtime ? q.Bind(7, *mtime) : q.BindNull(7)}) {
    if (!st) return util::Fail(st.error());
  }
  if (auto row = q.Step(); !row) return util::Fail(row.error());
  return id;
}

util::Result<bool> ClientCatalog::Owns(const std::string& sha) {
  std::lock_guard lk(mu_);
  return ownsLocked(sha);
}

// A hash is listed in srv_owned once it was uploaded for this client, or when Open took it over
// from an older catalog.
util::Result<bool> ClientCatalog::ownsLocked(const std::string& sha) {
  auto s = stmt("SELECT 1 FROM srv_owned WHERE sha = ?");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, sha); !st) return util::Fail(st.error());
  auto row = (*s)->Step();
  if (!row) return util::Fail(row.error());
  return *row;
}

// A hash that is listed already is ignored, so repeats do no harm. Opens no transaction of its
// own: AddOwned and Record each wrap it in theirs.
util::Status ClientCatalog::addOwnedLocked(const std::vector<std::string>& shas) {
  auto s = stmt("INSERT OR IGNORE INTO srv_owned (sha) VALUES (?)");
  if (!s) return util::Fail(s.error());
  for (const auto& sha : shas) {
    ScopedReset r(**s);
    if (auto st = (*s)->Bind(1, sha); !st) return st;
    if (auto row = (*s)->Step(); !row) return util::Fail(row.error());
  }
  return {};
}

util::Status ClientCatalog::AddOwned(const std::vector<std::string>& shas) {
  if (shas.empty()) return {};
  std::lock_guard lk(mu_);
  auto tx = Transaction::Begin(db_);
  if (!tx) return util::Fail(tx.error());
  if (auto st = addOwnedLocked(shas); !st) return st;
  return tx->Commit();
}

util::Status ClientCatalog::Record(const std::string& bid, const std::vector<EntryVersion>& entries,
                                   const std::vector<std::string>& uploaded) {
  // With nothing to record there is no lock, no transaction and no change to the Version string.
  if (entries.empty() && uploaded.empty()) return {};
  std::lock_guard lk(mu_);
  auto tx = Transaction::Begin(db_);
  if (!tx) return util::Fail(tx.error());
  // Uploaded hashes go in first and in the same transaction as the entries, so a version and the
  // ownership of its content are committed together. An error further down returns before the
  // commit.
  if (auto st = addOwnedLocked(uploaded); !st) return st;
  const std::int64_t now = NowSeconds();
  // The views point into uploaded, which outlives the set. Hashes that came with this call are
  // found here and need no query.
  const std::unordered_set<std::string_view> just_owned(uploaded.begin(), uploaded.end());
  // A version never names content the client could not have read back itself.
  auto owned = [&](const std::string& sha) -> util::Status {
    if (just_owned.contains(sha)) return {};
    auto o = ownsLocked(sha);
    if (!o) return util::Fail(o.error());
    if (!*o)
      return util::Fail(std::string(kContentMissing) + ": " + sha + " was not uploaded by this client");
    return {};
  };
  // Lives for this call alone: a fid remembered from a transaction that did not commit must not
  // serve as a parent later.
  ParentMemo memo;
  for (const auto& e : entries) {
    // For a big file the chunks are checked and its own hash is not. An empty hash means an entry
    // without content, which has nothing to check.
    if (e.Big) {
      for (const auto& c : e.Chunks) {
        if (auto st = owned(c.Sha); !st) return st;
      }
    } else if (!e.Sha.empty()) {
      if (auto st = owned(e.Sha); !st) return st;
    }
    auto fid = ensureEntryLocked(e, &memo);
    if (!fid) return util::Fail(fid.error());
    // The number is used up even if the row exists and keeps its old vid, so vids may have gaps.
    const std::string new_vid = std::to_string(next_vid_++);
    // A version this backup had recorded already keeps its first vid.
    auto up = stmt(
        "INSERT INTO v (vid, fid, type, bid, meta, ts, sha, big) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (fid, bid) DO UPDATE SET type = excluded.type, meta = excluded.meta, ts = excluded.ts, "
        "sha = excluded.sha, big = excluded.big RETURNING vid");
    if (!up) return util::Fail(up.error());
    std::string vid;
    {
      ScopedReset r(**up);
      Statement& q = **up;
      for (auto st :
           {q.Bind(1, new_vid), q.Bind(2, *fid), q.Bind(3, e.Type), q.Bind(4, bid), q.Bind(5, e.Meta),
            q.Bind(6, now), q.Bind(7, e.Sha), q.Bind(8, static_cast<std::int64_t>(e.Big ? 1 : 0))}) {
        if (!st) return util::Fail(st.error());
      }
      // RETURNING gives the vid the row really has: the new one after an insert, the earlier one
      // after a conflict. Comparing the two tells the cases apart below.
      auto row = q.Step();
      if (!row) return util::Fail(row.error());
      if (!*row) return util::Fail("recording a version returned no vid");
      vid = q.Text(0);  // the change is made by the first step; the reset drops the rest
    }
    // A vid never used before has no chunk list to replace (versions are never deleted).
    if (vid != new_vid) {
      // Without this, an entry recorded again in the same backup would collide with its old chunks
      // on (vid, idx), and one that shrank from 5 chunks to 3 would keep chunks 3 and 4.
      auto del = stmt("DELETE FROM srv_chunks WHERE vid = ?");
      if (!del) return util::Fail(del.error());
      ScopedReset r(**del);
      if (auto st = (*del)->Bind(1, vid); !st) return st;
      if (auto row = (*del)->Step(); !row) return util::Fail(row.error());
    }
    // Comes after the delete, so that an entry that was big before and is small now loses its old
    // chunk list.
    if (!e.Big) continue;
    auto ins = stmt("INSERT INTO srv_chunks (vid, idx, sha, start, end) VALUES (?, ?, ?, ?, ?)");
    if (!ins) return util::Fail(ins.error());
    // The position becomes idx, the column Chunks sorts by to return the pieces in file order.
    for (std::size_t i = 0; i < e.Chunks.size(); ++i) {
      ScopedReset r(**ins);
      Statement& q = **ins;
      const auto& c = e.Chunks[i];
      for (auto st : {q.Bind(1, vid), q.Bind(2, static_cast<std::int64_t>(i)), q.Bind(3, c.Sha),
                      q.Bind(4, c.Start), q.Bind(5, c.End)}) {
        if (!st) return util::Fail(st.error());
      }
      if (auto row = q.Step(); !row) return util::Fail(row.error());
    }
  }
  return tx->Commit();
}

util::Status ClientCatalog::MarkDeleted(const std::string& bid, const std::vector<std::string>& fids) {
  // The list is handled in one transaction. Each entry keeps its row in f and gets a version of
  // type 'deleted' for this backup, so VersionAt reports the deletion from this bid on while
  // earlier bids still find the older versions.
  if (fids.empty()) return {};
  std::lock_guard lk(mu_);
  auto tx = Transaction::Begin(db_);
  if (!tx) return util::Fail(tx.error());
  const std::int64_t now = NowSeconds();
  for (const auto& fid : fids) {
    // The entry leaves deletion detection (abstract) and forgets its metadata, so that a file
    // that comes back with its old modification time is sent again.
    auto upd = stmt("UPDATE f SET abstract = 1, meta = '{}', mtime = NULL WHERE fid = ?");
    if (!upd) return util::Fail(upd.error());
    {
      ScopedReset r(**upd);
      if (auto st = (*upd)->Bind(1, fid); !st) return st;
      if (auto row = (*upd)->Step(); !row) return util::Fail(row.error());
      // Stops before the insert below, which would otherwise store a version for an fid that has
      // no row in f.
      if ((*upd)->Changes() == 0) return util::Fail("unknown fid " + fid);
    }
    auto up = stmt(
        "INSERT INTO v (vid, fid, type, bid, meta, ts, sha, big) VALUES (?, ?, 'deleted', ?, '{}', ?, '', 0) "
        "ON CONFLICT (fid, bid) DO UPDATE SET type = 'deleted', meta = '{}', ts = excluded.ts, sha = '', big "
        "= 0");
    if (!up) return util::Fail(up.error());
    ScopedReset r(**up);
    Statement& q = **up;
    // If this backup has a version of the entry already, the conflict clause turns that row into
    // the deletion and the new vid goes unused.
    for (auto st : {q.Bind(1, std::to_string(next_vid_++)), q.Bind(2, fid), q.Bind(3, bid), q.Bind(4, now)}) {
      if (!st) return util::Fail(st.error());
    }
    if (auto row = q.Step(); !row) return util::Fail(row.error());
  }
  return tx->Commit();
}

// ---- reading ----

util::Result<std::optional<FileRow>> ClientCatalog::GetFile(const std::string& fid) {
  std::lock_guard lk(mu_);
  auto s = stmt("SELECT fid, pfid, path, type, meta, abstract FROM f WHERE fid = ? LIMIT 1");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, fid); !st) return util::Fail(st.error());
  auto row = (*s)->Step();
  if (!row) return util::Fail(row.error());
  // No such fid is a good Result with an empty optional; only database errors fail.
  if (!*row) return std::optional<FileRow>();
  return std::optional<FileRow>(ReadFileRow(**s));
}

// In the order the entries were recorded: entries without content with their metadata, files as
// their content was stored, so that a restore reads the packs forward rather than all over them.
util::Result<std::vector<FileRow>> ClientCatalog::Children(const std::string& fid) {
  std::lock_guard lk(mu_);
  // rowid grows as rows are inserted, and updating an entry leaves it unchanged, so an entry keeps
  // its place from when it was first recorded. An fid of "-1" lists the top level.
  auto s = stmt("SELECT fid, pfid, path, type, meta, abstract FROM f WHERE pfid = ? ORDER BY rowid");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, fid); !st) return util::Fail(st.error());
  std::vector<FileRow> out;
  while (true) {
    auto row = (*s)->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
    out.push_back(ReadFileRow(**s));
  }
  return out;
}

util::Result<std::optional<VersionRow>> ClientCatalog::VersionAt(const std::string& fid,
                                                                 const std::string& bid) {
  std::lock_guard lk(mu_);
  // Takes the newest version at or below bid: with versions from the first and third backup,
  // asking for the second returns the first. The extra column is 1 when the content may be handed
  // out. Big files pass here because Chunks checks their pieces, and an empty hash passes because
  // there is no content.
  auto s = stmt(std::string("SELECT ") + kVersionColumns +
                ", big <> 0 OR sha = '' OR EXISTS (SELECT 1 FROM srv_owned o WHERE o.sha = v.sha)"
                " FROM v WHERE fid = ? AND bid <= ? ORDER BY bid DESC LIMIT 1");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, fid); !st) return util::Fail(st.error());
  if (auto st = (*s)->Bind(2, bid); !st) return util::Fail(st.error());
  auto row = (*s)->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::optional<VersionRow>();
  VersionRow v = ReadVersionRow(**s);
  // Fails with kContentMissing instead of returning a version whose hash is not in srv_owned.
  if ((*s)->Int64(7) == 0) return util::Fail(std::string(kContentMissing) + ": " + v.Sha);
  return std::optional<VersionRow>(std::move(v));
}

// Reads the newest version whatever its backup, without the ownership test that VersionAt makes,
// so a hash returned here may be one the client does not own.
util::Result<std::optional<VersionRow>> ClientCatalog::LatestVersion(const std::string& fid) {
  std::lock_guard lk(mu_);
  auto s = stmt(std::string("SELECT ") + kVersionColumns + " FROM v WHERE fid = ? ORDER BY bid DESC LIMIT 1");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, fid); !st) return util::Fail(st.error());
  auto row = (*s)->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::optional<VersionRow>();
  return std::optional<VersionRow>(ReadVersionRow(**s));
}

util::Result<std::optional<std::string>> ClientCatalog::LatestBid(const std::string& below) {
  std::lock_guard lk(mu_);
  // An empty below asks for the newest backup of all; otherwise the result is strictly older than
  // below.
  auto s = below.empty() ? stmt("SELECT MAX(bid) FROM b") : stmt("SELECT MAX(bid) FROM b WHERE bid < ?");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (!below.empty()) {
    if (auto st = (*s)->Bind(1, below); !st) return util::Fail(st.error());
  }
  auto row = (*s)->Step();
  if (!row) return util::Fail(row.error());
  // MAX over no rows still yields one row, holding NULL, so the null test is what detects that
  // there is no backup.
  if (!*row || (*s)->IsNull(0)) return std::optional<std::string>();
  return std::optional<std::string>((*s)->Text(0));
}

util::Result<std::vector<ChunkRef>> ClientCatalog::Chunks(const std::string& vid) {
  std::lock_guard lk(mu_);
  // The left join keeps chunks without an owned hash in the result, with 0 in the last column, so
  // that they raise an error below. An inner join would drop them silently and leave a hole in the
  // file.
  auto s = stmt(
      "SELECT c.sha, c.start, c.end, o.sha IS NOT NULL FROM srv_chunks c "
      "LEFT JOIN srv_owned o ON o.sha = c.sha WHERE c.vid = ? ORDER BY c.idx");
  if (!s) return util::Fail(s.error());
  ScopedReset r(**s);
  if (auto st = (*s)->Bind(1, vid); !st) return util::Fail(st.error());
  std::vector<ChunkRef> out;
  while (true) {
    auto row = (*s)->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
    if ((*s)->Int64(3) == 0) return util::Fail(std::string(kContentMissing) + ": chunk " + (*s)->Text(0));
    out.push_back(ChunkRef{(*s)->Text(0), (*s)->Int64(1), (*s)->Int64(2)});
  }
  // An unknown vid, or one without chunks, gives an empty list and no error.
  return out;
}

// Runs a query that must yield one integer; getting no row is an error, not a zero.
util::Result<std::int64_t> ClientCatalog::intLocked(std::string_view sql) {
  auto v = db_.QueryOne<std::int64_t>(sql, [](const Statement& s) { return s.Int64(0); });
  if (!v) return util::Fail(v.error());
  if (!*v) return util::Fail("no answer to " + std::string(sql));
  return **v;
}

// Rows changed through this connection (all of this server's writes), and data_version, which
// moves when another connection commits.
util::Result<std::string> ClientCatalog::versionLocked() {
  auto changes = intLocked("SELECT total_changes()");
  if (!changes) return util::Fail(changes.error());
  auto other = intLocked("PRAGMA main.data_version");
  if (!other) return util::Fail(other.error());
  // With 12 changes counted, 2 of them unnamed, and a data_version of 3, the name ends in "-10-3".
  // Subtracting unnamed_changes_ keeps new backups and exports from altering it.
  return opening_ + "-" + std::to_string(*changes - unnamed_changes_) + "-" + std::to_string(*other);
}

util::Result<std::string> ClientCatalog::Version() {
  std::lock_guard lk(mu_);
  return versionLocked();
}

util::Status ClientCatalog::Export(const std::string& dst, std::string* version) {
  std::lock_guard lk(mu_);
  // Read under the same lock as the copy, so no write through this object can fall between the
  // name and the rows it stands for.
  if (version) {
    auto v = versionLocked();
    if (!v) return util::Fail(v.error());
    *version = *v;
  }
  // SQLite counts rows written to an attached database in the same total, so the count is taken
  // before and after the copy.
  auto before = intLocked("SELECT total_changes()");
  if (!before) return util::Fail(before.error());
  {
    // The path is bound as a parameter, so quotes in a file name need no escaping.
    auto attach = db_.Prepare("ATTACH DATABASE ? AS out");
    if (!attach) return util::Fail(attach.error());
    if (auto st = attach->Bind(1, dst); !st) return st;
    if (auto row = attach->Step(); !row) return util::Fail(row.error());
  }
  // Wrapped in a lambda so that a failure at any of its steps still reaches the rollback, the
  // recount and the detach below.
  auto copy = [&]() -> util::Status {
    // A scratch file sent once and deleted: neither a journal nor flushes can protect anything.
    if (auto st = db_.Exec("PRAGMA out.journal_mode = OFF; PRAGMA out.synchronous = OFF;"); !st) return st;
    // CatalogDDL leaves out the srv_ tables, so chunk lists and ownership stay in this database.
    // The checked column is exported as 0 whatever its value here.
    if (auto st = db_.Exec(CatalogDDL("out")); !st) return st;
    // One transaction: the copy is the state between two writes of this catalog.
    return db_.Exec(
        "BEGIN;"
        "INSERT INTO out.f SELECT fid, pfid, path, label_path, type, virtual, abstract, meta, mtime, "
        "has_child, "
        "hidden, 0 FROM main.f;"
        "INSERT INTO out.v SELECT * FROM main.v;"
        "INSERT INTO out.b SELECT * FROM main.b;"
        "INSERT INTO out.stat SELECT * FROM main.stat;"
        "INSERT INTO out.info SELECT * FROM main.info;"
        "COMMIT;");
  };
  auto st = copy();
  // A statement that fails midway leaves the transaction open, and out can't be detached while it
  // is. If none was begun, the rollback merely fails, and its result is ignored.
  if (!st) (void)db_.Exec("ROLLBACK;");
  if (auto after = intLocked("SELECT total_changes()"); after) {
    // If the count went from 1000 to 1500, the 500 copied rows are taken out of later names.
    // Otherwise each export would change Version although the catalog stayed the same.
    unnamed_changes_ += *after - *before;
  } else {
    opening_ += "+";  // the export's own rows are unknown: the next name differs whatever happened
  }
  // Runs after success and failure alike, because the name out has to be free for the next export.
  // An error from the copy takes precedence over one from here.
  auto det = db_.Exec("DETACH DATABASE out");
  if (!st) return st;
  return det;
}

}  // namespace refserver
