// The Proxmox API client against a fake API over HTTPS, and the QMP client against a real QEMU
// monitor: answers, refusals and the texts the disk reader decides on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "modules/vm/pveapi.h"
#include "modules/vm/qmp.h"
#include "support/test_support.h"
#include "vm/fake_pve.h"
#include "vm/qemu_peer.h"

namespace {

using namespace modules::vm;
namespace fs = std::filesystem;

// The fake API is built with this id and the secret below, and the clients use the same pair.
// Tests also search error texts for the secret.
constexpr const char* kTokenId = "root@pam!vexo";
constexpr const char* kSecret = "5ecr3t-7d1b-4c0e-9a55-c0ffee000001";

TEST(DiskNodes, OnlyDiskKeysWithTextValuesWithoutCdrom) {
  // Two entries qualify. ide2 is left out for media=cdrom, sata3 because its value is a number,
  // and "scsi" because it has no index; efidisk0, net0 and unused0 are not disk keys here.
  pveapi::VmConfig cfg = {{"scsi0", "local-lvm:vm-101-disk-0,size=32G"},
                          {"ide2", "local:iso/x.iso,media=cdrom"},
                          {"virtio1", "local:101/vm-101-disk-1.qcow2"},
                          {"efidisk0", "local:vm-101-disk-2"},
                          {"net0", "virtio=AA:BB"},
                          {"sata3", 42},
                          {"scsi", "x"},
                          {"unused0", "local:vm-101-disk-9"}};
  // A node name is "drive-" followed by the configuration key, the same form the QMP exports use.
  EXPECT_EQ(pveapi::DiskNodes(cfg), (std::vector<std::string>{"drive-scsi0", "drive-virtio1"}));
}

TEST(ProxmoxClient, EmptyTokenIsRefused) {
  // Each half of the token is left empty in turn, and both give the same error.
  for (auto [id, secret] : {std::pair{"", "s"}, std::pair{"i", ""}}) {
    auto c = pveapi::ProxmoxClient::New(id, secret, true);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "proxmox API token id/secret is empty");
  }
  // The token goes to the local node only.
  EXPECT_FALSE(pveapi::ProxmoxClient::New("i", "s", true, "https://example.com:8006"));
  // A loopback address is not enough by itself: over plain HTTP it is refused as well.
  EXPECT_FALSE(pveapi::ProxmoxClient::New("i", "s", true, "http://127.0.0.1:8006"));
}

class ProxmoxApiTest : public ::testing::Test {
 protected:
  ProxmoxApiTest() : pve_(dir_.path(), std::string(kTokenId) + "=" + kSecret) {
    // "cores" is a number on purpose, to check that values keep their JSON type on the way through
    // the client.
    pve_.AddVm("pve1", {101, "web", {{"scsi0", "local-lvm:vm-101-disk-0"}, {"cores", 2}}});
    pve_.AddVm("pve2", {201, "db", {{"virtio0", "local:201/vm-201-disk-0.qcow2"}}});
  }
  // Certificate checks are off by default because the fake API's certificate comes from its own
  // CA. Tests that pass another secret or turn checks on get a new client each time.
  std::shared_ptr<pveapi::ProxmoxClient> Client(const std::string& secret = kSecret, bool insecure = true) {
    auto c = pveapi::ProxmoxClient::New(kTokenId, secret, insecure, pve_.url());
    EXPECT_TRUE(c);
    return *c;
  }
  // Must stay declared before pve_: members are built in declaration order, and pve_ is
  // constructed with this directory's path.
  testsupport::TempDir dir_;
  vmtest::FakePve pve_;
};

TEST_F(ProxmoxApiTest, ReadsNodesMachinesAndConfigWithTheTokenHeader) {
  auto c = Client();
  auto nodes = c->GetNodes();
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].node, "pve2");
  auto vms = c->GetQemuVMs("pve1");
  ASSERT_TRUE(vms);
  ASSERT_EQ(vms->size(), 1u);
  EXPECT_EQ((*vms)[0].vmid, 101);
  EXPECT_EQ((*vms)[0].name, "web");
  auto cfg = c->GetVmConfig("pve1", 101);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["cores"], 2);
  EXPECT_EQ(pveapi::DiskNodes(*cfg), std::vector<std::string>{"drive-scsi0"});
  for (const auto& h : pve_.AuthHeaders())
    EXPECT_EQ(h, std::string("PVEAPIToken=") + kTokenId + "=" + kSecret);
  // Exactly one request per call, in call order. DiskNodes works on the configuration already
  // fetched and adds none.
  EXPECT_EQ(pve_.Paths(), (std::vector<std::string>{"/api2/json/nodes", "/api2/json/nodes/pve1/qemu",
                                                    "/api2/json/nodes/pve1/qemu/101/config"}));
}

// Refusals and bad answers come back as errors that never carry the token.
TEST_F(ProxmoxApiTest, BadAnswersAreErrorsWithoutTheSecret) {
  struct Case {
    const char* name;
    std::string path;
    vmtest::FakeAnswer answer;
    std::string secret;
    std::string want;  // a part of the error
  };
  // An empty path means no answer is set, so the 401 of the first case comes from the fake's own
  // token check. The others replace the node list with a given status and body.
  const std::vector<Case> cases = {
      {"wrong token", "", {}, "wrong-secret", "proxmox GET /api2/json/nodes returned status 401"},
      {"server error", "/api2/json/nodes", {500, "oops"}, kSecret, "proxmox GET /api2/json/nodes returned status 500"},
      {"malformed JSON", "/api2/json/nodes", {200, "{\"data\": [\"no"}, kSecret, "parse error"},
      {"data of the wrong shape", "/api2/json/nodes", {200, "{\"nodata\": 1}"}, kSecret, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A set answer is not taken back between cases; the next one replaces it. That is why the
    // wrong-token case stands first, while the fake still answers by itself.
    if (!c.path.empty()) pve_.SetAnswer(c.path, c.answer);
    auto nodes = Client(c.secret)->GetNodes();
    ASSERT_FALSE(nodes);
    EXPECT_NE(nodes.error().message().find(c.want), std::string::npos) << nodes.error().message();
    EXPECT_EQ(nodes.error().message().find(kSecret), std::string::npos);
    EXPECT_EQ(nodes.error().message().find("wrong-secret"), std::string::npos);
  }
}

TEST_F(ProxmoxApiTest, CertificateIsVerifiedUnlessInsecure) {
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied before the variable is changed, since the pointer from getenv may not survive that.
  const std::string saved = old ? old : "";
  ::unsetenv("SSL_CERT_FILE");
  // Without the variable, verification falls back on the default certificates, which do not
  // include the fake's CA, so the request must fail before any answer is read.
  auto strict = Client(kSecret, false)->GetNodes();
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message().find("proxmox GET /api2/json/nodes failed"), std::string::npos)
      << strict.error().message();
  EXPECT_EQ(strict.error().message().find(kSecret), std::string::npos);
  ::setenv("SSL_CERT_FILE", pve_.ca_file().c_str(), 1);
  // The same strict settings now succeed: the CA file is the one thing that changed. A new client
  // is made after the change so that it can pick the file up.
  auto trusted = Client(kSecret, false)->GetNodes();
  if (old) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted) << trusted.error().message();
  // The variable has its earlier value again, so this request has to pass on the insecure flag.
  EXPECT_TRUE(Client(kSecret, true)->GetNodes());
}

TEST(QmpCommands, JsonMembersInOrder) {
  // The commands are compared as dumped text, so the order of members counts. The export's id and
  // name are the same string, and the export is read-only.
  EXPECT_EQ(qmp::BlockExportAddCommand("vexo-export-101-drive-scsi0", "drive-scsi0").dump(),
            R"({"execute":"block-export-add","arguments":{"type":"nbd","id":"vexo-export-101-drive-scsi0",)"
            R"("name":"vexo-export-101-drive-scsi0","node-name":"drive-scsi0","writable":false}})");
  EXPECT_EQ(qmp::NbdServerStartCommand("/tmp/vm-101-nbd.sock").dump(),
            R"({"execute":"nbd-server-start","arguments":{"addr":{"type":"unix","data":{"path":"/tmp/vm-101-nbd.sock"}}}})");
  // Mode "hard" drops connected clients at once, whereas QEMU's default mode refuses to remove an
  // export that is in use.
  EXPECT_EQ(qmp::BlockExportDelCommand("x").dump(), R"({"execute":"block-export-del","arguments":{"id":"x","mode":"hard"}})");
  EXPECT_EQ(qmp::NbdServerStopCommand().dump(), R"({"execute":"nbd-server-stop"})");
}

// A real QEMU monitor: the answers the disk reader keys on, and refusals as their "desc" text.
TEST(QmpClient, TalksToARealQemuMonitor) {
  const std::string qemu = vmtest::FindTool("qemu-system-x86_64");
  if (qemu.empty()) GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/install-deps.sh installs it)";
  testsupport::TempDir dir;
  vmtest::MakeRawImage(dir / "a.raw", 1 << 20, 1);
  const std::string qmp_sock = (dir / "m.qmp").string();
  vmtest::Proc vm(vmtest::QemuArgs(qemu, qmp_sock, {{"drive-scsi0", (dir / "a.raw").string(), "raw"}}));
  ASSERT_TRUE(vmtest::WaitForPath(qmp_sock));
  std::unique_ptr<qmp::Client> c;
  // Retries for about 5 seconds (100 times 50 ms) and ends early on the first connection.
  for (int i = 0; i < 100 && !c; ++i) {  // the socket file appears before QEMU listens
    auto r = qmp::Client::Connect(qmp_sock);
    if (r) c = std::move(*r);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(c);
  const std::string nbd_sock = (dir / "n.sock").string();
  ASSERT_TRUE(c->NbdServerStart(nbd_sock));
  // QEMU runs one NBD server per process, so a second start is refused even with the same socket.
  // The reader test's server probe depends on this text.
  auto again = c->NbdServerStart(nbd_sock);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already running"), std::string::npos) << again.error().message();
  // "is not found" is the answer for an export that does not exist, which tells a needless delete
  // from a failed one.
  auto gone = c->BlockExportDel("vexo-export-1-none");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("is not found"), std::string::npos) << gone.error().message();
  auto bad = c->BlockExportAdd("e1", "no-such-node");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("{"), std::string::npos) << "the desc text, not the JSON: " << bad.error().message();
  EXPECT_TRUE(c->BlockExportAdd("e1", "drive-scsi0"));
  EXPECT_TRUE(c->BlockExportDel("e1"));
  EXPECT_TRUE(c->NbdServerStop());
  // Stopping twice is an error in QEMU, not a no-op, so a caller must be ready for "not running".
  auto stopped = c->NbdServerStop();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("not running"), std::string::npos) << stopped.error().message();
  EXPECT_TRUE(c->Close());
  auto none = qmp::Client::Connect((dir / "absent.qmp").string());
  ASSERT_FALSE(none);
  // Only the beginning is fixed; the system's own reason follows after "connect: ".
  EXPECT_EQ(none.error().message().rfind("qmp dial " + (dir / "absent.qmp").string() + ": connect: ", 0), 0u);
}

}  // namespace
