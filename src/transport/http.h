// The HTTP(S) transport of the server client, on libcurl: one exchange per Do, connections kept
// alive and reused across requests and threads, TLS verified (CA file and folder from SSL_CERT_FILE
// and SSL_CERT_DIR when set), proxies from the environment, optional bandwidth buckets counted on
// the request and response bodies, and a time limit for the response headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/throttle.h"
#include "util/error.h"
#include "util/io.h"

namespace transport {

// "vserver-vkey" -> "Vserver-Vkey": the capitalisation the requests are written with.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in insertion order; names canonicalised, compared case-insensitively.
class Header {
 public:
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::string Get(std::string_view name) const;  // first value, empty when absent
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  // In-memory body: sent whole again on every attempt.
  std::shared_ptr<const std::string> Body;
  // Streamed body: read once; must outlive the exchange. Not combined with StreamResponse.
  util::Reader* BodyStream = nullptr;
  // Length of the body; -1 when a stream's length is unknown (sent chunked).
  std::int64_t ContentLength = 0;
  // Bytes taken from BodyStream so far, over all attempts.
  std::int64_t StreamBytesRead = 0;
  // Hand the answer body over as it arrives instead of reading it whole first.
  bool StreamResponse = false;
  // Ask for gzip and decode it transparently (unless an Accept-Encoding header is given).
  bool DecodeContent = true;
  // Time limit of the whole exchange; 0 for the transport's.
  std::chrono::milliseconds Timeout{0};

  void SetBody(std::string body);
  void SetBody(std::shared_ptr<const std::string> body);
  // The caller's bytes without a copy: they must outlive the exchange.
  void BorrowBody(const std::string& body);
  void SetBodyStream(util::Reader* r, std::int64_t length);
  // False once a streamed body has been partly read: it cannot be sent whole again.
  bool CanResend() const { return BodyStream == nullptr || StreamBytesRead == 0; }
};

struct HttpResponse {
  int StatusCode = 0;
  Header Headers;
  // Declared length of the body; -1 when unknown or when the body was decoded on the way.
  std::int64_t ContentLength = -1;
  std::unique_ptr<util::ReadCloser> Body;  // never null
};

// Reads what is left of a body, keeps at most limit bytes, and closes it.
util::Result<std::string> ReadAllAndClose(util::ReadCloser& body, std::size_t limit = SIZE_MAX);

struct TransportOptions {
  std::chrono::milliseconds ConnectTimeout{30000};  // TCP and TLS handshake
  std::chrono::seconds KeepAlive{30};
  std::chrono::milliseconds ResponseHeaderTimeout{0};  // after the request is sent; 0: none
  std::chrono::milliseconds Timeout{0};                // whole exchange; 0: none
  std::shared_ptr<bandwidthLimiter> Limiter;
  // Certificate and host name checks; only tests against throwaway certificates turn them off.
  bool VerifyTLS = true;
};

// One exchange, and nothing more: the interface the client's layers (retries, redaction) wrap
// around the HTTP transport, each adding one concern.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual util::Result<HttpResponse> Do(HttpRequest& req) = 0;
};

class HttpClient final : public RoundTripper {
 public:
  explicit HttpClient(TransportOptions opts = {});
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, no retry, redirects not followed. A transport failure is an error written
  // `Post "<url>": <reason>` with the client key of the URL masked. Safe for concurrent use.
  util::Result<HttpResponse> Do(HttpRequest& req) override;
  // Closes the kept-alive connections that no exchange is using.
  void CloseIdleConnections();
  const TransportOptions& Options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when url has the scheme http or https and a non-empty host; *path gets its path.
bool ValidHTTPURL(std::string_view url, std::string* path = nullptr);

// True when url has the scheme https and a host.
bool IsHTTPS(std::string_view url);
// True when url names a loopback host (localhost, 127.0.0.0/8, ::1).
bool IsLoopbackURL(std::string_view url);

}  // namespace transport
