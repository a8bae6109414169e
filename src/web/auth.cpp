// Users and authentication: the login, the user list and its changes, the tokens.
#include "web/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "platform/log.h"
#include "web/handlers.h"

namespace web {

// Digests the salt followed by the password and returns lowercase hex, 32 digits for MD5. Saved
// AuthPass values are compared with this exact text, so changing the order, the digest or the
// letter case would make existing passwords stop matching.
std::string HashPassword(const std::string& salt, const std::string& password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string input = salt + password;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Draws 64 random bytes a round and maps the accepted ones to letters until n are collected; byte
// 53 becomes 'b', as 53 % 52 is 1. A failed draw is repeated, and n = 0 returns an empty string
// without drawing.
std::string generateRandomAsciiLettersString(std::size_t n) {
  static const char* kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  while (out.size() < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    for (unsigned char c : b) {
      // 208 = 4 * 52: rejecting the rest keeps every letter equally likely.
      if (c < 208 && out.size() < n) out += kLetters[c % 52];
    }
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It needs equal lengths,
// hence the check before it.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<config::ConfigGlobalSecurityUser> CheckPassword(
    const std::vector<config::ConfigGlobalSecurityUser>& users, const std::string& name,
    const std::string& password) {
  for (const auto& u : users) {
    // An entry without a salt or a hash cannot match a password, not even an empty one.
    if (u.AuthUser != name || u.Salt.empty() || u.AuthPass.empty()) continue;
    if (ConstantTimeEquals(HashPassword(u.Salt, password), u.AuthPass)) return u;
  }
  return std::nullopt;
}

util::Clock::time_point TokenStore::now() const { return (clock_ ? *clock_ : util::Clock::Real()).Now(); }

// A token is 32 random bytes written as 64 hex digits, and it is the key of the map. The draw
// repeats until it succeeds, so the buffer is not used unfilled.
std::string TokenStore::Issue(const std::string& user) {
  unsigned char b[32];
  while (RAND_bytes(b, sizeof b) != 1) {
  }
  static const char* kHex = "0123456789abcdef";
  std::string tok;
  for (unsigned char c : b) {
    tok += kHex[c >> 4];
    tok += kHex[c & 15];
  }
  std::lock_guard lk(mu_);
  tokens_[tok] = {user, now()};
  return tok;
}

// Expires idle tokens first, then resolves the given one against the caller's user list. The
// returned record comes from that list rather than from the login, so changed rights apply to
// tokens already issued.
std::optional<config::ConfigGlobalSecurityUser> TokenStore::Lookup(
    const std::string& token, const std::vector<config::ConfigGlobalSecurityUser>& users) {
  std::lock_guard lk(mu_);
  const auto t = now();
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    // Strictly greater: a token idle for exactly kIdle is kept. The sweep covers the whole map, so
    // abandoned tokens go too, not just the one asked for.
    if (t - it->second.last_use > kIdle)
      it = tokens_.erase(it);
    else
      ++it;
  }
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  for (const auto& u : users) {
    if (u.AuthUser == it->second.user && !u.Salt.empty() && !u.AuthPass.empty()) {
      // Only a successful lookup restarts the idle period.
      it->second.last_use = t;
      return u;
    }
  }
  // The user is gone or has lost its salt or hash. Erasing the token keeps it from working again
  // if the same name is added later.
  tokens_.erase(it);
  return std::nullopt;
}

void TokenStore::DropUser(const std::string& user) {
  std::lock_guard lk(mu_);
  // The map is keyed by token, so finding a user's tokens takes a full scan; one user may hold
  // several.
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.user == user; });
}

void TokenStore::DropAll() {
  std::lock_guard lk(mu_);
  tokens_.clear();
}

namespace {

struct Received {
  std::string user, pass;
  bool config = false, restore = false, admin = false;
};

// Decodes receivedCredentials; missing keys keep their zero values.
util::Result<Received> DecodeCredentials(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    // An empty or blank body is reported as "EOF" instead of the parser's longer message.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return util::Fail("EOF");
    return util::Fail(e.what());
  }
  if (!j.is_object())
    return util::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into receivedCredentials");
  Received r;
  // A null counts as a missing key, and unknown keys are ignored. A value of the wrong type, such
  // as "yes" for allow_admin, throws in get and fails the whole request.
  try {
    if (j.contains("auth_user") && !j["auth_user"].is_null()) r.user = j["auth_user"].get<std::string>();
    if (j.contains("auth_pass") && !j["auth_pass"].is_null()) r.pass = j["auth_pass"].get<std::string>();
    if (j.contains("allow_config") && !j["allow_config"].is_null()) r.config = j["allow_config"].get<bool>();
    if (j.contains("allow_restore") && !j["allow_restore"].is_null())
      r.restore = j["allow_restore"].get<bool>();
    if (j.contains("allow_admin") && !j["allow_admin"].is_null()) r.admin = j["allow_admin"].get<bool>();
  } catch (const json::exception& e) {
    return util::Fail(e.what());
  }
  return r;
}

// The caller picks the status word: the login answers "ok", "ko" or "nok", while the user list
// handlers answer "OK" or "KO". The rights default to false, so error replies grant nothing.
ojson AuthResponse(const std::string& status, const std::string& error, bool c = false, bool r = false,
                   bool a = false) {
  ojson j;
  j["status"] = status;
  j["error"] = error;
  j["allow_config"] = c;
  j["allow_restore"] = r;
  j["allow_admin"] = a;
  return j;
}

util::Result<config::Config> ReadCreated() {
  // A failed creation is only logged; the read that follows decides whether the caller gets a
  // configuration.
  if (auto st = config::CreateConfigFileIfMissing(); !st) logging::Error(st.error());
  return config::ReadConfig();
}

}  // namespace

void AuthenticateHandler(Env& env, const Request& req, Reply& out) {
  auto cfg = ReadCreated();
  if (!cfg) {
    // Unreadable users: nobody is let in.
    logging::Error(cfg.error());
    out.status = 500;
    out.Json(AuthResponse("ko", cfg.error().message()));
    return;
  }
  const auto& users = cfg->Global.Security.Users;
  // Answered before the body is decoded, so even an empty body gets this reply, which carries no
  // token.
  if (users.empty()) {
    out.status = 200;
    out.Json(AuthResponse("ok", "", true, true, true));
    return;
  }
  auto rc = DecodeCredentials(req.body);
  if (!rc) {
    out.status = 400;
    out.Json(AuthResponse("ko", rc.error().message()));
    return;
  }
  if (auto u = CheckPassword(users, rc->user, rc->pass)) {
    ojson a = AuthResponse("ok", "", u->AllowConfig, u->AllowRestore, u->AllowAdmin);
    // The token is added only here, after the password matched, so the other replies have no such
    // key.
    a["token"] = env.tokens.Issue(u->AuthUser);
    out.status = 200;
    out.Json(a, false);
    return;
  }
  // An unknown name and a wrong password get the same reply, so it does not tell which names
  // exist.
  out.status = 401;
  out.Json(AuthResponse("nok", "User and/or password don't match saved credentials."));
}

void CredentialsListHandler(Env&, const Request&, Reply& out) {
  auto cfg = ReadCreated();
  if (!cfg) {
    out.status = 400;
    out.Json(AuthResponse("KO", cfg.error().message()));
    return;
  }
  // Starts as an array because a default json value is null, and an empty user list should print
  // as [].
  ojson list = ojson::array();
  for (const auto& u : cfg->Global.Security.Users) {
    // Salt and AuthPass are left out on purpose: the hashes stay on the server.
    ojson e;
    e["auth_user"] = u.AuthUser;
    e["allow_config"] = u.AllowConfig;
    e["allow_restore"] = u.AllowRestore;
    e["allow_admin"] = u.AllowAdmin;
    list.push_back(std::move(e));
  }
  out.status = 200;
  out.Json(list);
}

// Adds the named user or changes the existing one, then saves the whole configuration. The body is
// decoded first, so a malformed request leaves the file untouched.
void CredentialsUpdateHandler(Env&, const Request& req, Reply& out) {
  auto rc = DecodeCredentials(req.body);
  if (!rc) {
    out.status = 400;
    out.Json(AuthResponse("KO", rc.error().message()));
    return;
  }
  auto cfg = ReadCreated();
  if (!cfg) {
    out.status = 400;
    out.Json(AuthResponse("KO", cfg.error().message()));
    return;
  }
  auto& users = cfg->Global.Security.Users;
  auto it = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.AuthUser == rc->user; });
  if (it == users.end()) {
    config::ConfigGlobalSecurityUser u;
    u.AuthUser = rc->user;
    users.push_back(u);
    // push_back may move the vector's storage, so the iterator is taken again and points to the
    // new entry.
    it = users.end() - 1;
    it->Salt = generateRandomAsciiLettersString(16);
    it->AuthPass = HashPassword(it->Salt, rc->pass);
  } else if (!rc->pass.empty()) {
    // A new password gets a fresh salt. An empty one skips this branch, so the rights of an
    // existing user can be changed without resending the password.
    it->Salt = generateRandomAsciiLettersString(16);
    it->AuthPass = HashPassword(it->Salt, rc->pass);
  }
  // The rights are replaced, not merged: a flag missing from the request decodes as false and is
  // switched off.
  it->AllowConfig = rc->config;
  it->AllowRestore = rc->restore;
  it->AllowAdmin = rc->admin;
  if (auto st = cfg->Save(); !st) logging::Error(st.error());
  out.status = 200;
  out.Json(AuthResponse("OK", ""));
}

void CredentialsDeleteHandler(Env& env, const Request& req, Reply& out) {
  // Read without creating a missing file first, unlike the other handlers.
  auto cfg = config::ReadConfig();
  if (!cfg) {
    out.status = 400;
    out.Json(AuthResponse("KO", cfg.error().message()));
    return;
  }
  auto rc = DecodeCredentials(req.body);
  if (!rc) {
    out.status = 400;
    out.Json(AuthResponse("KO", rc.error().message()));
    return;
  }
  auto& sec = cfg->Global.Security;
  // A name removes that user; a missing, null or empty auth_user takes the other branch and clears
  // the whole list.
  if (!rc->user.empty()) {
    std::erase_if(sec.Users, [&](const auto& u) { return u.AuthUser == rc->user; });
    // Dropped at once, so old tokens cannot come back to life if the name is added again before a
    // lookup discards them.
    env.tokens.DropUser(rc->user);
  } else {
    sec.Users.clear();
    // The section also has a user, hash and salt of its own outside the list; they are cleared
    // along with it.
    sec.AuthUser.clear();
    sec.AuthPass.clear();
    sec.Salt.clear();
    env.tokens.DropAll();
  }
  if (auto st = cfg->Save(); !st) logging::Error(st.error());
  out.status = 200;
  out.Json(AuthResponse("OK", ""));
}

}  // namespace web
