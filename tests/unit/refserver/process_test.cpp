// The real server process: port chosen by the system, announced on standard output, clean stop on
// SIGTERM, registrations kept across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "protocol/client.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace refservertest {
namespace {

using namespace std::chrono_literals;

// The environment variable wins over the path fixed at build time, and a variable that is set but
// empty counts as unset. With neither, the result is empty and the test fails at its first
// assertion.
std::string Bin() {
  const char* b = std::getenv("VEXO_REFSERVER_BIN");
  if (b && *b) return b;
#ifdef VEXO_REFSERVER_BIN_BUILT
  return VEXO_REFSERVER_BIN_BUILT;
#else
  return "";
#endif
}

// Waits (bounded) for the "listening on URL" line.
std::string WaitForURL(testsupport::Child& child) {
  // 300 rounds of 20 ms give the server about six seconds. The URL is returned only once its
  // newline has arrived, because output read midway could hold just part of the port number.
  const std::string mark = "listening on ";
  for (int i = 0; i < 300; ++i) {
    std::string out = child.StdoutSoFar();
    auto pos = out.find(mark);
    auto eol = pos == std::string::npos ? pos : out.find('\n', pos);
    if (eol != std::string::npos) return out.substr(pos + mark.size(), eol - pos - mark.size());
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// The client keeps a pointer to clock, so the clock must live at least as long as the client.
std::shared_ptr<protocol::Client> ClientFor(const std::string& url, const std::string& uid, const std::string& key,
                                       util::ManualClock& clock) {
  config::JobConfig job;
  job.Key = "backup1";
  job.Params.Server = url;
  job.Params.Clientid = uid;
  job.Params.Clientkey = key;
  protocol::ClientOptions o;
  o.Clock = &clock;
  return protocol::NewClient(job, o);
}

TEST(RefServerProcessTest, ServesUntilSigtermAndKeepsRegistrations) {
  ASSERT_FALSE(Bin().empty()) << "VEXO_REFSERVER_BIN is not set";
  testsupport::TempDir dir;
  util::ManualClock clock;
  // Both runs share these options, and with them the data directory that carries the registration
  // over.
  const testsupport::ProcOptions opts{
      .args = {"--data", (dir.path() / "data").string(), "--listen", "127.0.0.1:0", "--contract", "k1"}};
  // Declared outside the two blocks so that the second process is asked about the identity issued
  // by the first.
  std::string uid, key;
  {
    testsupport::Child child(Bin(), opts);
    std::string url = WaitForURL(child);
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << child.StdoutSoFar();
    auto anon = ClientFor(url, "", "", clock);
    EXPECT_FALSE(anon->Register(url, "demo", "m"));  // only the contracts given
    auto reg = anon->Register(url, "k1", "m");
    ASSERT_TRUE(reg) << reg.error().message();
    uid = reg->ClientId;
    key = reg->ClientKey;
    EXPECT_TRUE(ClientFor(url, uid, key, clock)->Alive());
    anon->Close();
    child.Signal(SIGTERM);
    auto res = child.Wait(10s);
    // Exit code 0 shows that the process handled the signal and returned, rather than being killed
    // by it.
    EXPECT_EQ(res.exit_code, 0) << res.err;
  }
  {
    testsupport::Child child(Bin(), opts);
    std::string url = WaitForURL(child);
    ASSERT_FALSE(url.empty());
    auto c = ClientFor(url, uid, key, clock);
    EXPECT_TRUE(c->Alive());
    auto bid = c->Start(config::Config{}, config::JobConfig{});
    ASSERT_TRUE(bid);
    EXPECT_EQ(bid->size(), 24u);
    // One extra character must be enough for refusal, so the restarted server really compares the
    // key.
    EXPECT_FALSE(ClientFor(url, uid, key + "0", clock)->Alive());
    c->Close();
    // The second run is stopped with SIGINT, so both signals are covered.
    child.Signal(SIGINT);
    auto res = child.Wait(10s);
    EXPECT_EQ(res.exit_code, 0) << res.err;
  }
}

}  // namespace
}  // namespace refservertest
