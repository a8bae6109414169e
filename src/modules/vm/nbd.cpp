/*
 * Speaks the client side of NBD on one Unix socket. Open dials and runs the handshake, which has
 * to pass in full before a connection is handed out, since it yields the export size that bounds
 * the reads. Each Read then sends one request, waits for its reply and moves the offset on by the
 * bytes received, so successive calls walk through the export. Errors leave the socket open until
 * Close or the destructor.
 */
#include "modules/vm/nbd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "modules/vm/unix_socket.h"

namespace modules::vm::nbd {

namespace {

util::Result<std::uint64_t> read64(int fd, const char* what) {
  char b[8];
  if (auto st = ReadFull(fd, b, 8); !st) return util::Wrapf(what, st.error());
  return BE64(b);
}

}  // namespace

util::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& socket_path, const std::string& export_name) {
  auto fd = DialUnix(socket_path, std::chrono::milliseconds(0));
  if (!fd) return util::Wrapf(fmt::format("nbd dial {}", socket_path), fd.error());
  std::unique_ptr<Conn> c(new Conn(*fd));
  if (auto st = c->handshake(export_name); !st) {
    ::close(c->fd_);
    // Marks the socket as closed, or the destructor would close the same number again, which may
    // belong to another file by then.
    c->fd_ = -1;
    return util::Fail(st.error());
  }
  return c;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status Conn::handshake(const std::string& export_name) {
  auto magic = read64(fd_, "nbd handshake magic");
  if (!magic) return util::Fail(magic.error());
  if (*magic != kServerMagic) return util::Fail(fmt::format("nbd handshake: unexpected magic 0x{:x}", *magic));
  auto opt = read64(fd_, "nbd handshake ihaveopt");
  if (!opt) return util::Fail(opt.error());
  if (*opt != kOptionMagic) return util::Fail(fmt::format("nbd handshake: unexpected ihaveopt 0x{:x}", *opt));
  char b2[2];
  if (auto st = ReadFull(fd_, b2, 2); !st) return util::Wrapf("nbd handshake server flags", st.error());
  const bool no_zeroes = (BE16(b2) & kFlagNoZeroes) != 0;

  char b4[4];
  // The no-zeroes flag is sent only when the server offered it; both sides then agree on whether
  // padding follows the export size.
  PutBE32(b4, no_zeroes ? (kClientFixedNewstyle | kClientNoZeroes) : kClientFixedNewstyle);
  if (auto st = SendAll(fd_, std::string_view(b4, 4)); !st)
    return util::Wrapf("nbd handshake client flags", st.error());

  if (export_name.size() > UINT32_MAX) return util::Fail("nbd opt export name: name too long");
  char hdr[16];
  PutBE64(hdr, kOptionMagic);
  PutBE32(hdr + 8, kOptExportName);
  PutBE32(hdr + 12, static_cast<std::uint32_t>(export_name.size()));
  if (auto st = SendAll(fd_, std::string_view(hdr, 16)); !st) return st;
  if (auto st = SendAll(fd_, export_name); !st) return util::Wrapf("nbd opt export name", st.error());

  // A server that does not know the export closes the connection here.
  auto size = read64(fd_, "nbd handshake export size");
  if (!size) return util::Fail(size.error());
  // These flags are read only to get past them; no_zeroes was worked out before b2 is overwritten.
  if (auto st = ReadFull(fd_, b2, 2); !st) return util::Wrapf("nbd handshake tx flags", st.error());
  if (!no_zeroes) {
    char pad[kZeroPadding];
    if (auto st = ReadFull(fd_, pad, kZeroPadding); !st) return util::Wrapf("nbd handshake zero padding", st.error());
  }
  exportSize_ = *size;
  return {};
}

util::Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return util::Fail("nbd read: connection closed");
  if (offset_ >= exportSize_ || n == 0) return std::size_t{0};
  ++handle_;
  // The smallest of buffer, bytes left and kMaxRead wins: with 2 MiB left a 6 MiB buffer asks for
  // 2 MiB, with 10 MiB left for 4 MiB.
  std::uint64_t len = std::min<std::uint64_t>(std::min<std::uint64_t>(n, UINT32_MAX), exportSize_ - offset_);
  len = std::min<std::uint64_t>(len, kMaxRead);

  char req[28];
  PutBE32(req, kRequestMagic);
  PutBE16(req + 4, 0);
  PutBE16(req + 6, kCmdRead);
  PutBE64(req + 8, handle_);
  PutBE64(req + 16, offset_);
  PutBE32(req + 24, static_cast<std::uint32_t>(len));
  if (auto st = SendAll(fd_, std::string_view(req, 28)); !st) return util::Wrapf("nbd read request", st.error());

  char b4[4];
  if (auto st = ReadFull(fd_, b4, 4); !st) return util::Wrapf("nbd reply magic", st.error());
  if (const std::uint32_t magic = BE32(b4); magic != kSimpleReplyMagic)
    return util::Fail(fmt::format("nbd reply: unexpected magic 0x{:x}", magic));
  if (auto st = ReadFull(fd_, b4, 4); !st) return util::Wrapf("nbd reply error field", st.error());
  const std::uint32_t code = BE32(b4);
  char b8[8];
  if (auto st = ReadFull(fd_, b8, 8); !st) return util::Wrapf("nbd reply handle", st.error());
  const std::uint64_t handle = BE64(b8);
  // An error reply carries no data, so the stream stands at the next reply. The offset has not
  // moved, and another Read would ask for the same range.
  if (code != 0) return util::Fail(fmt::format("nbd server error code {} for handle {}", code, handle));
  // One request is in flight at a time; another handle means the stream is out of step, and its
  // data would land at the wrong offset.
  if (handle != handle_) return util::Fail(fmt::format("nbd reply: handle {} for request {}", handle, handle_));
  std::size_t got = 0;
  // got counts the bytes that arrived even when the read fails, so the offset matches what is in
  // buf.
  auto st = ReadFull(fd_, buf, static_cast<std::size_t>(len), &got);
  offset_ += got;
  if (!st) return util::Wrapf("nbd read data", st.error());
  return got;
}

util::Status Conn::Close() {
  if (fd_ < 0) return {};
  char req[28];
  PutBE32(req, kRequestMagic);
  PutBE16(req + 4, 0);
  PutBE16(req + 6, kCmdDisconnect);
  PutBE64(req + 8, handle_);
  PutBE64(req + 16, 0);
  PutBE32(req + 24, 0);
  (void)SendAll(fd_, std::string_view(req, 28));
  // Cleared before closing, so that a second Close or the destructor does nothing, even if close
  // reports an error.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return util::Fail(std::string("close: ") + std::strerror(errno));
  return {};
}

}  // namespace modules::vm::nbd
