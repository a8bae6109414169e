#include "http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace refserver {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool close_after_reply = false;

// Waits until fd is ready for events, at most ms milliseconds. False on timeout or error.
bool WaitFor(int fd, short events, std::int64_t ms) {
  if (ms < 0) ms = 0;
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 1 << 30)));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

std::int64_t Ms(time_t sec, time_t usec) { return static_cast<std::int64_t>(sec) * 1000 + usec / 1000; }

void Address(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    port = ntohs(a.sin6_port);
  }
  ip = buf;
}

// A buffered socket stream whose reads fail once a request's headers are overdue. The deadline
// runs from BeginRequest (first byte available) until the blank line that ends the headers has
// been received; body reads then have the ordinary per-read timeout.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, std::int64_t read_ms, std::int64_t write_ms, std::int64_t header_ms)
      : sock_(sock), read_ms_(read_ms), write_ms_(write_ms), header_ms_(header_ms), buf_(64 << 10) {}

  void BeginRequest() {
    headers_done_ = false;
    crlf_ = 0;
    deadline_ = Clock::now() + std::chrono::milliseconds(header_ms_);
    scan(off_, len_);  // bytes of this request read along with the previous one
  }
  bool Buffered() const { return off_ < len_; }

  bool is_readable() const override { return Buffered() || WaitFor(sock_, POLLIN, readWait()); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!Buffered()) {
      if (!WaitFor(sock_, POLLIN, readWait())) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<std::size_t>(n);
      scan(0, len_);
    }
    std::size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Address(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Address(ss, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::int64_t readWait() const {
    if (headers_done_) return read_ms_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return std::max<std::int64_t>(0, std::min<std::int64_t>(read_ms_, left));
  }
  // Looks for CR LF CR LF (or LF LF) in buf_[from, to).
  void scan(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && !headers_done_; ++i) {
      char c = buf_[i];
      if (c == '\n') {
        if (++crlf_ == 2) headers_done_ = true;
      } else if (c != '\r') {
        crlf_ = 0;
      }
    }
  }

  int sock_;
  std::int64_t read_ms_, write_ms_, header_ms_;
  std::vector<char> buf_;
  std::size_t off_ = 0, len_ = 0;
  bool headers_done_ = false;
  int crlf_ = 0;
  Clock::time_point deadline_;
};

void CloseSocket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// Closes a connection whose request body was left unread. Closing with unread input makes the
// system reset the connection, which can destroy the answer before the client reads it; so the
// answer is ended first and a bounded amount of input read away (the client stops sending once it
// has the answer).
void LingeringClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  const auto end = Clock::now() + std::chrono::seconds(2);
  char buf[16384];
  std::size_t left = 4 << 20;
  while (left > 0 && Clock::now() < end) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (!WaitFor(sock, POLLIN, ms)) break;
    ssize_t n = ::recv(sock, buf, std::min(sizeof buf, left), 0);
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  ::close(sock);
}

}  // namespace

void CloseConnectionAfterReply() { close_after_reply = true; }

ThreadPerTask::ThreadPerTask() : state_(std::make_shared<State>()) {}

ThreadPerTask::~ThreadPerTask() { shutdown(); }

void ThreadPerTask::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lk(state_->mu);
    ++state_->running;
  }
  std::thread([st = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // nothing of the server is touched after the count drops
    std::lock_guard lk(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  }).detach();
}

void ThreadPerTask::shutdown() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->running == 0; });
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (open_.fetch_add(1) >= limits_.MaxConnections) {
    static const std::string kBusy = [] {
      const std::string body = R"({"code":503,"message":"too many open connections"})";
      return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    (void)::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Read away what the client sent so far (a reset could destroy the answer), briefly.
    ::shutdown(sock, SHUT_WR);
    char buf[4096];
    if (WaitFor(sock, POLLIN, 100)) {
      for (int i = 0; i < 16 && ::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
      }
    }
    ::close(sock);
    --open_;
    return false;
  }
  DeadlineStream strm(sock, Ms(read_timeout_sec_, read_timeout_usec_),
                      Ms(write_timeout_sec_, write_timeout_usec_),
                      static_cast<std::int64_t>(limits_.HeaderTimeoutSec) * 1000);
  bool ret = false;
  bool linger = false;
  for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
    // Idle wait for the next request, in short slices so that a stopping server is noticed.
    bool ready = strm.Buffered();
    const auto idle_end = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < idle_end) {
      ready = WaitFor(sock, POLLIN, 100);
    }
    if (!ready || svr_sock_ == INVALID_SOCKET) break;
    strm.BeginRequest();
    close_after_reply = false;
    bool connection_closed = false;
    ret = process_request(strm, count == 1, connection_closed, [](httplib::Request&) {});
    linger = close_after_reply;
    if (!ret || connection_closed || close_after_reply) break;
  }
  close_after_reply = false;
  if (linger) {
    LingeringClose(sock);
  } else {
    CloseSocket(sock);
  }
  --open_;
  return ret;
}

}  // namespace refserver
