// The install command through the real binary, against a registration server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "compression/gzip.h"
#include "compression/io.h"
#include "vexo_env.h"

namespace vexotest {
namespace {

std::string Gzip(const std::string& data) {
  std::string out;
  compression::StringWriter sink(&out);
  auto w = compression::GzipWriter::New(&sink);
  if (!w) return "";
  (void)(*w)->Write(data.data(), data.size());
  (void)(*w)->Close();
  return out;
}

// Answers "/register" and "/dbm" and records the paths asked for.
class RegistrationServer {
 public:
  explicit RegistrationServer(std::string catalog) : catalog_(Gzip(catalog)) {
    srv_.Put("/register", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req.path + " key=" + req.get_header_value("vserver-key") +
             " name=" + req.get_header_value("vserver-name"));
      res.set_content(R"(["ok",{"uid":"uid-42","crt":"crt-secret-42"}])", "application/json");
    });
    srv_.Get("/dbm", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req.path + " uid=" + req.get_header_value("vserver-uid"));
      res.set_content(catalog_, "application/octet-stream");
    });
    run_.Start(srv_);
  }
  std::string url() const { return run_.url(); }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }

 private:
  void Record(std::string r) {
    std::lock_guard lk(mu_);
    reqs_.push_back(std::move(r));
  }
  std::string catalog_;
  httplib::Server srv_;
  std::mutex mu_;
  std::vector<std::string> reqs_;
  testsupport::ServerThread run_;  // last: stops the server before the state its handlers use goes
};

Job FormerJob() {
  Job j;
  j.include = {"/srv/former"};
  j.exclude = {"/srv/former/tmp"};
  return j;
}

TEST(InstallCli, RegistersReplacesJobSavesAndDownloadsCatalog) {
  VexoEnv env;
  RegistrationServer srv("catalog bytes");
  env.WriteConfig({FormerJob()});

  auto r = env.Run({"install", "-n", "auto", "-k", "KEY-1", "-s", srv.url()});

  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "auto" names the machine after its host name.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(reqs[0], std::string("/register key=KEY-1 name=") + host);
  EXPECT_EQ(reqs[1], "/dbm uid=uid-42");

  const std::string conf = env.ReadConfig();
  EXPECT_TRUE(Contains(conf, "uid-42")) << conf;
  EXPECT_TRUE(Contains(conf, srv.url())) << conf;
  EXPECT_FALSE(Contains(conf, "/srv/former")) << conf;
  // The key is kept, as the agent needs it, but never printed.
  EXPECT_FALSE(Contains(r.out + r.err, "crt-secret-42"));
  EXPECT_EQ(testsupport::ReadFile(env.data() / "backup1.db"), "catalog bytes");
}

// The client retries an unreachable server for more than an hour; the user gives up with an
// interrupt once the retries have begun, and nothing may have been written by then.
TEST(InstallCli, UnreachableServerLeavesConfigurationAsItWas) {
  VexoEnv env;
  env.WriteConfig({FormerJob()});
  const std::string before = env.ReadConfig();

  testsupport::Child child(testsupport::VexoBin(),
                           env.Options({"install", "-n", "auto", "-k", "KEY-1", "-s",
                                        "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort())}));
  bool retrying = false;
  for (int i = 0; i < 1000 && !retrying; ++i) {
    retrying = Contains(child.StdoutSoFar(), "Wait before retry 1 ");
    if (!retrying) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(retrying) << child.StdoutSoFar();
  child.Signal(SIGTERM);
  auto r = child.Wait(std::chrono::seconds(20));

  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "/register")) << r.out;
  EXPECT_EQ(env.ReadConfig(), before);
  EXPECT_FALSE(fs::exists(env.data() / "backup1.db"));
}

TEST(InstallCli, RefusedRegistrationLeavesConfigurationAsItWas) {
  VexoEnv env;
  testsupport::RecordingServer srv;
  srv.SetHandler([](const testsupport::Recorded&, int& status, std::string& body) {
    body = R"(["ko","contrat inconnu"])";
  });
  env.WriteConfig({FormerJob()});
  const std::string before = env.ReadConfig();

  auto r = env.Run({"install", "-n", "auto", "-k", "KEY-1", "-s", srv.url()});

  // Handlers report failures through the log only; the exit status stays 0.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Register:contrat inconnu")) << r.out << r.err;
  EXPECT_EQ(env.ReadConfig(), before);
  EXPECT_FALSE(fs::exists(env.data() / "backup1.db"));
}

}  // namespace
}  // namespace vexotest
