// Users of the interface: salted MD5 password hashes and the in-memory login tokens.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/clock.h"

namespace web {

// MD5 of salt followed by password, lower-case hex.
std::string HashPassword(const std::string& salt, const std::string& password);
// 16 letters drawn uniformly from a-z and A-Z with the secure random source.
std::string generateRandomAsciiLettersString(std::size_t n);
// Compares without an early exit, so timing tells nothing about where the texts differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b);
// The first user named `name` with a salt and a hash whose hash matches the password.
std::optional<config::ConfigGlobalSecurityUser> CheckPassword(
    const std::vector<config::ConfigGlobalSecurityUser>& users, const std::string& name,
    const std::string& password);

// Login tokens: 32 random bytes as hex, kept in memory only, forgotten after 12 hours without use
// and as soon as their user is gone.
class TokenStore {
 public:
  static constexpr std::chrono::hours kIdle{12};
  explicit TokenStore(util::Clock* clock = nullptr) : clock_(clock) {}

  std::string Issue(const std::string& user);
  // The user of a live token that still exists in users (its current permissions), refreshing
  // the token's idle time. Tokens of vanished users are dropped.
  std::optional<config::ConfigGlobalSecurityUser> Lookup(
      const std::string& token, const std::vector<config::ConfigGlobalSecurityUser>& users);
  void DropUser(const std::string& user);
  void DropAll();

 private:
  util::Clock::time_point now() const;
  struct Entry {
    std::string user;
    util::Clock::time_point last_use;
  };
  util::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, Entry> tokens_;
};

}  // namespace web
