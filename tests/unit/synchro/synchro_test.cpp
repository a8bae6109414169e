// Catalog download and machine registration against fake servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/install.h"
#include "app/vapp.h"
#include "catalog/localdb.h"
#include "catalog/synchro.h"
#include "compression/gzip.h"
#include "compression/io.h"
#include "config/config.h"
#include "config/paths.h"
#include "engine/progress.h"
#include "protocol/client.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kJob[] = "backup1";

std::string Gzip(const std::string& data) {
  std::string out;
  compression::StringWriter sink(&out);
  auto w = compression::GzipWriter::New(&sink);
  if (!w) return "";
  (void)(*w)->Write(data.data(), data.size());
  (void)(*w)->Close();
  return out;
}

// A header's first value, names compared without regard to case; "<absent>" when missing.
std::string HeaderOf(const testsupport::Recorded& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return "<absent>";
}

// Bytes that gzip cannot shrink much, so half of the compressed body is half of the stream.
std::string Noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The backup server's "/dbm" and "/register" on 127.0.0.1. The catalog goes out as
// application/octet-stream, which httplib never compresses a second time on its own.
class FakeServer {
 public:
  struct Dbm {
    int status = 200;
    std::string body;
    std::size_t cut_at = std::string::npos;  // bytes sent before the connection is closed
    std::string version;                     // the catalog's name, sent with it when not empty
  };

  FakeServer() {
    srv_.Get("/dbm", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      Dbm d = dbm();
      if (!d.version.empty() && req.get_header_value("vserver-catalog-version") == d.version) {
        res.status = 304;
        return;
      }
      res.status = d.status;
      if (!d.version.empty()) res.set_header("vserver-catalog-version", d.version);
      if (d.cut_at == std::string::npos) {
        res.set_content(d.body, "application/octet-stream");
        return;
      }
      // The declared length is the whole body; the provider stops after cut_at bytes.
      auto body = std::make_shared<std::string>(d.body);
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [body, cut = d.cut_at](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= cut) return false;
            sink.write(body->data() + offset, std::min(length, cut - offset));
            return true;
          });
    });
    srv_.Put("/register", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lk(mu_);
      res.set_content(register_answer_, "application/json");
    });
    run_.Start(srv_);
  }
  std::string url() const { return run_.url(); }
  void SetDbm(Dbm d) {
    std::lock_guard lk(mu_);
    dbm_ = std::move(d);
  }
  void SetRegisterAnswer(std::string a) {
    std::lock_guard lk(mu_);
    register_answer_ = std::move(a);
  }
  std::vector<testsupport::Recorded> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }

 private:
  void Record(const httplib::Request& req) {
    testsupport::Recorded r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::lock_guard lk(mu_);
    reqs_.push_back(std::move(r));
  }
  Dbm dbm() {
    std::lock_guard lk(mu_);
    return dbm_;
  }

  httplib::Server srv_;
  std::mutex mu_;
  Dbm dbm_;
  std::string register_answer_;
  std::vector<testsupport::Recorded> reqs_;
  testsupport::ServerThread run_;  // last: stops the server before the state its handlers use goes
};

class SynchroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    fs::create_directories(data_);
    conf_ = dir_ / "vexo.conf";
    setenv("VEXO_CONFIG_FILE", conf_.c_str(), 1);
    setenv("VEXO_ALT_DATADIR", data_.c_str(), 1);
    config::SetAltDataDir(data_.string());  // the folder is read once per process
    config::SetRescheduleLauncher([] {});
    app_ = app::NewVAppWithModules({});
    opts_.Clock = &clock_;
  }
  void TearDown() override {
    unsetenv("VEXO_CONFIG_FILE");
    unsetenv("VEXO_ALT_DATADIR");
  }

  // A registered job pointing at server.
  void WriteRegisteredJob(const std::string& server) {
    config::Config cfg;
    config::JobConfig j;
    j.Key = kJob;
    j.Label = "Old label";
    j.Params.Server = server;
    j.Params.Clientid = "uid-1";
    j.Params.Clientkey = "client-key-1";
    j.Params.Registered = true;
    j.Params.Active = 1;
    j.Files.Include = {"/srv/data"};
    j.Script.BeforeBackup = "/opt/pre.sh";
    j.Hypervisors.push_back({"h1", "proxmox", "https://pve:8006", false, "root", "pw"});
    cfg.Jobs[kJob] = j;
    ASSERT_TRUE(cfg.Save(conf_.string()));
  }

  // Names in the data folder other than the catalog, the progress file and the log.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      std::string n = e.path().filename().string();
      if (n != std::string(kJob) + ".db" && n != std::string(kJob) + "-progress.json" &&
          !n.starts_with("vexo.log"))
        out.push_back(n);
    }
    return out;
  }

  testsupport::TempDir dir_;
  fs::path data_, conf_;
  std::shared_ptr<app::VApp> app_;
  util::ManualClock clock_;
  protocol::ClientOptions opts_;
};

TEST_F(SynchroTest, CompleteDownloadReplacesCatalog) {
  const std::string fresh = "SQLite format 3 fresh catalog" + Noise(4096);
  FakeServer srv;
  srv.SetDbm({200, Gzip(fresh)});
  WriteRegisteredJob(srv.url());
  const std::string db = catalog::GetDbPath(kJob);
  WriteFile(db, "previous catalog");

  auto st = catalog::RunSynchroForJob(kJob, opts_);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(ReadFile(db) == fresh) << "catalog differs from the decoded body";
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/dbm");
  EXPECT_EQ(HeaderOf(reqs[0], "vserver-uid"), "uid-1");
  EXPECT_EQ(HeaderOf(reqs[0], "vserver-vkey"), "client-key-1");
  auto progress = engine::ReadProgress(kJob);
  EXPECT_EQ(progress.Operation, "synchro");
  EXPECT_EQ(progress.Label, "Synchro OK");
  EXPECT_TRUE(progress.End);
}

// The catalog downloaded last is named to the server, which sends it again only when it changed;
// a local file that is no longer the one downloaded is not named.
TEST_F(SynchroTest, NamedCatalogComesAgainOnlyWhenChanged) {
  FakeServer srv;
  WriteRegisteredJob(srv.url());
  const std::string db = catalog::GetDbPath(kJob);
  const std::string a = "catalog A" + Noise(1000), b = "catalog B" + Noise(2000), c = "catalog C";
  auto sync = [&](FakeServer::Dbm d) {
    srv.SetDbm(std::move(d));
    auto st = catalog::RunSynchroForJob(kJob, opts_);
    EXPECT_TRUE(st) << st.error().message();
    return HeaderOf(srv.Requests().back(), "vserver-catalog-version");
  };

  EXPECT_EQ(sync({200, Gzip(a), std::string::npos, "v1"}), "<absent>");
  EXPECT_TRUE(ReadFile(db) == a);
  // Changed on the server: sent again with its new name.
  EXPECT_EQ(sync({200, Gzip(b), std::string::npos, "v2"}), "v1");
  EXPECT_TRUE(ReadFile(db) == b);
  // Unchanged: nothing written, not even the date.
  const auto before = fs::last_write_time(db);
  EXPECT_EQ(sync({200, Gzip(a), std::string::npos, "v2"}), "v2");
  EXPECT_TRUE(ReadFile(db) == b) << "a 304 replaced the catalog";
  EXPECT_EQ(fs::last_write_time(db), before);
  // A file that is no longer the one downloaded (here only its date moved) is not named.
  fs::last_write_time(db, before - std::chrono::hours(1));
  EXPECT_EQ(sync({200, Gzip(a), std::string::npos, "v2"}), "<absent>");
  EXPECT_TRUE(ReadFile(db) == a);
  WriteFile(db, "changed locally");
  EXPECT_EQ(sync({200, Gzip(b), std::string::npos, "v2"}), "<absent>");
  EXPECT_TRUE(ReadFile(db) == b);
  // A server that gives no name: the old one is forgotten.
  EXPECT_EQ(sync({200, Gzip(c)}), "v2");
  EXPECT_TRUE(ReadFile(db) == c);
  EXPECT_EQ(sync({200, Gzip(c)}), "<absent>");
  for (const auto& e : fs::directory_iterator(data_)) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.ends_with(".partial") || n.ends_with(".tmp")) << n;
  }
}

// Every failure keeps the previous catalog byte for byte (and its date) and leaves no temporary file.
TEST_F(SynchroTest, FailedDownloadKeepsPreviousCatalog) {
  const std::string whole = Gzip(Noise(256 * 1024));
  struct Case {
    const char* name;
    FakeServer::Dbm dbm;
    std::string error;  // expected error text; empty: any
  };
  const std::vector<Case> cases = {
      {"connection cut halfway", {200, whole, whole.size() / 2}, ""},
      {"403", {403, ""}, transport::kAuthRejectedText},
      {"not gzip", {200, "plain bytes"}, "gzip: invalid header"},
  };
  const std::string previous = "previous catalog \x01\x02 bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.SetDbm(c.dbm);
    WriteRegisteredJob(srv.url());
    const std::string db = catalog::GetDbPath(kJob);
    WriteFile(db, previous);
    fs::last_write_time(db, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = fs::last_write_time(db);
    const std::size_t sleeps_before = clock_.Sleeps().size();

    auto st = catalog::RunSynchroForJob(kJob, opts_);

    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(ReadFile(db), previous);
    EXPECT_EQ(fs::last_write_time(db), before);
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
    EXPECT_EQ(srv.Requests().size(), 1u) << "tried once";
    EXPECT_EQ(clock_.Sleeps().size(), sleeps_before) << "no retry wait";
    auto progress = engine::ReadProgress(kJob);
    EXPECT_EQ(progress.Label, "Synchro Error");
    EXPECT_TRUE(progress.End);
  }
}

TEST_F(SynchroTest, FailureWithoutCatalogCreatesNone) {
  FakeServer srv;
  srv.SetDbm({200, "plain bytes"});
  WriteRegisteredJob(srv.url());

  ASSERT_FALSE(catalog::RunSynchroForJob(kJob, opts_));

  EXPECT_FALSE(fs::exists(catalog::GetDbPath(kJob)));
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
}

// The command and registration paths return what stops them; the process goes on.
TEST_F(SynchroTest, ConfigurationProblemsAreReturned) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error_starts;
  };
  const std::vector<Case> cases = {
      {"configuration file missing", [&] { fs::remove(conf_); },
       "RunSynchro ReadConfig() cannot read config file - "},
      {"job not registered",
       [&] {
         config::Config cfg;
         cfg.Jobs["other"] = config::JobConfig{};
         ASSERT_TRUE(cfg.Save(conf_.string()));
       },
       std::string(kJob) + " job doesn't seem to have been configured yet."},
      {"job without server", [&] { WriteRegisteredJob(""); },
       std::string(kJob) + " job: configuration for params.server is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto st = catalog::RunSynchroForJob(kJob, opts_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error_starts, 0), 0u) << st.error().message();
    auto progress = engine::ReadProgress(kJob);
    EXPECT_TRUE(progress.End);
    EXPECT_EQ(progress.Error, st.error().message());
  }
}

TEST_F(SynchroTest, SkipStartSynchroRule) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    std::int64_t setting;
    std::optional<minutes> age;  // none: no catalog
    bool skip;
  };
  const std::vector<Case> cases = {
      {"recent catalog", 600, minutes(5), true},
      {"old catalog", 600, minutes(11), false},
      {"missing catalog", 600, std::nullopt, false},
      {"setting 0", 0, minutes(5), false},
      {"negative setting", -1, minutes(5), false},
      {"catalog dated in the future", 600, minutes(-60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = catalog::GetDbPath(kJob);
    fs::remove(db);
    if (c.age) {
      WriteFile(db, "catalog");
      fs::last_write_time(db, fs::file_time_type::clock::now() - *c.age);
    }
    config::JobConfig job;
    job.Key = kJob;
    job.SkipStartSynchroIfSyncedWithinSeconds = c.setting;
    EXPECT_EQ(catalog::ShouldSkipStartSynchro(data_.string(), job, util::Clock::Real()), c.skip);
  }
}

TEST_F(SynchroTest, InstallRegistersReplacesJobAndDownloadsCatalog) {
  const std::string catalog_bytes = "catalog after registration";
  FakeServer srv;
  srv.SetRegisterAnswer(R"(["ok",{"uid":"U","crt":"K"}])");
  srv.SetDbm({200, Gzip(catalog_bytes)});
  // The former server refuses connections: the client's start-up probe must not leave the machine.
  WriteRegisteredJob("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()));

  auto st = app::RunInstall(*app_, srv.url(), "contract-123", "Machine A", kJob, opts_);

  ASSERT_TRUE(st) << st.error().message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/register");
  EXPECT_EQ(HeaderOf(reqs[0], "vserver-key"), "contract-123");
  EXPECT_EQ(HeaderOf(reqs[0], "vserver-name"), "Machine A");
  // The catalog is fetched with the new credentials.
  EXPECT_EQ(reqs[1].path, "/dbm");
  EXPECT_EQ(HeaderOf(reqs[1], "vserver-uid"), "U");
  EXPECT_EQ(HeaderOf(reqs[1], "vserver-vkey"), "K");
  EXPECT_EQ(ReadFile(catalog::GetDbPath(kJob)), catalog_bytes);

  auto cfg = config::ReadConfig(conf_.string());
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Jobs.contains(kJob));
  const config::JobConfig& j = cfg->Jobs.at(kJob);
  EXPECT_EQ(j.Label, "Machine A");
  EXPECT_EQ(j.Params.Clientid, "U");
  EXPECT_EQ(j.Params.Clientkey, "K");
  EXPECT_EQ(j.Params.Server, srv.url());
  EXPECT_TRUE(j.Params.Registered);
  EXPECT_EQ(j.Params.Active, 1);
  // Nothing of the former job survives.
  EXPECT_EQ(std::find(j.Files.Include.begin(), j.Files.Include.end(), "/srv/data"), j.Files.Include.end());
  EXPECT_EQ(j.Script.BeforeBackup, "");
  EXPECT_TRUE(j.Hypervisors.empty());
  EXPECT_TRUE(j.Scheduler.Monday && j.Scheduler.Sunday);
}

TEST_F(SynchroTest, InstallFailuresLeaveConfigurationUntouched) {
  struct Case {
    const char* name;
    bool reachable;
    std::string answer;  // of "/register"
    std::string error;   // empty: any
  };
  const std::vector<Case> cases = {
      {"unreachable server", false, "", ""},
      {"refused by server", true, R"(["ko","contrat inconnu"])", "contrat inconnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.SetRegisterAnswer(c.answer);
    const std::string url =
        c.reachable ? srv.url() : "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
    WriteRegisteredJob(srv.url());
    // Read once so that any normalisation of the file has happened before the snapshot.
    ASSERT_TRUE(config::ReadConfig(conf_.string()));
    const std::string before = ReadFile(conf_);

    auto st = app::RunInstall(*app_, url, "contract-123", "Machine A", kJob, opts_);

    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(ReadFile(conf_), before);
    EXPECT_FALSE(fs::exists(catalog::GetDbPath(kJob)));
    for (const auto& r : srv.Requests()) EXPECT_NE(r.path, "/dbm");
  }
}

}  // namespace
