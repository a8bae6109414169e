/*
 * Sends a job's requests to the backup server and turns the answers into decoded values, streams
 * or errors. sendRequestWith, exchangeBody and download share doRetryWithClient and differ in what
 * they do with the body; downloadStream makes a single attempt straight on HTTPClient. NewClient
 * builds the transport and settles the base URL before the Client exists. The key in vkey_ also
 * feeds redact_, which masks it in URLs, bodies and messages on their way out.
 */
#include "protocol/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compression/gzip.h"
#include "platform/log.h"
#include "protocol/wire.h"
#include "transport/text.h"
#include "util/strings.h"

namespace protocol {

namespace {

void ToStdout(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// A function-local static gives the whole process one mutex, created at first use even when
// several threads arrive together.
std::mutex& UploadLock() {
  static std::mutex mu;
  return mu;
}

// Members are initialised in the order of their declaration: vkey_ must stay declared before
// redact_, which is built from it after the argument has been moved away.
Client::Client(std::string base_url, std::string uid, std::string vkey, std::shared_ptr<HttpClient> http,
               const ClientOptions& opts)
    : BaseURL(std::move(base_url)),
      HTTPClient(std::move(http)),
      uid_(std::move(uid)),
      vkey_(std::move(vkey)),
      redact_(vkey_),
      clock_(opts.Clock ? opts.Clock : &util::Clock::Real()) {
  transport::TransportOptions plain;
  plain_ = std::make_shared<HttpClient>(plain);
}

void Client::Close() {
  if (HTTPClient) HTTPClient->CloseIdleConnections();
  if (plain_) plain_->CloseIdleConnections();
}

HttpRequest Client::newRequest(const std::string& method, const std::string& path) const {
  HttpRequest req;
  req.Method = method;
  req.URL = BaseURL + path;
  return req;
}

void Client::setCredentials(HttpRequest& req) const {
  req.Headers.Set("vserver-vkey", vkey_);
  req.Headers.Set("vserver-uid", uid_);
}

util::Status Client::checkURL(const HttpRequest& req) const { return transport::CheckURL(req, redact_); }

// The retry layer wraps the redacting one, so each attempt passes through redaction before the
// retry layer sees its outcome. hc is the caller's choice of client.
util::Result<HttpResponse> Client::doRetryWithClient(HttpRequest& req, HttpClient& hc) {
  transport::RedactingTransport redacted(hc, redact_);
  transport::RetryTransport retry(redacted, *clock_, redact_);
  return retry.Do(req);
}

util::Status Client::sendRequestWith(HttpRequest& req, const DecodeFn& decode, HttpClient& hc) {
  auto t0 = std::chrono::steady_clock::now();
  auto res = doRetryWithClient(req, hc);
  if (!res) return util::Fail(res.error());
  const std::string url = Redact(req.URL);
  auto body = transport::ReadAllAndClose(*res->Body);
  // Counted from before the first attempt to the last body byte, so the logged rates include
  // retries and their waits.
  auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!body) return util::Fail(body.error());
  int status = res->StatusCode;
  if (auto too_large = TooLargeError(status, req.ContentLength, *body)) return util::Fail(Redact(*too_large));
  // An error answer is reduced to its "message", empty when the object has none or the body is
  // null. Status 400 with {"message":"quota"} fails with "quota"; with [] it fails with "unknown
  // error, ... status code: 400 , json: cannot unmarshal array into errorResponse".
  if (status < 200 || status > 299) {
    auto j = DecodeJSON(*body);
    std::optional<std::string> message;
    std::string decode_error;
    if (!j) {
      decode_error = j.error().message();
    } else if (!j->is_object() && !j->is_null()) {
      decode_error = "json: cannot unmarshal " + std::string(j->type_name()) + " into errorResponse";
    } else if (j->is_object() && j->contains("code") && !(*j)["code"].is_number_integer() &&
               !(*j)["code"].is_null()) {
      decode_error = "json: cannot unmarshal " + std::string((*j)["code"].type_name()) +
                     " into errorResponse.code of type int";
    } else if (j->is_object() && j->contains("message") && !(*j)["message"].is_string() &&
               !(*j)["message"].is_null()) {
      decode_error = "json: cannot unmarshal " + std::string((*j)["message"].type_name()) +
                     " into errorResponse.message of type string";
    } else {
      message = j->is_object() ? j->value("message", std::string()) : std::string();
    }
    if (!message) {
      return util::Fail(
          Redact("unknown error, " + url + " status code: " + std::to_string(status) + " , " + decode_error));
    }
    return util::Fail(Redact(*message));
  }
  auto j = DecodeJSON(*body);
  util::Status decoded = j ? (decode ? decode(*j) : util::Status{}) : util::Status(util::Fail(j.error()));
  // A 2xx answer that does not decode still returns success: the masked body goes to stdout, an
  // error goes to the log, and the request line below is skipped.
  if (!decoded) {
    ToStdout(Redact(*body));
    logging::Error("Failed to decode response body");
    return {};
  }
  std::string path;
  transport::ValidHTTPURL(req.URL, &path);
  // Progress posts are left out of the request log.
  if (path == "/update_backup") return {};
  double secs = std::chrono::duration<double>(elapsed).count();
  logging::Infof("{} {} {} {} up:{} down:{}", req.Method, url, status, transport::FormatDuration(elapsed),
                 transport::FormatRate(req.Body || req.BodyStream ? req.ContentLength : 0, secs),
                 transport::FormatRate(res->ContentLength, secs));
  return {};
}

util::Result<std::string> Client::exchangeBody(HttpRequest& req, int* status) {
  auto res = doRetryWithClient(req, *HTTPClient);
  if (!res) {
    logging::Error(res.error());
    return util::Fail(res.error());
  }
  // Set before the body is read, so the caller has the status even when reading fails.
  if (status) *status = res->StatusCode;
  auto body = transport::ReadAllAndClose(*res->Body);
  if (!body) {
    logging::Error(body.error());
    return util::Fail(body.error());
  }
  return body;
}

util::Result<HttpResponse> Client::download(HttpRequest& req, compression::Writer& out,
                                            bool not_modified_ok) {
  // Gzip is requested by hand and the transport's decoding turned off, so the compressed bytes
  // reach the GzipReader below. Streaming keeps the body from being held in memory whole.
  req.Headers.Set("Accept-Encoding", "gzip");
  req.DecodeContent = false;
  req.StreamResponse = true;
  auto res = doRetryWithClient(req, *HTTPClient);
  if (!res) return util::Fail(res.error());
  auto& body = *res->Body;
  // Must come before the 2xx check, which would reject 304, and before the gzip reader, as a 304
  // has no body.
  if (not_modified_ok && res->StatusCode == 304) {
    if (auto st = body.Close(); !st) return util::Fail(st.error());
    return std::move(*res);
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    (void)body.Close();
    return util::Fail("unknown error, status code: " + std::to_string(res->StatusCode));
  }
  auto gz = compression::GzipReader::New(&body);
  if (!gz) {
    (void)body.Close();
    return util::Fail(gz.error());
  }
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto n = (*gz)->Read(buf.data(), buf.size());
    // The retries ended when the response was returned, so a failure in mid-body is final. What
    // was written before it stays in out, and the caller must not take it for a whole file.
    if (!n) {
      (void)body.Close();
      return util::Fail(n.error());
    }
    if (*n == 0) break;
    if (auto st = out.Write(buf.data(), *n); !st) {
      (void)body.Close();
      return util::Fail(st.error());
    }
  }
  if (auto st = body.Close(); !st) return util::Fail(st.error());
  return std::move(*res);
}

util::Result<std::unique_ptr<util::ReadCloser>> Client::downloadStream(HttpRequest& req) {
  req.Headers.Set("Accept-Encoding", "gzip");
  req.DecodeContent = false;
  req.StreamResponse = true;
  // Without the retry and redacting layers, the URL check and the masking of the transport error
  // are done here. The caller gets ownership of the body, still gzip-compressed if the server sent
  // it so.
  if (auto st = checkURL(req); !st) return util::Fail(st.error());
  auto res = HTTPClient->Do(req);
  if (!res) return util::Fail(Redact(res.error().message()));
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    (void)res->Body->Close();
    return util::Fail("unknown error, status code: " + std::to_string(res->StatusCode));
  }
  return std::move(res->Body);
}

std::shared_ptr<Client> NewClient(const config::JobConfig& job, const ClientOptions& opts) {
  transport::TransportOptions t;
  t.Limiter = transport::newBandwidthLimiter(job.Security.MaxRecvSpeed, job.Security.MaxSendSpeed);
  // No limiter means no limit is in force, so nothing is logged.
  if (t.Limiter) {
    logging::Infof("Limitation de bande passante : envoi {} o/s, réception {} o/s (0 = illimité)",
                   job.Security.MaxSendSpeed, job.Security.MaxRecvSpeed);
  }
  t.ResponseHeaderTimeout = opts.ResponseHeaderTimeout;

  std::string base = job.Params.Server;
  std::string init_url = job.Params.Server + "/init";
  if (transport::ValidHTTPURL(init_url)) {
    transport::TransportOptions short_lived;
    // The "/init" request gets its own client with a short limit, as the header timeout of the
    // main one defaults to an hour.
    short_lived.Timeout = std::chrono::seconds(30);
    HttpClient init_client(short_lived);
    HttpRequest req;
    req.URL = init_url;
    if (auto res = init_client.Do(req)) {
      auto body = transport::ReadAllAndClose(*res->Body);
      if (body) {
        if (auto j = DecodeJSON(*body);
            j && j->is_object() && j->contains("newUrl") && (*j)["newUrl"].is_string()) {
          std::string next = (*j)["newUrl"].get<std::string>();
          // An empty newUrl, like a failed request or an unreadable answer, leaves the job's
          // server as the base.
          if (!next.empty()) base = next;
        }
      }
    }
  }
  return std::make_shared<Client>(base, job.Params.Clientid, job.Params.Clientkey,
                                  std::make_shared<HttpClient>(std::move(t)), opts);
}

}  // namespace protocol
