/*
 * Speaks QMP as lines of JSON over a Unix socket: the builders make command objects, and run sends
 * one and blocks until its answer. Connect has to take the greeting and send qmp_capabilities
 * first, because QEMU accepts no ordinary command before that. nextMessage collects received bytes
 * in buf_, cuts off a line at a time and drops events. Commands carry no id, so the next message
 * that is not an event counts as the answer, and commands must not overlap on one client.
 */
#include "modules/vm/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "modules/vm/unix_socket.h"

namespace modules::vm::qmp {

std::string SocketPath(const std::string& root, int vmid) {
  return fmt::format("{}/var/run/qemu-server/{}.qmp", root, vmid);
}

nlohmann::ordered_json NbdServerStartCommand(const std::string& socket_path) {
  nlohmann::ordered_json data = {{"path", socket_path}};
  nlohmann::ordered_json addr = {{"type", "unix"}, {"data", data}};
  return {{"execute", "nbd-server-start"}, {"arguments", {{"addr", addr}}}};
}

// The id doubles as the NBD export name, so the string a reader asks for over NBD is also the one
// BlockExportDelCommand needs.
nlohmann::ordered_json BlockExportAddCommand(const std::string& export_id, const std::string& node_name) {
  nlohmann::ordered_json args = {
      {"type", "nbd"}, {"id", export_id}, {"name", export_id}, {"node-name", node_name}, {"writable", false}};
  return {{"execute", "block-export-add"}, {"arguments", args}};
}

nlohmann::ordered_json BlockExportDelCommand(const std::string& export_id) {
  // "hard" drops the export even while a client is still connected; the default mode would refuse.
  nlohmann::ordered_json args = {{"id", export_id}, {"mode", "hard"}};
  return {{"execute", "block-export-del"}, {"arguments", args}};
}

nlohmann::ordered_json NbdServerStopCommand() { return {{"execute", "nbd-server-stop"}}; }

util::Result<std::unique_ptr<Client>> Client::Connect(const std::string& socket_path) {
  auto fd = DialUnix(socket_path, std::chrono::seconds(2));
  if (!fd) return util::Wrapf(fmt::format("qmp dial {}", socket_path), fd.error());
  std::unique_ptr<Client> c(new Client(*fd));
  auto fail = [&](const util::Error& e) {
    (void)c->Close();
    return util::Wrapf("qmp capabilities handshake", e);
  };
  auto greeting = c->nextMessage();
  if (!greeting) return fail(greeting.error());
  if (!greeting->contains("QMP")) return fail(util::Error("unexpected greeting " + greeting->dump()));
  if (auto st = c->run({{"execute", "qmp_capabilities"}}); !st) return fail(st.error());
  return c;
}

Client::~Client() { (void)Close(); }

util::Status Client::Close() {
  buf_.clear();
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so a second Close, such as the destructor's, does nothing even if
  // this one fails. The number may by then belong to another open file.
  fd_ = -1;
  if (::close(fd) != 0) return util::Fail(std::string("close: ") + std::strerror(errno));
  return {};
}

util::Result<nlohmann::json> Client::nextMessage() {
  // Set once for the whole wait, so a stream of events cannot stretch it: after 12 s of events,
  // poll gets the remaining 18 s.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  // QMP messages are JSON objects, one per line.
  for (int guard = 0; guard < 1000000; ++guard) {
    // Buffered lines go first, since one recv can bring an event and the answer together. A
    // partial line stays in buf_ until its newline arrives.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) return util::Fail("invalid QMP message: " + line);
      if (msg.contains("event")) continue;  // asynchronous events are not answers
      return msg;
    }
    if (fd_ < 0) return util::Fail("connection closed");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative value from poll, which would take it as a wait without end.
    if (left.count() <= 0) return util::Fail("timeout waiting for the QMP answer");
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(std::string("poll: ") + std::strerror(errno));
    // The next round finds the deadline passed and reports the timeout.
    if (n == 0) continue;
    char chunk[4096];
    ssize_t r = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (r == 0) return util::Fail("EOF");
    buf_.append(chunk, static_cast<std::size_t>(r));
  }
  return util::Fail("too many QMP messages without an answer");
}

util::Status Client::run(const nlohmann::ordered_json& command) {
  if (fd_ < 0) return util::Fail("qmp: client closed");
  // dump() without an indent escapes newlines inside strings, so the added one is the only one and
  // ends the command.
  if (auto st = SendAll(fd_, command.dump() + "\n"); !st) return st;
  auto answer = nextMessage();
  if (!answer) return util::Fail(answer.error());
  if (auto it = answer->find("error"); it != answer->end()) {
    if (it->is_object() && it->contains("desc") && (*it)["desc"].is_string())
      return util::Fail((*it)["desc"].get<std::string>());
    return util::Fail(it->dump());
  }
  if (!answer->contains("return")) return util::Fail("unexpected QMP answer " + answer->dump());
  return {};
}

}  // namespace modules::vm::qmp
