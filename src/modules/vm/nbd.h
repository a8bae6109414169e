// A read-only client of the Network Block Device protocol: one export negotiated by name with
// the fixed-newstyle handshake over a Unix socket, then read from start to end with simple read
// requests, one at a time, as a byte stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/io.h"

namespace modules::vm::nbd {

inline constexpr std::uint64_t kServerMagic = 0x4E42444D41474943ULL;  // "NBDMAGIC"
inline constexpr std::uint64_t kOptionMagic = 0x49484156454F5054ULL;  // "IHAVEOPT"
inline constexpr std::uint16_t kFlagNoZeroes = 2;
inline constexpr std::uint32_t kClientFixedNewstyle = 1;
inline constexpr std::uint32_t kClientNoZeroes = 2;
inline constexpr std::uint32_t kOptExportName = 1;
inline constexpr std::uint32_t kRequestMagic = 0x25609513;
inline constexpr std::uint32_t kSimpleReplyMagic = 0x67446698;
inline constexpr std::uint16_t kCmdRead = 0;
inline constexpr std::uint16_t kCmdDisconnect = 2;
inline constexpr std::uint32_t kMaxRead = 4194304;
inline constexpr std::size_t kZeroPadding = 124;

class Conn final : public util::ReadCloser {
 public:
  // Connects and negotiates the export; the socket is closed again when the handshake fails.
  static util::Result<std::unique_ptr<Conn>> Open(const std::string& socket_path, const std::string& export_name);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::int64_t Size() const { return static_cast<std::int64_t>(exportSize_); }
  std::uint64_t Offset() const { return offset_; }
  // Up to min(n, bytes left, 4 MiB) bytes; 0 at the end of the export. A reply with fewer data
  // bytes than asked is an error, never a short disk.
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Sends a disconnect request (its failure is ignored) and closes the socket.
  util::Status Close() override;

 private:
  explicit Conn(int fd) : fd_(fd) {}
  util::Status handshake(const std::string& export_name);

  int fd_;
  std::uint64_t exportSize_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t handle_ = 0;
};

}  // namespace modules::vm::nbd
