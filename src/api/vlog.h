// The remote log channel of a job: notable events (backup start and end, synchronisation,
// unreadable files, shutdowns) printed on stdout when the verbosity allows and posted to the
// server's "/log" endpoint. A handle is a plain value; copies carry the identity of their time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/log.h"

namespace api {

using LogCode = std::string;

// The HTTPS client used for log posts: TLS 1.0 or later with certificate verification, no
// proxy, 15 s per request.
class LogHttpClient {
 public:
  explicit LogHttpClient(long timeout_ms = 15000) : timeout_ms_(timeout_ms) {}
  // Posts a form body; an error only for transport failures (any HTTP answer is a success).
  util::Status PostForm(const std::string& url, const std::string& body) const;
  void CloseIdleConnections() const {}

 private:
  long timeout_ms_;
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

  // Prints (when the verbosity allows) then posts. Critical events use Level::Fatal.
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
// application/x-www-form-urlencoded escaping (space as '+').
std::string QueryEscape(const std::string& s);

}  // namespace api
