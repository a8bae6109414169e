// A client of a running QEMU's monitor (QMP) over its Unix socket: greeting, capability
// negotiation, then one command at a time. Used for the block-export commands that make a disk
// readable over NBD.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace modules::vm::qmp {

// "/var/run/qemu-server/%d.qmp" on a Proxmox node.
std::string SocketPath(const std::string& root, int vmid);

// The JSON of each command, members in the order QEMU documents them.
nlohmann::ordered_json NbdServerStartCommand(const std::string& socket_path);
nlohmann::ordered_json BlockExportAddCommand(const std::string& export_id, const std::string& node_name);
nlohmann::ordered_json BlockExportDelCommand(const std::string& export_id);
nlohmann::ordered_json NbdServerStopCommand();

class Client {
 public:
  // Connects (2 s limit) and negotiates capabilities: "qmp dial %s: %w" or
  // "qmp capabilities handshake: %w".
  static util::Result<std::unique_ptr<Client>> Connect(const std::string& socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  util::Status Close();
  // Sends one command and waits for its answer; an error answer's text is its "desc".
  util::Status run(const nlohmann::ordered_json& command);

  util::Status NbdServerStart(const std::string& socket_path) { return run(NbdServerStartCommand(socket_path)); }
  util::Status BlockExportAdd(const std::string& export_id, const std::string& node_name) {
    return run(BlockExportAddCommand(export_id, node_name));
  }
  util::Status BlockExportDel(const std::string& export_id) { return run(BlockExportDelCommand(export_id)); }
  util::Status NbdServerStop() { return run(NbdServerStopCommand()); }

  // How long one answer may take; a monitor that hangs must not hang the backup.
  static constexpr std::chrono::seconds kAnswerTimeout{30};

 private:
  explicit Client(int fd) : fd_(fd) {}
  // The next message that is not an event.
  util::Result<nlohmann::json> nextMessage();

  int fd_;
  std::string buf_;
};

}  // namespace modules::vm::qmp
