// The client refuses servers that only speak TLS 1.0 or 1.1, even on a machine whose OpenSSL
// policy still allows them. OpenSSL reads its policy once, when the process loads (the HTTP test
// server's library initialises it), so the check runs in a child process started with the lax
// policy in its environment.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "protocol/client.h"
#include "fake_server.h"
#include "helpers.h"

namespace apitest {
namespace {

constexpr char kLaxPolicy[] = R"(openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT@SECLEVEL=0
MinProtocol = TLSv1
)";

void Openssl(const std::vector<std::string>& args, const testsupport::TempDir& dir) {
  testsupport::ProcOptions o;
  o.args = args;
  o.cwd = dir.path().string();
  auto r = testsupport::RunProcess("/usr/bin/openssl", o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

constexpr char kChildFlag[] = "VEXO_TLS_FLOOR_CHILD";

// Runs in the child, under the lax policy.
void CheckFloor() {
  testsupport::TempDir dir;
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.crt", "-days",
           "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
          dir);
  if (::testing::Test::HasFatalFailure()) return;
  ::setenv("SSL_CERT_FILE", (dir / "srv.crt").c_str(), 1);

  struct Case {
    const char* name;
    int max_version;
    bool accepted;
  } cases[] = {
      {"TLS 1.0 only", TLS1_VERSION, false},
      {"up to TLS 1.1", TLS1_1_VERSION, false},
      {"up to TLS 1.2", TLS1_2_VERSION, true},
  };
  util::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFiles files{(dir / "srv.crt").string(), (dir / "srv.key").string(), c.max_version};
    FakeServer srv([](const Req&) { return Reply{200, "{}"}; }, &files);
    auto client = MakeClient(srv.url(), clock);
    auto st = client->Alive();
    EXPECT_EQ(static_cast<bool>(st), c.accepted) << (st ? "" : st.error().message());
    EXPECT_EQ(srv.RequestsTo("/alive").size(), c.accepted ? 1u : 0u);
  }
}

TEST(ApiTlsFloor, ServersBelowTls12AreRefused) {
  if (std::getenv(kChildFlag)) {
    CheckFloor();
    return;
  }
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "lax.cnf", kLaxPolicy);
  testsupport::ProcOptions o;
  o.args = {"--gtest_filter=ApiTlsFloor.ServersBelowTls12AreRefused"};
  o.env_set = {{"OPENSSL_CONF", (dir / "lax.cnf").string()}, {kChildFlag, "1"}};
  o.timeout = std::chrono::seconds(120);
  auto r = testsupport::RunProcess("/proc/self/exe", o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace apitest
