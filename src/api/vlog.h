// The remote log channel of a job: notable events (backup start and end, synchronisation,
// unreadable files, shutdowns) printed on stdout when the verbosity allows and posted to the
// server's "/log" endpoint. A handle is a plain value; copies carry the identity of their time.
//
// Posts go through one process-wide queue served in order by a background thread, so a slow
// or dead log server never holds up the scan or the senders: a full queue drops events (counted
// and logged), and the end of the process waits a bounded time for what is still queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/log.h"

namespace api {

using LogCode = std::string;

// The HTTPS client used for log posts: TLS 1.2 or later with certificate verification, no
// proxy, 15 s per request.
class LogHttpClient {
 public:
  explicit LogHttpClient(long timeout_ms = 15000) : timeout_ms_(timeout_ms) {}
  // Posts a form body; an error only for transport failures (any HTTP answer is a success).
  // The request is abandoned early once *abort becomes true.
  util::Status PostForm(const std::string& url, const std::string& body,
                        const std::atomic<bool>* abort = nullptr) const;
  void CloseIdleConnections() const {}

 private:
  long timeout_ms_;
};

// How long the end of the process waits for queued events.
inline constexpr std::chrono::milliseconds kVlogFlushLimit{5000};

// The queue of log posts and the thread that sends them, oldest first, three attempts each.
class LogSender {
 public:
  explicit LogSender(size_t capacity = 1000);
  ~LogSender();
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  // The process-wide sender; the end of the process (normal exit or a signal watch) flushes it.
  static LogSender& Global();

  // Queues one post and returns at once; false when the queue is full (the event is dropped)
  // or the sender was shut down.
  bool Post(std::shared_ptr<const LogHttpClient> client, std::string url, std::string body);
  // Waits until every post queued so far was sent or `limit` passed; returns how many are
  // still unsent (and logs that count when it is not zero).
  size_t Flush(std::chrono::milliseconds limit);
  // Flushes within `limit`, then abandons what is left and stops the thread. Later posts drop.
  void Shutdown(std::chrono::milliseconds limit);

  uint64_t Dropped() const;
  uint64_t Sent() const;
  // Changes the queue bound (for tests that fill it).
  void SetCapacity(size_t capacity);

 private:
  struct Item {
    std::shared_ptr<const LogHttpClient> client;
    std::string url, body;
  };
  void Run();
  // Waits until the posts accepted before the call are done or `limit` passed; returns the rest.
  size_t WaitSent(std::chrono::milliseconds limit);

  mutable std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<Item> queue_;
  size_t capacity_;
  bool busy_ = false;        // a post is in flight
  bool stopping_ = false;    // no more posts are taken
  uint64_t dropped_ = 0;     // every drop since the start
  uint64_t unreported_ = 0;  // drops not logged yet
  uint64_t queued_ = 0;      // posts accepted
  uint64_t sent_ = 0;        // posts done (answered or failed three times), in queue order
  std::atomic<bool> abort_{false};
  std::thread th_;
};

struct VLoggerCnx {
  std::string Uid;
  std::string Vkey;
  std::string Bid;
  std::shared_ptr<LogHttpClient> HttpClient;
  std::string Server;
  logging::Level Verbosity = logging::Level::Warning;
  std::string Module;

  template <typename T>
  void Info(const LogCode& code, const T& v) const {
    Send(logging::Level::Info, code, logging::ToText(v));
  }
  void Info(const LogCode& code) const { Send(logging::Level::Info, code, std::nullopt); }
  template <typename T>
  void Warning(const LogCode& code, const T& v) const {
    Send(logging::Level::Warning, code, logging::ToText(v));
  }
  void Warning(const LogCode& code) const { Send(logging::Level::Warning, code, std::nullopt); }
  template <typename T>
  void Error(const LogCode& code, const T& v) const {
    Send(logging::Level::Error, code, logging::ToText(v));
  }
  void Error(const LogCode& code) const { Send(logging::Level::Error, code, std::nullopt); }
  template <typename T>
  void Critical(const LogCode& code, const T& v) const {
    Send(logging::Level::Fatal, code, logging::ToText(v));
  }
  void Critical(const LogCode& code) const { Send(logging::Level::Fatal, code, std::nullopt); }

  template <typename... A>
  void Infof(const LogCode& code, fmt::format_string<A...> f, A&&... a) const {
    Send(logging::Level::Info, code, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warningf(const LogCode& code, fmt::format_string<A...> f, A&&... a) const {
    Send(logging::Level::Warning, code, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(const LogCode& code, fmt::format_string<A...> f, A&&... a) const {
    Send(logging::Level::Error, code, fmt::format(f, std::forward<A>(a)...));
  }

  void Close() const {
    if (HttpClient) HttpClient->CloseIdleConnections();
  }
  // Waits (at most `limit`) until the events sent so far left the queue; returns how many did not.
  size_t Flush(std::chrono::milliseconds limit = kVlogFlushLimit) const;

  // Prints (when the verbosity allows) then queues the post. Critical events use Level::Fatal.
  void Send(logging::Level level, const LogCode& code, const std::optional<std::string>& value) const;
  void printLog(const std::string& level_name, const LogCode& code,
                const std::optional<std::string>& value) const;
  void emit(logging::Level level, const LogCode& code, const std::optional<std::string>& value) const;
};

// The form body of one event, members in key order (exposed for tests).
std::string BuildLogForm(const VLoggerCnx& v, logging::Level level, const LogCode& code,
                         const std::string& message);
// Go-style "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001" of the current time.
std::string CreatedStamp();

}  // namespace api
