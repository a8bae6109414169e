// Certificate verification against a server whose certificate comes from a test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "protocol/client.h"
#include "fake_server.h"
#include "helpers.h"

namespace apitest {
namespace {

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is saved before the change so that the destructor can put it back; nullopt
  // removes the variable for the object's lifetime.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  // Empty means the variable was not set before, which is different from being set to an empty
  // string.
  std::optional<std::string> old_;
};

// A failed ASSERT leaves only this helper, so the calling test has to check HasFatalFailure
// afterwards.
void Openssl(const std::vector<std::string>& args, const testsupport::TempDir& dir) {
  testsupport::ProcOptions o;
  o.args = args;
  o.cwd = dir.path().string();
  auto r = testsupport::RunProcess("/usr/bin/openssl", o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(ApiTls, ServerCertificateIsVerifiedAgainstTheConfiguredCa) {
  testsupport::TempDir dir;
  testsupport::WriteFile(
      dir / "ext.cnf",
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days",
           "2", "-subj", "/CN=vexo test CA"},
          dir);
  Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
           "/CN=127.0.0.1"},
          dir);
  Openssl({"x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
           "srv.crt", "-days", "2", "-extfile", "ext.cnf"},
          dir);
  if (HasFatalFailure()) return;

  TlsFiles files{(dir / "srv.crt").string(), (dir / "srv.key").string()};
  FakeServer srv([](const Req&) { return Reply{200, "{}"}; }, &files);
  ASSERT_EQ(srv.url().rfind("https://", 0), 0u);
  util::ManualClock clock;
  {
    // The variable is changed before the client is created, and without it the test CA is unknown,
    // so the handshake must fail.
    EnvVar none("SSL_CERT_FILE", std::nullopt);
    auto c = MakeClient(srv.url(), clock);
    auto st = c->Alive();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  }
  // Verification fails before any HTTP request is sent.
  EXPECT_TRUE(srv.RequestsTo("/alive").empty());
  {
    EnvVar ca("SSL_CERT_FILE", (dir / "ca.crt").string());
    auto c = MakeClient(srv.url(), clock);
    auto st = c->Alive();
    EXPECT_TRUE(st) << st.error().message();
  }
  // The single request comes from the second client, which was given the CA.
  EXPECT_EQ(srv.RequestsTo("/alive").size(), 1u);
}

}  // namespace
}  // namespace apitest
