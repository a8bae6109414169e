// The server's own records: registered clients (client keys kept only as SHA-256 digests), the
// configuration changes queued for them, and the events they post to "/log".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/sqlite.h"
#include "util/error.h"

namespace refserver {

struct Registration {
  std::string Uid;
  std::string Key;  // returned once, never stored
};

// SHA-256 of a text, lower-case hex.
std::string Sha256Hex(const std::string& text);

class Registry {
 public:
  // dir/server.db, and dir/clients/<uid>/ for each client.
  static util::Result<std::unique_ptr<Registry>> Open(const std::string& dir);
  ~Registry();

  util::Result<Registration> Register(const std::string& name, const std::string& contract);
  // True when uid is registered with this key (compared in constant time, on digests).
  bool Check(const std::string& uid, const std::string& key);
  bool Known(const std::string& uid);
  std::string ClientDir(const std::string& uid) const { return dir_ + "/clients/" + uid; }
  // The machine name given at registration, for the catalog's info table.
  std::map<std::string, std::string> Info(const std::string& uid);

  util::Status QueueUpdate(const std::string& uid, const std::string& key, const std::string& value);
  // The queued updates in order; the queue is then empty.
  util::Result<std::vector<std::pair<std::string, std::string>>> TakeUpdates(const std::string& uid);

  // One event per line in clients/<uid>/log.jsonl.
  util::Status AppendLog(const std::string& uid, const nlohmann::json& event);
  std::vector<nlohmann::json> Logs(const std::string& uid);

 private:
  Registry() = default;
  std::mutex mu_;
  std::string dir_;
  catalog::sql::Database db_;
  struct Client {
    std::string key_sha256, name, contract;
  };
  std::map<std::string, Client> clients_;
  std::mutex log_mu_;
};

}  // namespace refserver
