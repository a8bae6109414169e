/*
 * Implements the scripted HTTP(S) peer, a mute TCP listener and a gzip helper for the client
 * tests. One catch-all callback serves GET, POST, PUT and DELETE: it copies the request into a
 * Req, records it, runs the current handler and turns its Reply into the response. Server threads
 * and the test thread share the request list and the handler, both guarded by mu_.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "compression/gzip.h"
#include "compression/io.h"

namespace apitest {

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Lookup is case-sensitive because the multimap keeps names as sent, so this also checks
// capitalisation; HasHeader is the one to use for proving absence.
std::string Req::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

bool Req::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string Req::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

FakeServer::FakeServer(Handler h, const TlsFiles* tls) : handler_(std::move(h)) {
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    if (tls->max_version != 0) {
      SSL_CTX* ctx = ssl->ssl_context();
      // Security level 0 and the lowered minimum let the server really offer versions that a
      // stricter OpenSSL default would withhold.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, tls->max_version);
    }
    srv_ = std::move(ssl);
    tls_ = true;
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  auto fn = [this](const httplib::Request& hreq, httplib::Response& res) {
    Req r;
    r.method = hreq.method;
    r.path = hreq.path;
    r.target = hreq.target;
    r.body = hreq.body;
    r.remote_port = hreq.remote_port;
    for (const auto& [k, v] : hreq.headers) r.headers.emplace(k, v);
    for (const auto& [k, v] : hreq.params) r.params.emplace(k, v);
    // Form members join the query members, so Param finds either kind.
    if (hreq.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
      httplib::Params form;
      httplib::detail::parse_query_text(hreq.body, form);
      for (const auto& [k, v] : form) r.params.emplace(k, v);
    }
    // The handler is copied under the lock but run outside it, so a slow handler or a long delay
    // does not block Requests, SetHandler or other connections.
    Handler handler;
    {
      std::lock_guard lk(mu_);
      if (r.path != "/init") reqs_.push_back(r);
      handler = handler_;
    }
    // Without a handler the default Reply stands: status 200 with body "{}".
    Reply reply;
    if (handler) reply = handler(r);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  srv_->Get(".*", fn);
  srv_->Post(".*", fn);
  srv_->Put(".*", fn);
  srv_->Delete(".*", fn);
  run_.Start(*srv_);
}

// Stops before the members go, since the callback uses them through this.
FakeServer::~FakeServer() { run_.Stop(); }

std::string FakeServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(run_.port());
}

void FakeServer::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::vector<Req> FakeServer::Requests() {
  std::lock_guard lk(mu_);
  return reqs_;
}

std::vector<Req> FakeServer::RequestsTo(const std::string& path) {
  std::vector<Req> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, so the kernel picks a free port, which getsockname
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 8);
  socklen_t l = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Close must precede the return because it writes the remaining data and the gzip trailer. The
// result is empty if no writer could be made.
std::string Gzip(const std::string& data) {
  std::string out;
  compression::StringWriter sink(&out);
  auto w = compression::GzipWriter::New(&sink);
  if (!w) return "";
  (void)(*w)->Write(data.data(), data.size());
  (void)(*w)->Close();
  return out;
}

}  // namespace apitest
