/*
 * Keeps the server's client registrations, a queue of key/value updates per client and a JSON
 * event log per client. Client rows are stored in SQLite and mirrored in a map that is filled on
 * open and extended by each registration, so key checks and lookups are answered from memory. The
 * update queue lives in the database alone, and the logs are plain files in the clients'
 * directories. One mutex guards the map and the database connection after opening, a second one
 * the log files, so logging does not wait for database work.
 */
#include "registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>

#include "chunker/sha1.h"

namespace refserver {

using catalog::sql::Database;
using catalog::sql::OpenMode;

namespace {

// RAND_bytes reports success with exactly 1, so any other result becomes an error and no weaker
// source is tried. The text is twice as long as the byte count: 8 bytes give 16 hex digits.
util::Result<std::string> RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return util::Fail("no secure random bytes");
  }
  return chunker::Hex(raw);
}

}  // namespace

std::string Sha256Hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
  return chunker::Hex(std::string(reinterpret_cast<const char*>(out), len));
}

// The directories come first because SQLite creates a missing database file but not its parent
// directory.
util::Result<std::unique_ptr<Registry>> Registry::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/clients", ec);
  if (ec) return util::Fail("create " + dir + "/clients: " + ec.message());
  auto db = Database::Open(dir + "/server.db", OpenMode::ReadWriteCreate);
  if (!db) return util::Fail(db.error());
  std::unique_ptr<Registry> r(new Registry());
  r->dir_ = dir;
  r->db_ = std::move(*db);
  // The timeout is set first, so the statements after it already run with the 5 second wait for
  // locks. AUTOINCREMENT ids keep growing and are not reused after deletes, which lets TakeUpdates
  // use id order as queue order.
  if (auto st = r->db_.Exec(
          "pragma busy_timeout = 5000; pragma journal_mode = WAL;"
          "CREATE TABLE IF NOT EXISTS clients (uid TEXT PRIMARY KEY, key_sha256 TEXT NOT NULL, name TEXT, "
          "contract TEXT, created TEXT);"
          "CREATE TABLE IF NOT EXISTS vupdates (id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT, key TEXT, "
          "value TEXT);");
      !st) {
    return util::Fail(st.error());
  }
  auto q = r->db_.Prepare("SELECT uid, key_sha256, name, contract FROM clients");
  if (!q) return util::Fail(q.error());
  while (true) {
    auto row = q->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
    r->clients_[q->Text(0)] = Client{q->Text(1), q->Text(2), q->Text(3)};
  }
  return r;
}

Registry::~Registry() { (void)db_.Close(); }

// The plain key leaves through the returned Registration; the table and the map get its SHA-256,
// so a lost key cannot be read back. The directory is made before the row, so a failed insert can
// leave an empty directory but no client without one.
util::Result<Registration> Registry::Register(const std::string& name, const std::string& contract) {
  auto uid = RandomHex(8);
  auto key = RandomHex(24);
  if (!uid || !key) return util::Fail(!uid ? uid.error() : key.error());
  std::lock_guard lk(mu_);
  std::error_code ec;
  std::filesystem::create_directories(ClientDir(*uid), ec);
  if (ec) return util::Fail("create " + ClientDir(*uid) + ": " + ec.message());
  auto ins = db_.Prepare(
      "INSERT INTO clients (uid, key_sha256, name, contract, created) VALUES (?, ?, ?, ?, datetime('now'))");
  if (!ins) return util::Fail(ins.error());
  Client c{Sha256Hex(*key), name, contract};
  // The list is built first, so all four binds have run before the loop returns the first error.
  for (auto st :
       {ins->Bind(1, *uid), ins->Bind(2, c.key_sha256), ins->Bind(3, name), ins->Bind(4, contract)}) {
    if (!st) return util::Fail(st.error());
  }
  if (auto row = ins->Step(); !row) return util::Fail(row.error());
  // The map changes after the insert has succeeded, so memory does not accept a client that the
  // database refused.
  clients_[*uid] = std::move(c);
  return Registration{*uid, *key};
}

// The stored hash is copied under the lock and the hashing runs outside it. CRYPTO_memcmp takes
// the same time wherever the first difference lies; it reads one length from both buffers, so the
// sizes must be compared first.
bool Registry::Check(const std::string& uid, const std::string& key) {
  std::string want;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(uid);
    if (it == clients_.end()) return false;
    want = it->second.key_sha256;
  }
  std::string got = Sha256Hex(key);
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

bool Registry::Known(const std::string& uid) {
  std::lock_guard lk(mu_);
  return clients_.contains(uid);
}

std::map<std::string, std::string> Registry::Info(const std::string& uid) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(uid);
  if (it == clients_.end()) return {};
  return {{"machine", it->second.name},
          {"contract", it->second.contract},
          {"uid", uid},
          {"server", "vexo-refserver"}};
}

// Rows for the same key are not merged: two updates of one key are both delivered, oldest first.
util::Status Registry::QueueUpdate(const std::string& uid, const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  auto ins = db_.Prepare("INSERT INTO vupdates (uid, key, value) VALUES (?, ?, ?)");
  if (!ins) return util::Fail(ins.error());
  for (auto st : {ins->Bind(1, uid), ins->Bind(2, key), ins->Bind(3, value)}) {
    if (!st) return st;
  }
  if (auto row = ins->Step(); !row) return util::Fail(row.error());
  return {};
}

// Reading and deleting share one transaction and one hold of the mutex, so QueueUpdate cannot add
// a row between the two that would be deleted unread. The updates are returned after the commit
// succeeds; from then on the caller holds the sole copy.
util::Result<std::vector<std::pair<std::string, std::string>>> Registry::TakeUpdates(const std::string& uid) {
  std::lock_guard lk(mu_);
  auto tx = catalog::sql::Transaction::Begin(db_);
  if (!tx) return util::Fail(tx.error());
  std::vector<std::pair<std::string, std::string>> out;
  {
    auto q = db_.Prepare("SELECT key, value FROM vupdates WHERE uid = ? ORDER BY id");
    if (!q) return util::Fail(q.error());
    if (auto st = q->Bind(1, uid); !st) return util::Fail(st.error());
    while (true) {
      auto row = q->Step();
      if (!row) return util::Fail(row.error());
      if (!*row) break;
      out.emplace_back(q->Text(0), q->Text(1));
    }
    auto del = db_.Prepare("DELETE FROM vupdates WHERE uid = ?");
    if (!del) return util::Fail(del.error());
    if (auto st = del->Bind(1, uid); !st) return util::Fail(st.error());
    if (auto row = del->Step(); !row) return util::Fail(row.error());
  }
  if (auto st = tx->Commit(); !st) return util::Fail(st.error());
  return out;
}

// dump() without an indent escapes line breaks inside strings, so each event stays on one line, as
// Logs expects.
util::Status Registry::AppendLog(const std::string& uid, const nlohmann::json& event) {
  std::lock_guard lk(log_mu_);
  std::ofstream f(ClientDir(uid) + "/log.jsonl", std::ios::app);
  f << event.dump() << '\n';
  // Flushing before the test brings buffered write errors into the stream state; a failed open is
  // caught by the same test.
  f.flush();
  if (!f) return util::Fail("write " + ClientDir(uid) + "/log.jsonl failed");
  return {};
}

// A missing log gives an empty list. Parsing runs with exceptions off, and a line that is not
// valid JSON is skipped: three lines with a broken second one yield two events.
std::vector<nlohmann::json> Registry::Logs(const std::string& uid) {
  std::lock_guard lk(log_mu_);
  std::vector<nlohmann::json> out;
  std::ifstream f(ClientDir(uid) + "/log.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace refserver
