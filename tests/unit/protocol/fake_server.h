// A scripted HTTP(S) peer for the client tests: 127.0.0.1 on an OS-chosen port, every request
// recorded whole (raw target, headers with their written capitalisation, body, client port).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace httplib {
class Server;
}

namespace apitest {

struct Req {
  std::string method, path, target, body;
  std::multimap<std::string, std::string> headers;  // names as the client wrote them
  std::multimap<std::string, std::string> params;   // query and form members
  int remote_port = 0;

  std::string Header(const std::string& name) const;  // exact name; empty when absent
  bool HasHeader(const std::string& name) const;      // any capitalisation
  std::string Param(const std::string& name) const;
};

struct Reply {
  Reply(int status_ = 200, std::string body_ = "{}", std::string content_type_ = "application/json",
        std::vector<std::pair<std::string, std::string>> headers_ = {},
        std::chrono::milliseconds delay_ = std::chrono::milliseconds(0))
      : status(status_),
        body(std::move(body_)),
        content_type(std::move(content_type_)),
        headers(std::move(headers_)),
        delay(delay_) {}
  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay;  // before answering
};

struct TlsFiles {
  std::string cert, key;
  // Highest protocol version offered (an OpenSSL TLS1_x_VERSION); 0: the library's. A server
  // capped below TLS 1.2 also accepts the weakest ciphers, as old appliances do.
  int max_version = 0;
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const Req&)>;
  explicit FakeServer(Handler h = nullptr, const TlsFiles* tls = nullptr);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;
  int port() const { return run_.port(); }
  void SetHandler(Handler h);
  // Every request but the client's "/init" probe, in arrival order.
  std::vector<Req> Requests();
  std::vector<Req> RequestsTo(const std::string& path);

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  std::mutex mu_;
  std::vector<Req> reqs_;
  Handler handler_;
  testsupport::ServerThread run_;
};

// A socket that accepts connections (through the kernel backlog) but never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// gzip of data, as the server sends catalogs and archives.
std::string Gzip(const std::string& data);

}  // namespace apitest
