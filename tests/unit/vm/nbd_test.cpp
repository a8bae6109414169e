// The NBD client against a scripted server (handshake flags, request sizes, error replies, a
// server that stops mid-read) and against real qemu-nbd exports of raw and qcow2 images.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "modules/vm/nbd.h"
#include "modules/vm/unix_socket.h"
#include "support/test_support.h"
#include "vm/qemu_peer.h"

namespace {

using namespace modules::vm;
using namespace modules::vm::nbd;
namespace fs = std::filesystem;

// Big-endian encoding of the low n bytes of v, most significant first: be(1, 2) shifts by 8 and
// then by 0 and gives the bytes 00 01. Higher bytes of v are dropped, and n must not exceed 8,
// since a shift by 64 or more is undefined.
std::string be(std::uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * (n - 1 - i)));
  return s;
}

// NextRequest fills this from a brace list, so the order of the fields must match the order in
// which it decodes them.
struct SeenRequest {
  std::uint16_t type;
  std::uint64_t handle, offset;
  std::uint32_t length;
};

// One connection on a Unix socket, played by `script` on its own thread. Reads time out after
// 10 s, so a client that never sends cannot hang the test.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, ScriptedServer&)>;
  ScriptedServer(const fs::path& sock, Script script) : path_(sock) {
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated;
    // a longer one would be cut.
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    // Bound and listening before the thread starts, so a test can connect as soon as the
    // constructor returns: the connection waits in the backlog until accept takes it.
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1) != 0)
      throw std::runtime_error("bind failed");
    // The script is captured by copy because the constructor's parameter is gone by the time the
    // thread uses it.
    th_ = std::thread([this, script] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      // This is the way out when no client ever connected: the destructor's shutdown makes accept
      // fail and the script is not run.
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Returning from the script closes the connection, which is how the tests below produce an
      // EOF at a chosen point.
      script(fd, *this);
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    // The thread uses the members and must be joined before they go; destroying a joinable
    // std::thread would also terminate the process.
    Wait();
  }
  // Waits for the script to end (the client has closed its side).
  void Wait() {
    // Tests call this before reading client_flags, export_name or requests, because the join
    // orders the thread's writes before those reads. The joinable check lets the destructor call
    // it again afterwards.
    if (th_.joinable()) th_.join();
  }
  // Handshake as a server with the given flags; records the client flags and the option.
  bool Handshake(int fd, std::uint16_t flags, std::uint64_t size) {
    std::string out = be(kServerMagic, 8) + be(kOptionMagic, 8) + be(flags, 2);
    if (!SendAll(fd, out)) return false;
    char b[16];
    if (!ReadFull(fd, b, 4)) return false;
    client_flags = BE32(b);
    if (!ReadFull(fd, b, 16)) return false;
    // The 16 bytes are an 8-byte magic, a 4-byte option number and the 4-byte length of the name
    // that follows. Only the length is looked at.
    const std::uint32_t len = BE32(b + 12);
    export_name.resize(len);
    if (!ReadFull(fd, export_name.data(), len)) return false;
    // Export size, then 2 bytes of transmission flags. The padding depends on the flags the server
    // offered, not on the client's answer: a server offering 3 leaves it out, while one offering 1
    // or 0 sends it.
    std::string reply = be(size, 8) + be(1, 2);
    if (!(flags & kFlagNoZeroes)) reply += std::string(kZeroPadding, '\0');
    return static_cast<bool>(SendAll(fd, reply));
  }
  bool NextRequest(int fd, SeenRequest& r) {
    char b[28];
    if (!ReadFull(fd, b, 28)) return false;
    // Bytes 0 to 5 hold the request magic and the command flags, which are not checked. The type
    // is at 6, the handle at 8, the offset at 16 and the length at 24. Disconnects are recorded
    // like reads.
    r = {BE16(b + 6), BE64(b + 8), BE64(b + 16), BE32(b + 24)};
    requests.push_back(r);
    return true;
  }
  std::uint32_t client_flags = 0;
  std::string export_name;
  std::vector<SeenRequest> requests;

 private:
  fs::path path_;
  int lfd_ = -1;
  std::thread th_;
};

// Serves an export of `size` bytes of pattern data until disconnect.
void ServeAll(int fd, ScriptedServer& s, std::uint64_t size, const std::string& data) {
  SeenRequest r;
  for (int i = 0; i < 1000 && s.NextRequest(fd, r); ++i) {
    if (r.type == kCmdDisconnect) return;
    // A success reply has error 0 and echoes the handle, with the data right behind it. substr
    // shortens a range that runs over the end of data and throws if the offset lies beyond it.
    std::string reply = be(kSimpleReplyMagic, 4) + be(0, 4) + be(r.handle, 8) + data.substr(r.offset, r.length);
    if (!SendAll(fd, reply)) return;
  }
}

// Collects the stream until a read returns 0 and passes the first error on. The bound on the loop
// turns a Read that never reports the end into a failure instead of a hang.
util::Result<std::string> ReadAll(nbd::Conn& c, std::size_t buf_size) {
  std::string out, buf(buf_size, '\0');
  for (int i = 0; i < 100000; ++i) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n) return util::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
  return util::Fail("too many reads");
}

TEST(NbdHandshake, ClientFlagsFollowTheServersNoZeroesFlag) {
  struct Case {
    std::uint16_t server_flags;
    std::uint32_t want_client_flags;
  };
  // The second bit is echoed only when the server offers it (3 gives 3, 1 gives 1), while the
  // first is sent even to a server that offers nothing (0 gives 1).
  for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.server_flags);
    testsupport::TempDir dir;
    const std::string data = vmtest::PatternBytes(100000, 7);
    ScriptedServer srv(dir / "s.sock", [&](int fd, ScriptedServer& s) {
      if (s.Handshake(fd, c.server_flags, data.size())) ServeAll(fd, s, data.size(), data);
    });
    auto conn = nbd::Conn::Open((dir / "s.sock").string(), "vexo-export-1-drive-scsi0");
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->Size(), 100000);
    auto got = ReadAll(**conn, 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
    ASSERT_TRUE((*conn)->Close());
    // Drops the client's connection before waiting, so that the script cannot be left waiting for
    // another request.
    conn->reset();
    srv.Wait();
    EXPECT_EQ(srv.client_flags, c.want_client_flags);
    EXPECT_EQ(srv.export_name, "vexo-export-1-drive-scsi0");
    ASSERT_FALSE(srv.requests.empty());
    EXPECT_EQ(srv.requests.back().type, kCmdDisconnect);
  }
}

TEST(NbdRead, RequestsAreAtMostFourMiBAndStopAtTheEnd) {
  testsupport::TempDir dir;
  const std::uint64_t size = 10 << 20;
  const std::string data = vmtest::PatternBytes(size, 3);
  ScriptedServer srv(dir / "s.sock", [&](int fd, ScriptedServer& s) {
    if (s.Handshake(fd, 3, size)) ServeAll(fd, s, size, data);
  });
  auto conn = nbd::Conn::Open((dir / "s.sock").string(), "e");
  ASSERT_TRUE(conn);
  // The buffer is larger than the whole export, so the splitting seen below comes from the client
  // and not from the caller's buffer size.
  auto got = ReadAll(**conn, 16 << 20);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
  (void)(*conn)->Close();
  conn->reset();
  srv.Wait();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
  for (const auto& r : srv.requests)
    if (r.type == kCmdRead) reads.emplace_back(r.offset, r.length);
  // 10 MiB is asked for as 4 + 4 + 2: the last request is trimmed to what is left of the export.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> want = {
      {0, 4 << 20}, {4 << 20, 4 << 20}, {8 << 20, 2 << 20}};
  EXPECT_EQ(reads, want);
  // Handles start at 1; the expected error text "for handle 1" in BrokenRepliesAreErrors relies on
  // this too.
  EXPECT_EQ(srv.requests.front().handle, 1u);
}

TEST(NbdRead, EmptyExportEndsWithoutARequest) {
  testsupport::TempDir dir;
  ScriptedServer srv(dir / "s.sock", [&](int fd, ScriptedServer& s) {
    if (s.Handshake(fd, 3, 0)) ServeAll(fd, s, 0, "");
  });
  auto conn = nbd::Conn::Open((dir / "s.sock").string(), "e");
  ASSERT_TRUE(conn);
  char b[16];
  auto n = (*conn)->Read(b, sizeof b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  (void)(*conn)->Close();
  conn->reset();
  srv.Wait();
  // The one request is the disconnect from Close, so the read returned 0 without asking the
  // server.
  ASSERT_EQ(srv.requests.size(), 1u);
  EXPECT_EQ(srv.requests[0].type, kCmdDisconnect);
}

// Every way a read can go wrong is an error; none of them gives a short disk.
TEST(NbdRead, BrokenRepliesAreErrors) {
  struct Case {
    const char* name;
    std::function<std::string(const SeenRequest&)> reply;  // what the server sends, then it closes
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error code", [](const SeenRequest& r) { return be(kSimpleReplyMagic, 4) + be(5, 4) + be(r.handle, 8); },
       "nbd server error code 5 for handle 1"},
      {"structured reply magic",
       [](const SeenRequest& r) { return be(0x668e33ef, 4) + be(0, 4) + be(r.handle, 8); },
       "nbd reply: unexpected magic 0x668e33ef"},
      {"server closes mid-read",
       [](const SeenRequest& r) {
         // The read below asks for 1 MiB, so 524288 bytes arrive before the close. A partial
         // answer is "unexpected EOF"; the next case, with no data byte at all, is plain "EOF".
         return be(kSimpleReplyMagic, 4) + be(0, 4) + be(r.handle, 8) + std::string(r.length / 2, 'x');
       },
       "nbd read data: unexpected EOF"},
      {"server closes before the data", [](const SeenRequest& r) { return be(kSimpleReplyMagic, 4) + be(0, 4) + be(r.handle, 8); },
       "nbd read data: EOF"},
      {"server closes before replying", [](const SeenRequest&) { return std::string(); }, "nbd reply magic: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ScriptedServer srv(dir / "s.sock", [&](int fd, ScriptedServer& s) {
      SeenRequest r;
      // One request is answered and the script returns, closing the socket behind whatever the
      // reply held.
      if (s.Handshake(fd, 3, 1 << 20) && s.NextRequest(fd, r)) (void)SendAll(fd, c.reply(r));
    });
    auto conn = nbd::Conn::Open((dir / "s.sock").string(), "e");
    ASSERT_TRUE(conn);
    std::string buf(1 << 20, '\0');
    auto n = (*conn)->Read(buf.data(), buf.size());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST(NbdHandshake, BadGreetingsAreErrors) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"old-style magic", be(0x1122334455667788ULL, 8), "nbd handshake: unexpected magic 0x1122334455667788"},
      {"no option magic", be(kServerMagic, 8) + be(0x00420281861253ULL, 8),
       "nbd handshake: unexpected ihaveopt 0x420281861253"},
      {"closed at once", "", "nbd handshake magic: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // An empty greeting sends nothing, so the client meets the close while waiting for the first
    // magic.
    ScriptedServer srv(dir / "s.sock", [&](int fd, ScriptedServer&) { (void)SendAll(fd, c.greeting); });
    auto conn = nbd::Conn::Open((dir / "s.sock").string(), "e");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
  }
  testsupport::TempDir dir;
  auto conn = nbd::Conn::Open((dir / "none.sock").string(), "e");
  ASSERT_FALSE(conn);
  // Nothing listens at this path. Only the start of the message is compared; the reason after
  // "connect: " is left open.
  EXPECT_EQ(conn.error().message().rfind("nbd dial " + (dir / "none.sock").string() + ": connect: ", 0), 0u)
      << conn.error().message();
}

// qemu-nbd serving raw and qcow2 images of known content: every byte comes back, holes included.
class QemuNbdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qemu_nbd_ = vmtest::FindTool("qemu-nbd");
    // A skip in SetUp also keeps the test body from running, so the tests can rely on a non-empty
    // tool path.
    if (qemu_nbd_.empty()) GTEST_SKIP() << "qemu-nbd is not installed (scripts/install-deps.sh installs qemu-utils)";
  }
  std::string qemu_nbd_;
  testsupport::TempDir dir_;
};

TEST_F(QemuNbdTest, ReadsRawAndQcow2ExportsWhole) {
  // Not a multiple of any request size; qemu-nbd rounds exports up to whole 512-byte sectors.
  const std::uint64_t size = (6 << 20) + 12288 + 512;
  // The size is 6304256 bytes, exactly 12313 sectors, so rounding adds nothing and Size() can be
  // compared for equality. Reading by 1 MiB leaves a tail of 12800 bytes.
  const std::string data = vmtest::MakeRawImage(dir_ / "d.raw", size, 11);
  ASSERT_TRUE(vmtest::ConvertToQcow2(dir_ / "d.raw", dir_ / "d.qcow2"));
  for (const std::string img : {"d.raw", "d.qcow2"}) {
    SCOPED_TRACE(img);
    const fs::path sock = dir_ / (img + ".sock");
    vmtest::Proc p({qemu_nbd_, "--read-only", "--socket=" + sock.string(), "--export-name=vexo-export-9-drive-x",
                    (dir_ / img).string()});
    // qemu-nbd creates the socket some time after it is started; connecting earlier could fail for
    // that reason alone.
    ASSERT_TRUE(vmtest::WaitForPath(sock));
    auto conn = nbd::Conn::Open(sock.string(), "vexo-export-9-drive-x");
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->Size(), static_cast<std::int64_t>(size));
    auto got = ReadAll(**conn, 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
    EXPECT_TRUE((*conn)->Close());
  }
}

TEST_F(QemuNbdTest, UnknownExportNameFailsInTheHandshake) {
  vmtest::MakeRawImage(dir_ / "d.raw", 1 << 20, 1);
  const fs::path sock = dir_ / "u.sock";
  vmtest::Proc p({qemu_nbd_, "--read-only", "--socket=" + sock.string(), "--export-name=right",
                  (dir_ / "d.raw").string()});
  ASSERT_TRUE(vmtest::WaitForPath(sock));
  auto conn = nbd::Conn::Open(sock.string(), "wrong");
  ASSERT_FALSE(conn);
  // This style of handshake has no error reply for an unknown name: the server just closes, and
  // the client notices where it expects the export size.
  EXPECT_EQ(conn.error().message(), "nbd handshake export size: EOF");
}

TEST_F(QemuNbdTest, ServerKilledMidReadIsAnError) {
  const std::uint64_t size = 64 << 20;
  vmtest::MakeRawImage(dir_ / "d.raw", size, 5);
  const fs::path sock = dir_ / "k.sock";
  vmtest::Proc p({qemu_nbd_, "--read-only", "--socket=" + sock.string(), "--export-name=e", (dir_ / "d.raw").string()});
  ASSERT_TRUE(vmtest::WaitForPath(sock));
  auto conn = nbd::Conn::Open(sock.string(), "e");
  ASSERT_TRUE(conn) << conn.error().message();
  std::string buf(1 << 20, '\0');
  // One read must succeed first, so that the later failure comes from stopping the server and not
  // from the setup.
  ASSERT_TRUE((*conn)->Read(buf.data(), buf.size()));
  p.Stop();
  util::Status last;
  std::uint64_t total = 1 << 20;
  // Data already in the socket buffers may still arrive, so some reads can succeed after the stop.
  // 100 reads of 1 MiB are more than the 63 MiB left, so a stream that went on to its end would be
  // caught by the check for 0.
  for (int i = 0; i < 100; ++i) {
    auto n = (*conn)->Read(buf.data(), buf.size());
    if (!n) {
      last = util::Fail(n.error());
      break;
    }
    ASSERT_NE(*n, 0u) << "the stream must not end early";
    total += *n;
  }
  ASSERT_FALSE(last) << "read " << total << " of " << size;
  // Where the cut falls decides which message appears, so only the common prefix is checked.
  EXPECT_NE(last.error().message().find("nbd "), std::string::npos) << last.error().message();
  EXPECT_LT(total, size);
}

}  // namespace
