// Users, tokens and permissions; cross-site and foreign-host refusals.
#include <openssl/md5.h>

#include "config/config.h"
#include "util/clock.h"
#include "web/auth.h"
#include "web_fixture.h"

namespace webtest {
namespace {

// The hash is the hex MD5 of the salt followed directly by the password, so ("a", "bc") and ("ab",
// "c") both hash the text "abc".
TEST(PasswordHash, SaltComesBeforeThePassword) {
  // MD5("abc") is the RFC 1321 test vector.
  EXPECT_EQ(web::HashPassword("a", "bc"), "9098b617171e5464c43a69093fed6963");
  EXPECT_EQ(web::HashPassword("ab", "c"), "9098b617171e5464c43a69093fed6963");
  EXPECT_NE(web::HashPassword("bc", "a"), "9098b617171e5464c43a69093fed6963");
  EXPECT_EQ(web::HashPassword("", ""), "d47674ac2c7e54972b55dccb0338e717");
}

TEST(PasswordHash, SaltsAreSixteenLettersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = web::generateRandomAsciiLettersString(16);
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PasswordHash, CandidatesNeedSaltAndHashAndExactName) {
  // After name, hash and salt the flags are AllowConfig, AllowRestore and AllowAdmin. This hash
  // does match "pw" with an empty salt, so the refusal below comes from the missing salt.
  config::ConfigGlobalSecurityUser nosalt{"admin", web::HashPassword("", "pw"), "", true, true, true};
  config::ConfigGlobalSecurityUser upper{"Admin", web::HashPassword("SALT", "pw"), "SALT", false, true,
                                         false};
  // Two entries share a name but hold different salts, passwords and flags. The flag read back
  // below tells which one matched, so the search must go on past the first "dup" when its password
  // fails.
  config::ConfigGlobalSecurityUser first{"dup", web::HashPassword("AAAA", "one"), "AAAA", true, false, false};
  config::ConfigGlobalSecurityUser second{"dup", web::HashPassword("BBBB", "two"), "BBBB", false, false,
                                          true};
  std::vector<config::ConfigGlobalSecurityUser> users{nosalt, upper, first, second};
  EXPECT_FALSE(web::CheckPassword(users, "admin", "pw"));
  ASSERT_TRUE(web::CheckPassword(users, "Admin", "pw"));
  EXPECT_TRUE(web::CheckPassword(users, "Admin", "pw")->AllowRestore);
  EXPECT_FALSE(web::CheckPassword(users, "Admin", "PW"));
  EXPECT_TRUE(web::CheckPassword(users, "dup", "one")->AllowConfig);
  EXPECT_TRUE(web::CheckPassword(users, "dup", "two")->AllowAdmin);
}

// Runs on a hand-moved clock, so hours of idling cost no time. Lookup needs both an unexpired
// token and its user in the list passed in.
TEST(Tokens, ExpireAfterTwelveIdleHoursAndDieWithTheirUser) {
  util::ManualClock clock;
  web::TokenStore store(&clock);
  std::vector<config::ConfigGlobalSecurityUser> users{{"u", "h", "s", true, false, false}};
  const std::string t = store.Issue("u");
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(store.Issue("u"), t);
  clock.Advance(std::chrono::hours(11));
  ASSERT_TRUE(store.Lookup(t, users));  // use refreshes the idle time
  // Now 22 hours after issue, yet only 11 since the last successful lookup, which is what counts.
  clock.Advance(std::chrono::hours(11));
  ASSERT_TRUE(store.Lookup(t, users));
  clock.Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  EXPECT_FALSE(store.Lookup(t, users));

  const std::string t2 = store.Issue("u");
  EXPECT_FALSE(store.Lookup(t2, {}));  // the user is gone: so is the token
  // Putting the user back does not revive the token: the failed lookup has dropped it.
  EXPECT_FALSE(store.Lookup(t2, users));
  EXPECT_FALSE(store.Lookup("", users));
}

// Starts a server with four users made through the API: admin holds every right, restorer only
// allow_restore, editor only allow_config and viewer none.
class AuthTest : public WebServerTest {
 protected:
  void SetUp() override {
    // The base sets the configuration paths, so it must run before the file is written; the server
    // must be up before AddUser, which works over HTTP.
    WebServerTest::SetUp();
    WriteBasicConfig();
    Start();
    // No user yet: the first one is created without credentials.
    AddUser("", "admin", "adminpw", true, true, true);
    admin_ = Login("admin", "adminpw");
    AddUser(admin_, "restorer", "r", false, true, false);
    AddUser(admin_, "viewer", "v", false, false, false);
    AddUser(admin_, "editor", "e", true, false, false);
  }

  // Also updates a user that exists; an empty pw then leaves the old password in place. The ASSERT
  // ends this helper only, not the test that called it.
  void AddUser(const std::string& token, const std::string& name, const std::string& pw, bool c, bool r,
               bool a) {
    auto res = CallJson("POST", "/credentials",
                        json{{"auth_user", name},
                             {"auth_pass", pw},
                             {"allow_config", c},
                             {"allow_restore", r},
                             {"allow_admin", a}},
                        Bearer(token));
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // Returns an empty string when the login is refused, so a test can compare the result with "".
  std::string Login(const std::string& name, const std::string& pw) {
    auto a = CallJson("POST", "/authenticate", json{{"auth_user", name}, {"auth_pass", pw}});
    if (a.status != 200) return "";
    return a.Json().value("token", "");
  }

  static httplib::Headers Bearer(const std::string& token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
  }

  std::string admin_;
};

TEST_F(AuthTest, LoginAnswers) {
  auto ok = CallJson("POST", "/authenticate", json{{"auth_user", "restorer"}, {"auth_pass", "r"}}).Json();
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["allow_restore"], true);
  EXPECT_EQ(ok["allow_config"], false);
  EXPECT_EQ(ok["token"].get<std::string>().size(), 64u);
  auto bad = CallJson("POST", "/authenticate", json{{"auth_user", "restorer"}, {"auth_pass", "R"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Json()["error"], "User and/or password don't match saved credentials.");
  EXPECT_FALSE(bad.Json().contains("token"));
  // With users present an empty body is a bad request, 400; with none the same call is answered
  // with full rights, as DeletingEveryUserReopensTheApi shows.
  auto empty = Call("POST", "/authenticate", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Json()["status"], "ko");
}

TEST_F(AuthTest, PermissionMatrix) {
  const std::string restorer = Login("restorer", "r"), viewer = Login("viewer", "v"),
                    editor = Login("editor", "e");
  ASSERT_FALSE(restorer.empty());
  struct Route {
    std::string method, path, body;
  };
  const Route routes[] = {
      {"GET", "/version", ""},
      {"GET", "/jobs", ""},
      {"GET", "/jobs/backup1/progress", ""},
      {"POST", "/rename_job", R"({"jobid":"backup1","label":"First"})"},
      {"GET", "/jobs/backup1/resto_treenode/?path=", ""},
      {"GET", "/credentials", ""},
  };
  // 401 means that no user stands behind the request, 403 that the user is known but lacks the
  // right. The restorer, for example, may open the restore tree (200) but not rename a job (403),
  // while /version answers without a token.
  struct Row {
    std::string who, token;
    std::vector<int> want;  // one per route
  } rows[] = {
      {"none", "", {200, 401, 401, 401, 401, 401}},
      {"forged", std::string(64, 'a'), {200, 401, 401, 401, 401, 401}},
      {"viewer", viewer, {200, 200, 200, 403, 403, 403}},
      {"restorer", restorer, {200, 200, 200, 403, 200, 403}},
      {"editor", editor, {200, 200, 200, 200, 403, 403}},
      {"admin", admin_, {200, 200, 200, 200, 200, 200}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < std::size(routes); ++i) {
      auto a = Call(routes[i].method, routes[i].path, routes[i].body, Bearer(row.token));
      EXPECT_EQ(a.status, row.want[i]) << row.who << " " << routes[i].method << " " << routes[i].path;
    }
  }
}

TEST_F(AuthTest, DeletedUsersLoseTheirTokens) {
  const std::string restorer = Login("restorer", "r");
  // Proves that the token worked, so the 401 further down comes from the deletion.
  ASSERT_EQ(Call("GET", "/jobs", "", Bearer(restorer)).status, 200);
  ASSERT_EQ(CallJson("DELETE", "/credentials", json{{"auth_user", "restorer"}}, Bearer(admin_)).status, 200);
  EXPECT_EQ(Call("GET", "/jobs", "", Bearer(restorer)).status, 401);
  EXPECT_EQ(Login("restorer", "r"), "");
}

TEST_F(AuthTest, PermissionChangeWithEmptyPasswordKeepsThePassword) {
  AddUser(admin_, "viewer", "", true, true, false);
  const std::string viewer = Login("viewer", "v");
  ASSERT_FALSE(viewer.empty());
  EXPECT_EQ(Call("POST", "/rename_job", R"({"jobid":"backup1","label":"x"})", Bearer(viewer)).status, 200);
  auto list = Call("GET", "/credentials", "", Bearer(admin_));
  EXPECT_EQ(list.body.find("auth_pass"), std::string::npos);
  EXPECT_EQ(list.body.find("salt"), std::string::npos);
  // Still the four users of SetUp: the second POST for viewer changed its entry instead of adding
  // one.
  EXPECT_EQ(list.Json().size(), 4u);
}

TEST_F(AuthTest, DeletingEveryUserReopensTheApi) {
  // A missing body is refused and must not count as an empty auth_user, which in the next request
  // deletes everyone.
  auto bad = Call("DELETE", "/credentials", "", Bearer(admin_));
  EXPECT_EQ(bad.status, 400);
  ASSERT_EQ(CallJson("DELETE", "/credentials", json{{"auth_user", ""}}, Bearer(admin_)).status, 200);
  EXPECT_EQ(Call("GET", "/jobs").status, 200);
  auto login = Call("POST", "/authenticate", "").Json();
  EXPECT_EQ(login["allow_admin"], true);
}

TEST_F(AuthTest, NonLoopbackNeedsAUser) {
  // This server and those below share the process's configuration with the running one, so user
  // changes made over HTTP decide whether Bind agrees. They are bound but never served.
  web::Server with_users(web::Context{});
  auto ok = with_users.Bind("0.0.0.0:0");
  EXPECT_TRUE(ok.has_value());
  ASSERT_EQ(CallJson("DELETE", "/credentials", json{{"auth_user", ""}}, Bearer(admin_)).status, 200);
  web::Server open(web::Context{});
  auto refused = open.Bind("0.0.0.0:0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("create a user first"), std::string::npos);
  web::Server all(web::Context{});
  EXPECT_FALSE(all.Bind(":0").has_value());
  web::Server loop(web::Context{});
  EXPECT_TRUE(loop.Bind("localhost:0").has_value());
}

class CrossSiteTest : public WebServerTest {};

// There are no users here, so requests need no token and a 403 comes from the Origin or Host
// check.
TEST_F(CrossSiteTest, ForeignOriginsAndHostsAreRefused) {
  WriteBasicConfig();
  Start();
  const std::string own = "127.0.0.1:" + std::to_string(port());
  // A neighbouring port that cannot equal the server's own; 65535 + 1 is not a valid port, so it
  // becomes 1.
  const std::string other_port = "127.0.0.1:" + std::to_string(port() + 1 == 65536 ? 1 : port() + 1);
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"ForeignOriginPost", "POST", "/rename_job", {{"Origin", "http://evil.example"}}, 403},
      {"NullOriginPost", "POST", "/rename_job", {{"Origin", "null"}}, 403},
      {"ForeignOriginGet", "GET", "/jobs", {{"Origin", "http://evil.example"}}, 200},
      {"OwnOriginPost", "POST", "/rename_job", {{"Origin", "http://" + own}}, 200},
      {"NoOriginPost", "POST", "/rename_job", {}, 200},
      {"RebindingHost", "GET", "/jobs", {{"Host", "evil.example:" + std::to_string(port())}}, 403},
      {"OtherPort", "GET", "/jobs", {{"Host", other_port}}, 403},
      {"LocalhostHost", "GET", "/jobs", {{"Host", "localhost:" + std::to_string(port())}}, 200},
      {"V6LoopbackHost", "GET", "/jobs", {{"Host", "[::1]:" + std::to_string(port())}}, 200},
      {"HostWithoutPort", "GET", "/jobs", {{"Host", "127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    // Taken anew for each case because the accepted POSTs may change the file, while a refused one
    // must leave it as it was.
    const std::string before = ReadConf();
    auto a = Call(c.method, c.path, c.method == "POST" ? R"({"jobid":"backup1","label":"Changed"})" : "",
                  c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(ReadConf(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace webtest
