// Connection handling of the plain-HTTP listener, hardened against slow and crowding clients:
// each connection has a thread of its own (a slow client never holds up another one), the number
// of open connections is bounded (beyond it a connection is answered 503 and closed at once), and
// a request's headers must arrive within a deadline counted from their first byte.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace refserver {

struct ConnectionLimits {
  int MaxConnections = 512;   // open at once
  int HeaderTimeoutSec = 10;  // from a request's first byte to the end of its headers
};

// Starts a thread per task; shutdown waits for all of them. Connections are bounded by
// GuardedServer, which ends the task of a connection over the limit at once.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  ThreadPerTask();
  ~ThreadPerTask() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits) : limits_(limits) {}
  int OpenConnections() const { return open_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
  std::atomic<int> open_{0};
};

// Called by a handler that answers without reading the request body: the connection is closed
// after the answer instead of reading the rest of the body as the next request.
void CloseConnectionAfterReply();

}  // namespace refserver
