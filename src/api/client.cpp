/*
 * Sends the backup client's HTTP requests to the server and turns the answers into results.
 * NewClient asks the server's /init for a base URL and builds the Client; requests then start from
 * newRequest and setCredentials. sendRequestWith and download go through doRetryWithClient, which
 * repeats failed attempts, while downloadStream sends once. Text that may hold the key or a URL
 * goes through Redact before it is logged or printed.
 */
#include "api/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/vlog.h"
#include "api/wire.h"
#include "compression/gzip.h"
#include "platform/log.h"
#include "util/strings.h"

namespace api {

namespace {

// Caps how much of a 403 body is read for the log line.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
// Below this length a key could match ordinary text, so only its known places are masked.
constexpr std::size_t kMinRedactedKeyLength = 8;

// Writes by length, so a body with NUL bytes comes out whole, and flushes at once so it appears
// before any retry wait.
void ToStdout(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Expects a URL that is already masked; it only adds the quotes.
std::string InvalidURLText(const std::string& masked_url) {
  return "URL du serveur invalide : params.server manquant ou sans préfixe http(s):// (URL " +
         Quote(masked_url) + ")";
}

}  // namespace

// One mutex for the whole process, shared by all clients and created on first use.
std::mutex& UploadLock() {
  static std::mutex mu;
  return mu;
}

// The URL is not checked here: a bad one shows up at the first request, through checkURL. A clock
// given in the options is kept as a pointer, so it must outlive the client.
Client::Client(std::string base_url, std::string uid, std::string vkey, std::shared_ptr<HttpClient> http,
               const ClientOptions& opts)
    : BaseURL(std::move(base_url)),
      HTTPClient(std::move(http)),
      uid_(std::move(uid)),
      vkey_(std::move(vkey)),
      clock_(opts.Clock ? opts.Clock : &util::Clock::Real()) {
  // This second connection pool does not get the bandwidth limiter or header timeout that
  // NewClient gives to HTTPClient.
  TransportOptions plain;
  plain_ = std::make_shared<HttpClient>(plain);
}

void Client::Close() {
  if (HTTPClient) HTTPClient->CloseIdleConnections();
  if (plain_) plain_->CloseIdleConnections();
}

std::string Client::Redact(std::string_view text) const {
  std::string out = MaskURL(text);
  if (vkey_.size() >= kMinRedactedKeyLength) {
    out = util::ReplaceAll(out, vkey_, kSecretMask);
    // The key can also appear inside a URL in escaped form: "ab+cd/efgh" becomes "ab%2Bcd%2Fefgh",
    // which the first replacement does not match.
    std::string escaped = QueryEscape(vkey_);
    if (escaped != vkey_) out = util::ReplaceAll(out, escaped, kSecretMask);
  }
  return out;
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

util::Status Client::checkURL(const HttpRequest& req) const {
  if (ValidHTTPURL(req.URL)) return {};
  std::string msg = InvalidURLText(Redact(req.URL));
  logging::Error(msg);
  return util::Fail(msg);
}

// Sends the request until it gets a usable answer or the retry schedule runs out. On success the
// body is still open and the caller must read or close it. 404, 5xx and transport errors are
// retried, 403 fails at once, and other statuses such as 400 are returned for the caller to judge.
util::Result<HttpResponse> Client::doRetryWithClient(HttpRequest& req, HttpClient& hc) {
  const std::string url = Redact(req.URL);
  if (auto st = checkURL(req); !st) return util::Fail(st.error());
  // A header that cannot be sent fails the same way on every attempt: no point retrying it.
  for (const auto& [k, v] : req.Headers.Items()) {
    for (unsigned char c : v) {
      // A key ending in a line break stops here, before anything is sent. The message names the
      // header but not its value, which may be the key.
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        std::string msg = "net/http: invalid header field value for \"" + k + "\"";
        logging::Error(url, " ", msg);
        return util::Fail(msg);
      }
    }
  }
  if (const char* fuzz = std::getenv("ALLOW_FUZZ_ERROR"); fuzz && std::string_view(fuzz) == "1") {
    req.Headers.Set("ALLOW_FUZZ_ERROR", "1");
  }

  // The schedule holds the waits between attempts, so three entries would allow four sends.
  for (std::size_t i = 0;; ++i) {
    logging::Debug("Start Request ", req.Method, " ", url, " ", Redact(HeaderText(req.Headers)));
    auto t0 = std::chrono::steady_clock::now();
    auto res = hc.Do(req);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    if (res && res->StatusCode != 404 && res->StatusCode < 500) {
      logging::Debug("End Request ", req.Method, " ", url, " ", FormatDuration(elapsed), " ",
                     res->StatusCode);
      if (res->StatusCode == 403) {
        auto body = ReadAllAndClose(*res->Body, kLoggedBodyLimit);
        logging::Errorf("{} authentication rejected (HTTP 403, body: {})", url,
                        Redact(Quote(body.value_or(""))));
        return util::Fail(kAuthRejectedText);
      }
      return res;
    }
    util::Error err =
        res ? util::Error(req.Method + " " + url + ": HTTP status " + std::to_string(res->StatusCode))
            : util::Error(Redact(res.error().message()));
    if (i >= kRetrySchedule.size()) {
      logging::Error("Max retry ", url, " ", err);
      if (res) (void)res->Body->Close();
      return util::Fail(err);
    }
    if (!req.CanResend()) {
      // The stream is partly consumed: a new attempt would send a truncated body.
      logging::Error("No retry ", url, " ", err, " (the request body cannot be sent again)");
      if (res) (void)res->Body->Close();
      return util::Fail(err);
    }
    logging::Error("Retry ", url, " ", err);
    int wait = kRetrySchedule[i];
    if (res) {
      logging::Error("Error request ", url, " ", res->StatusCode, " retry after ", wait, "s");
      // Shows the server's explanation and finishes with this response before the wait; the next
      // attempt gets a new one.
      auto body = ReadAllAndClose(*res->Body);
      ToStdout(Redact(body.value_or("")));
    }
    logging::Warning("Wait before retry ", i, " ", wait, "s");
    clock_->SleepFor(std::chrono::seconds(wait));
    // In-memory bodies are shared, read-only buffers: each attempt sends them from the start.
  }
}

// Reads the whole answer, then hands the JSON to decode. With no decode function the body must
// still be valid JSON.
util::Status Client::sendRequestWith(HttpRequest& req, const DecodeFn& decode, HttpClient& hc) {
  // Started before the retries, so the logged duration and rates include failed attempts, their
  // waits and the reading of the body.
  auto t0 = std::chrono::steady_clock::now();
  auto res = doRetryWithClient(req, hc);
  if (!res) return util::Fail(res.error());
  const std::string url = Redact(req.URL);
  auto body = ReadAllAndClose(*res->Body);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!body) return util::Fail(body.error());
  int status = res->StatusCode;
  if (status < 200 || status > 299) {
    auto j = DecodeJSON(*body);
    // Stays unset when the body is not a usable error object; the caller then gets the status and
    // the decoding problem instead. A JSON null or an object without "message" counts as usable
    // and gives an empty text.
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
  if (!decoded) {
    ToStdout(Redact(*body));
    logging::Error("Failed to decode response body");
    return {};
  }
  std::string path;
  ValidHTTPURL(req.URL, &path);
  if (path == "/update_backup") return {};
  double secs = std::chrono::duration<double>(elapsed).count();
  logging::Infof("{} {} {} {} up:{} down:{}", req.Method, url, status, FormatDuration(elapsed),
                 FormatRate(req.Body || req.BodyStream ? req.ContentLength : 0, secs),
                 FormatRate(res->ContentLength, secs));
  return {};
}

// Stores a gzip answer decompressed in path. The transport is told not to decode and to stream, so
// the body is unpacked here piece by piece, without holding it all in memory.
util::Status Client::download(HttpRequest& req, const std::string& path) {
  req.Headers.Set("Accept-Encoding", "gzip");
  req.DecodeContent = false;
  req.StreamResponse = true;
  auto res = doRetryWithClient(req, *HTTPClient);
  if (!res) return util::Fail(res.error());
  auto& body = *res->Body;
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    (void)body.Close();
    return util::Fail("unknown error, status code: " + std::to_string(res->StatusCode));
  }
  // Done before the file is opened, so an answer refused here leaves an existing file untouched.
  // The reader pulls from body, which must stay open until the copy ends.
  auto gz = compression::GzipReader::New(&body);
  if (!gz) {
    (void)body.Close();
    return util::Fail(gz.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    (void)body.Close();
    return util::Fail("open " + path + ": " + std::strerror(errno));
  }
  // Callers build the error text before this runs, so closing the file cannot change the errno
  // they report.
  auto fail = [&](util::Error e) {
    ::close(fd);
    (void)body.Close();
    return util::Fail(std::move(e));
  };
  // An existing file keeps its mode through O_TRUNC; the catalog must not stay readable by others.
  if (::fchmod(fd, 0600) != 0) return fail(util::Error("chmod " + path + ": " + std::strerror(errno)));
  std::vector<char> buf(256 * 1024);
  while (true) {
    auto n = (*gz)->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const char* p = buf.data();
    std::size_t left = *n;
    // A write may take less than asked: if 100000 of 262144 bytes go out, the next call starts at
    // byte 100000 with 162144 left.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(util::Error("write " + path + ": " + std::strerror(errno)));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // A delayed write error can surface at close, so it counts as a failure. It does not go through
  // fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    (void)body.Close();
    return util::Fail("close " + path + ": " + std::strerror(errno));
  }
  return body.Close();
}

// Makes a single attempt and returns the body still compressed. The caller owns the stream and
// must unpack and close it.
util::Result<std::unique_ptr<util::ReadCloser>> Client::downloadStream(HttpRequest& req) {
  req.Headers.Set("Accept-Encoding", "gzip");
  req.DecodeContent = false;
  req.StreamResponse = true;
  if (auto st = checkURL(req); !st) return util::Fail(st.error());
  auto res = HTTPClient->Do(req);
  if (!res) return util::Fail(Redact(res.error().message()));
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    (void)res->Body->Close();
    return util::Fail("unknown error, status code: " + std::to_string(res->StatusCode));
  }
  return std::move(res->Body);
}

// Only the main connection pool gets the limiter and the header timeout; the /init request below
// uses its own short-lived client.
std::shared_ptr<Client> NewClient(const config::JobConfig& job, const ClientOptions& opts) {
  TransportOptions t;
  t.Limiter = newBandwidthLimiter(job.Security.MaxRecvSpeed, job.Security.MaxSendSpeed);
  if (t.Limiter) {
    logging::Infof("Limitation de bande passante : envoi {} o/s, réception {} o/s (0 = illimité)",
                   job.Security.MaxSendSpeed, job.Security.MaxRecvSpeed);
  }
  t.ResponseHeaderTimeout = opts.ResponseHeaderTimeout;

  std::string base = job.Params.Server;
  std::string init_url = job.Params.Server + "/init";
  // This lookup is best effort: if the request fails, or the answer is not JSON or has no
  // non-empty "newUrl" string, base stays params.server. The 30-second limit keeps a silent server
  // from blocking startup.
  if (ValidHTTPURL(init_url)) {
    TransportOptions short_lived;
    short_lived.Timeout = std::chrono::seconds(30);
    HttpClient init_client(short_lived);
    HttpRequest req;
    req.URL = init_url;
    if (auto res = init_client.Do(req)) {
      auto body = ReadAllAndClose(*res->Body);
      if (body) {
        if (auto j = DecodeJSON(*body);
            j && j->is_object() && j->contains("newUrl") && (*j)["newUrl"].is_string()) {
          std::string next = (*j)["newUrl"].get<std::string>();
          if (!next.empty()) base = next;
        }
      }
    }
  }
  return std::make_shared<Client>(base, job.Params.Clientid, job.Params.Clientkey,
                                  std::make_shared<HttpClient>(std::move(t)), opts);
}

}  // namespace api
