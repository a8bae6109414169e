// The self-update against the reference server's update service: the check request, the digest
// and signature checks, the install guard, and a real .deb installed by dpkg into a throwaway root.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/config.h"
#include "config/paths.h"
#include "engine/lock.h"
#include "platform/process.h"
#include "schedule/update.h"
#include "server.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// An Ed25519 key pair; signs with the private key, shows the public one as PEM.
class SigningKey {
 public:
  // Every object generates a fresh pair, so a second SigningKey yields signatures that the first
  // one's public key rejects.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and vanish with it, hence the copy into a string.
    return std::string(data, static_cast<std::size_t>(n));
  }
  std::string SignBase64(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must stay null, and the data has to be
    // signed in one call rather than in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::size_t len = 0;
    // With a null buffer this call only reports the signature's length, 64 bytes for Ed25519; the
    // second call signs.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Base64 turns every 3 bytes, the last group padded, into 4 characters, and EVP_EncodeBlock
    // adds a NUL. For 64 bytes that is 4 * 22 + 1 = 89; the resize to the returned 88 drops the
    // NUL.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Gives 64 lower-case digits, two per byte with the high half first: 0xab becomes "ab". The
// refusal cases derive their malformed digests from this form.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Records the installer command lines instead of running them.
struct FakeInstaller {
  // Entry i here and entry i of `files` belong to the same call.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> files;  // what each installed file held
  schedule::CommandRunner Runner() {
    // The lambda keeps a pointer to this object, which must therefore outlive every runner it
    // hands out.
    return [this](const std::vector<std::string>& argv) -> util::Result<std::string> {
      calls.push_back(argv);
      // The package path is the last argument. Its content is read during the call because the
      // updater deletes the download after installing.
      files.push_back(testsupport::ReadFile(argv.back()));
      return std::string("installed");
    };
  }
};

// Runs the updater against a real HTTP server inside the test process, with data folder, config
// file and offered packages all under one temporary folder. Members are public because the refusal
// cases, plain functions outside the class, call Offer and change app_.
class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    config::SetRescheduleLauncher([] {});
    saved_alt_ = config::GetAltDataDir();
    fs::create_directories(data());
    config::SetAltDataDir(data().string());
    ::setenv("VEXO_CONFIG_FILE", (tmp_ / "vexo.conf").c_str(), 1);
    // The uid that sorts first, a1, sits in the second job, so picking the first job instead of
    // the smallest uid would be noticed.
    WriteJobs({{"backup1", "b2"}, {"second", "a1"}});
    refserver::ServerOptions o;
    o.DataDir = (tmp_ / "server").string();
    o.Admin = true;
    o.UpdatesDir = updates().string();
    auto s = refserver::RefServer::New(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Port 0 lets the system choose a free port, so BaseURL can be used only after this call.
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));
    app_.UpdateUrl = server_->BaseURL() + "/check/";
    app_.UpdatePublicKey = key_.PublicPem();
    app_.Platform = "linux/amd64";
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, and then there may be no server yet.
    if (server_) server_->Stop();
    ::unsetenv("VEXO_CONFIG_FILE");
    config::SetAltDataDir(saved_alt_);
    config::SetRescheduleLauncher(nullptr);
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path updates() const { return tmp_ / "updates"; }
  // The platform "linux/amd64" becomes one folder name here, with an underscore for the slash.
  fs::path offer_dir() const { return updates() / "vexo" / "linux_amd64"; }

  void WriteJobs(const std::vector<std::pair<std::string, std::string>>& jobs) {
    config::Config c;
    // An empty uid stands for a job that has no client id yet.
    for (const auto& [key, uid] : jobs) c.AddJob("https://backup.example", key, uid, "key-" + uid, key);
    ASSERT_TRUE(c.Save((tmp_ / "vexo.conf").string()));
  }

  // Puts a package on offer; signature "" leaves the .sig file out.
  void Offer(const std::string& version, const std::string& name, const std::string& bytes,
             std::optional<std::string> signature = std::nullopt, std::optional<std::string> announced = {}) {
    // Clearing the folder first keeps a .sig or .sha256 file of an earlier offer from applying to
    // the new package.
    fs::remove_all(offer_dir());
    fs::create_directories(offer_dir());
    testsupport::WriteFile(offer_dir() / "version", version + "\n");
    testsupport::WriteFile(offer_dir() / name, bytes);
    // Three cases: no argument signs the bytes with the fixture's key, "" writes no .sig file, and
    // other text is written as given, which is how a wrong signature gets on offer.
    const std::string sig = signature ? *signature : key_.SignBase64(bytes);
    if (!sig.empty()) testsupport::WriteFile(offer_dir() / (name + ".sig"), sig + "\n");
    if (announced) testsupport::WriteFile(offer_dir() / (name + ".sha256"), *announced + "\n");
  }

  // The result points to clock_ and installer_, so it must not outlive the fixture. Version 5.2.17
  // makes an offer of 5.2.18 an update and one of 5.2.17 none.
  schedule::RunUpdateOptions Options() {
    schedule::RunUpdateOptions o;
    o.Clock = &clock_;
    o.Run = installer_.Runner();
    o.CurrentVersion = "5.2.17";
    return o;
  }

  json Admin(const std::string& path) {
    httplib::Client c(server_->BaseURL());
    auto r = c.Get(path);
    // Parsing without exceptions gives a discarded value for a malformed body; a failed request
    // gives null, which has size 0.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Counts what the server itself recorded, so a download shows up whatever the updater logs.
  // Package downloads are found under "/updates/".
  int Requests(const std::string& prefix) {
    int n = 0;
    for (const auto& r : Admin("/_admin/requests"))
      if (r.value("path", "").starts_with(prefix)) ++n;
    return n;
  }

  testsupport::TempDir tmp_;
  std::string saved_alt_;
  SigningKey key_;
  config::AppConfig app_;
  util::ManualClock clock_;
  FakeInstaller installer_;
  std::unique_ptr<refserver::RefServer> server_;
};

TEST_F(UpdateTest, CheckCarriesTheFirstUidAndTheEscapedPlatform) {
  Offer("5.2.17", "vexo_5.2.17_amd64.deb", "same");
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, Options());
  auto checks = Admin("/_admin/update_checks");
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(checks.size(), 1u) << checks.dump();
  EXPECT_EQ(checks[0]["uid"], "a1");  // b2 and a1: the first in byte order
  EXPECT_EQ(checks[0]["plat"], "linux/amd64");
  EXPECT_EQ(checks[0]["currentVersion"], "5.2.17");
  EXPECT_EQ(checks[0]["client"], "vexo");
  // The slash of the platform must travel as %2F in the query, while the server, as checked above,
  // sees it decoded.
  EXPECT_TRUE(logs.Has("/check/vexo?plat=linux%2Famd64&currentVersion=5.2.17&uid=a1")) << logs.Text();
  // Same version: no download, nothing installed.
  EXPECT_TRUE(logs.Has("no update"));
  EXPECT_EQ(Requests("/updates/"), 0);
  EXPECT_TRUE(installer_.calls.empty());
}

TEST_F(UpdateTest, NoClientIdMeansNoRequest) {
  WriteJobs({{"backup1", ""}});
  // A newer package is on offer, so the missing request can only come from the missing client id.
  Offer("5.2.18", "vexo.deb", "new");
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, Options());
  EXPECT_TRUE(Admin("/_admin/update_checks").empty());
  EXPECT_TRUE(logs.Has("no uid found for update: config read but no registered job has a clientid"));
}

TEST_F(UpdateTest, OffWithoutAnUpdateHost) {
  // Here too an update is waiting; the cleared address alone keeps the updater from asking.
  Offer("5.2.18", "vexo.deb", "new");
  app_.UpdateUrl.clear();
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, Options());
  EXPECT_TRUE(Admin("/_admin/update_checks").empty());
  EXPECT_EQ(logs.Count("self-update is off"), 1);
}

// Refusals: nothing is installed, the reason is logged, and the retries keep their schedule.
struct RefusalCase {
  std::string name;
  // Prepares the offer, and may alter the fixture's settings, before RunUpdate is called.
  std::function<void(UpdateTest&, const std::string& bytes)> offer;
  std::string logged;
  // The two counts tell where a refusal happens and whether it is retried: 3 means all attempts
  // were used, 1 that the step was not repeated, 0 that it was never reached.
  int checks;     // info requests made
  int downloads;  // package downloads made
};
// GoogleTest finds this function by argument lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class UpdateRefusal : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdateRefusal, NothingInstalled) {
  const auto& c = GetParam();
  const std::string bytes = "package bytes of 5.2.18";
  c.offer(*this, bytes);
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, Options());
  EXPECT_TRUE(installer_.calls.empty());
  EXPECT_TRUE(logs.Has(c.logged)) << logs.Text();
  EXPECT_EQ(Admin("/_admin/update_checks").size(), static_cast<std::size_t>(c.checks));
  EXPECT_EQ(Requests("/updates/"), c.downloads);
  // update.lock is never left behind.
  EXPECT_FALSE(fs::exists(data() / "update.lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Update, UpdateRefusal,
    ::testing::Values(
        RefusalCase{"HashOf63Characters",
                    [](UpdateTest& t, const std::string& b) {
                      // Dropping the first digit leaves 63 of 64. The info is refused before a
                      // download starts and asked for again: 3 checks, 0 downloads.
                      t.Offer("5.2.18", "vexo.deb", b, std::nullopt, Sha256Hex(b).substr(1));
                    },
                    "Updater: bad cmd hash in info", 3, 0},
        RefusalCase{"DigestInUpperCase",
                    [](UpdateTest& t, const std::string& b) {
                      // The digest is right except for its letter case. It passes the length
                      // check, but the comparison is case-sensitive, so the single check is
                      // followed by three failing downloads.
                      std::string up = Sha256Hex(b);
                      for (auto& ch : up)
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      t.Offer("5.2.18", "vexo.deb", b, std::nullopt, up);
                    },
                    "update: hash mismatch from full binary", 1, 3},
        RefusalCase{"BadSignature",
                    [](UpdateTest& t, const std::string& b) {
                      // A well-formed signature made by an unrelated key. The digest matches, so
                      // the package is downloaded once, and a failed signature is not tried again.
                      t.Offer("5.2.18", "vexo.deb", b, SigningKey().SignBase64(b));
                    },
                    "update: signature check failed, nothing is installed: the signature does not match", 1,
                    1},
        RefusalCase{
            "NoSignature", [](UpdateTest& t, const std::string& b) { t.Offer("5.2.18", "vexo.deb", b, ""); },
            "update: signature check failed, nothing is installed: the update service gave no signature", 1,
            1},
        RefusalCase{"NoKey",
                    [](UpdateTest& t, const std::string& b) {
                      // The package itself is correctly signed; without a public key in the
                      // settings the updater stops after the check and downloads nothing.
                      t.Offer("5.2.18", "vexo.deb", b);
                      t.app_.UpdatePublicKey.clear();
                    },
                    "update: no update_public_key in config.json, nothing is installed", 1, 0},
        RefusalCase{"NothingOffered", [](UpdateTest&, const std::string&) {}, "Updater: bad http status from",
                    3, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdateTest, RetriesWaitFiveThenTenSeconds) {
  // A digest of 63 characters makes every attempt fail, so the whole retry schedule runs.
  Offer("5.2.18", "vexo.deb", "x", std::nullopt, std::string(63, 'a'));
  schedule::RunUpdate(app_, Options());
  // Three attempts have two pauses between them. The manual clock records them, so the test does
  // not wait 15 real seconds.
  EXPECT_EQ(clock_.Sleeps(),
            (std::vector<util::Clock::duration>{std::chrono::seconds(5), std::chrono::seconds(10)}));
}

TEST_F(UpdateTest, GoodPackageGoesToTheInstallerUnderTheLock) {
  const std::string bytes = "package bytes of 5.2.18";
  Offer("5.2.18", "vexo_5.2.18_amd64.deb", bytes);
  bool lock_held_during_install = false;
  auto o = Options();
  o.Run = [&](const std::vector<std::string>& argv) -> util::Result<std::string> {
    // The lock has to be observed from inside the installer call, since its file is gone once
    // RunUpdate returns. It counts as held if an update is reported as running or if a second
    // attempt to take the lock fails.
    lock_held_during_install =
        engine::UpdateRunning(data().string()) || !engine::lockUpdate(data().string()).has_value();
    return installer_.Runner()(argv);
  };
  // The updater appends the path of the downloaded file, which makes it argument 2 in the checks
  // below.
  o.DebInstall = {"dpkg", "-i"};
  schedule::RunUpdate(app_, o);
  ASSERT_EQ(installer_.calls.size(), 1u);
  EXPECT_EQ(installer_.calls[0][0], "dpkg");
  EXPECT_EQ(installer_.calls[0][1], "-i");
  EXPECT_EQ(installer_.files[0], bytes);
  EXPECT_TRUE(lock_held_during_install);
  EXPECT_FALSE(fs::exists(data() / "update.lock"));
  EXPECT_FALSE(fs::exists(installer_.calls[0][2])) << "the downloaded file is removed after installing";
}

TEST_F(UpdateTest, BackupStartedDuringTheDownloadPostponesTheInstall) {
  const std::string bytes = "package bytes of 5.2.18";
  Offer("5.2.18", "vexo.deb", bytes);
  // The download hands its answer over once a backup took its lock.
  struct LockingRequester : schedule::HTTPRequester {
    std::unique_ptr<schedule::HTTPRequester> real = schedule::NewHTTPRequester();
    std::string data;
    // Kept as a member so that the lock stays taken after Fetch returns, through the updater's
    // check before installing.
    engine::FileLock held;
    util::Result<std::string> Fetch(const std::string& url) override {
      auto r = real->Fetch(url);
      // The check request goes to "/check/" and passes through untouched. The first package
      // download takes the backup lock, and held() keeps later ones from taking it again.
      if (url.find("/updates/") != std::string::npos && !held.held()) {
        auto l = engine::lockBackup(data, "backup1");
        if (l) held = std::move(*l);
      }
      return r;
    }
  } req;
  req.data = data().string();
  auto o = Options();
  o.Requester = &req;
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, o);
  // Without this lock the checks below would say nothing about a backup that starts midway.
  ASSERT_TRUE(req.held.held());
  EXPECT_TRUE(installer_.calls.empty());
  const std::string t = logs.Text();
  auto cancelled = t.find("update: installation annulée - un backup a démarré, installation reportée");
  auto failed = t.find("Updater: un backup a démarré, installation reportée");
  ASSERT_NE(cancelled, std::string::npos) << t;
  ASSERT_NE(failed, std::string::npos) << t;
  // Both messages must appear, the cancelled installation before the failure of the whole run.
  EXPECT_LT(cancelled, failed);
  EXPECT_FALSE(fs::exists(data() / "update.lock"));
}

TEST_F(UpdateTest, BackupRunningAtStartPostponesEverything) {
  Offer("5.2.18", "vexo.deb", "x");
  // `l` holds the lock to the end of the test, so the backup counts as running throughout
  // RunUpdate, which then gives up before its first request.
  auto l = engine::lockBackup(data().string(), "backup1");
  ASSERT_TRUE(l);
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, Options());
  EXPECT_TRUE(logs.Has("RunUpdate(): un backup est en cours, mise à jour reportée"));
  EXPECT_TRUE(Admin("/_admin/update_checks").empty());
}

// A throwaway package built here, signed, offered, downloaded and installed by dpkg into a
// temporary root with its own administrative folder: the host's packages are not touched.
TEST_F(UpdateTest, SignedDebIsInstalledByDpkg) {
  if (::access("/usr/bin/dpkg-deb", X_OK) != 0 || ::access("/usr/bin/dpkg", X_OK) != 0) {
    GTEST_SKIP() << "dpkg is not installed (scripts/install-deps.sh installs it on Debian)";
  }
  const fs::path pkg = tmp_ / "pkg";
  // dpkg-deb takes the package's description from DEBIAN/control; everything outside DEBIAN is
  // packed under the path it will have once installed.
  fs::create_directories(pkg / "DEBIAN");
  fs::create_directories(pkg / "opt" / "vexo-throwaway");
  testsupport::WriteFile(pkg / "DEBIAN" / "control",
                         "Package: vexo-throwaway\nVersion: 5.2.18\nArchitecture: all\n"
                         "Maintainer: vexo tests <tests@example.invalid>\n"
                         "Description: throwaway package of the self-update test\n");
  testsupport::WriteFile(pkg / "opt" / "vexo-throwaway" / "hello.txt", "hello from 5.2.18\n");
  const fs::path deb = tmp_ / "vexo-throwaway_5.2.18_all.deb";
  // --root-owner-group records root as the owner of the packed files, so the build needs no root
  // rights.
  auto built =
      platform::RunCommand({"dpkg-deb", "--root-owner-group", "--build", pkg.string(), deb.string()});
  ASSERT_TRUE(built) << built.error().message();
  Offer("5.2.18", deb.filename().string(), testsupport::ReadFile(deb));

  const fs::path root = tmp_ / "root";
  const fs::path admin = root / "var" / "lib" / "dpkg";
  // A minimal empty package database. dpkg reads its state from the admin folder, and an empty
  // status file means that no package is installed yet.
  for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
  testsupport::WriteFile(admin / "status", "");
  testsupport::WriteFile(admin / "available", "");
  auto o = Options();
  // The real runner takes the place of the recording one, so the result is checked on disk and not
  // in installer_.
  o.Run = schedule::DefaultCommandRunner();
  // --root and --admindir steer dpkg away from the host's files and database, and --force-not-root
  // lets an ordinary user run it. "-i" stays last because the package path is appended after it.
  o.DebInstall = {"dpkg",
                  "--root=" + root.string(),
                  "--admindir=" + admin.string(),
                  "--log=" + (tmp_ / "dpkg.log").string(),
                  "--force-not-root",
                  "--force-script-chrootless",
                  "-i"};
  testsupport::LogCapture logs;
  schedule::RunUpdate(app_, o);
  EXPECT_EQ(testsupport::ReadFile(root / "opt" / "vexo-throwaway" / "hello.txt"), "hello from 5.2.18\n")
      << logs.Text();
  auto status = platform::RunCommand(
      {"dpkg-query", "--admindir=" + admin.string(), "-W", "-f=${Status} ${Version}", "vexo-throwaway"});
  ASSERT_TRUE(status) << status.error().message();
  // The three status words are the wanted action, the error flag and the actual state; "ok
  // installed" means that dpkg finished without leaving the package half done.
  EXPECT_EQ(status->out, "install ok installed 5.2.18");
  EXPECT_FALSE(fs::exists(data() / "update.lock"));
}

// Key case does not matter and the unknown key "x" is ignored. A document that is not an object,
// or a version that is a number, is refused as a whole.
TEST(UpdateInfo, DecodesKeysWhateverTheirCase) {
  auto i = schedule::DecodeUpdateInfo(R"({"version":"1","SHA256":"ab","fileName":"f.deb","URL":"u","x":1})");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Version, "1");
  EXPECT_EQ(i->Sha256, "ab");
  EXPECT_EQ(i->Filename, "f.deb");
  EXPECT_EQ(i->Url, "u");
  EXPECT_FALSE(schedule::DecodeUpdateInfo("[1]"));
  EXPECT_FALSE(schedule::DecodeUpdateInfo(R"({"Version": 5})"));
}

// Only a dot after the last slash counts, and of several dots the last one: "agent.tar.gz" gives
// ".gz", while the dot in "a.b/agent" belongs to a folder.
TEST(UpdateInfo, Extension) {
  EXPECT_EQ(schedule::Extension("agent.tar.gz"), ".gz");
  EXPECT_EQ(schedule::Extension("pkgs/agent"), "");
  EXPECT_EQ(schedule::Extension("a.b/agent"), "");
  EXPECT_EQ(schedule::Extension("vexo_5.2.18_amd64.deb"), ".deb");
}

TEST(UpdateSignature, VerifiesOnlyTheSignedBytesUnderTheKey) {
  SigningKey k, other;
  const std::string sig = k.SignBase64("abc");
  EXPECT_TRUE(schedule::VerifyEd25519(k.PublicPem(), "abc", sig));
  // One changed byte, or the right bytes under another key, must fail. The malformed inputs after
  // that, a signature that is not base64, an empty key and a PEM frame without a usable key, also
  // give a plain false.
  EXPECT_FALSE(schedule::VerifyEd25519(k.PublicPem(), "abd", sig));
  EXPECT_FALSE(schedule::VerifyEd25519(other.PublicPem(), "abc", sig));
  EXPECT_FALSE(schedule::VerifyEd25519(k.PublicPem(), "abc", "not base64!"));
  EXPECT_FALSE(schedule::VerifyEd25519("", "abc", sig));
  EXPECT_FALSE(
      schedule::VerifyEd25519("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "abc", sig));
}

}  // namespace
