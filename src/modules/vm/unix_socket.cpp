/*
 * Connects Unix stream sockets, moves exact byte counts over them and converts integers to and
 * from big-endian bytes. DialUnix returns a blocking descriptor that the caller owns and must
 * close. ReadFull and SendAll loop until all bytes are moved or a call fails, and repeat calls
 * interrupted by a signal. The byte-order functions work on 2, 4 or 8 bytes of the caller's
 * buffer, which needs no alignment.
 */
#include "modules/vm/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace modules::vm {

namespace {

std::string sysError(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

util::Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves room for the terminating zero already
  // there from the zeroed addr.
  if (path.size() >= sizeof(addr.sun_path)) return util::Fail("connect: socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::Fail(sysError("socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout of zero or less becomes -1, with which poll waits without limit.
    const int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      return util::Fail("connect: i/o timeout");
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (n < 0) err = errno;
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return util::Fail(sysError("connect", err));
    }
  } else if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return util::Fail(sysError("connect", err));
  }
  // Blocking from here on: one request at a time, each read waits for its answer.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail(sysError("fcntl", err));
  }
  return fd;
}

// `got` may be null; otherwise it is set on success and failure alike. With n of 0 the call
// succeeds without touching the socket.
util::Status ReadFull(int fd, char* buf, std::size_t n, std::size_t* got) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (got) *got = done;
      return util::Fail(sysError("read", err));
    }
    if (r == 0) {
      if (got) *got = done;
      // Plain "EOF" means the peer closed before the first byte. If 10 of 16 bytes came, the error
      // is "unexpected EOF" and `got` is 10.
      return util::Fail(done == 0 ? "EOF" : "unexpected EOF");
    }
    done += static_cast<std::size_t>(r);
  }
  if (got) *got = done;
  return {};
}

util::Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default; this way it is an ordinary error.
    ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::Fail(sysError("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

void PutBE16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void PutBE32(char* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutBE64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}
std::uint16_t BE16(const char* p) {
  // char may be signed: without the casts a byte of 0x80 would extend to a negative number and
  // spoil the upper bits.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}
std::uint32_t BE32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t BE64(const char* p) {
  std::uint64_t v = 0;
  // Each round moves the earlier bytes up by 8 bits, so a value ending in 01 02 goes from 1 to
  // 0x102, or 258.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace modules::vm
