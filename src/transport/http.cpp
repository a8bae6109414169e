/*
 * Runs HTTP/1.1 exchanges on pooled libcurl handles, with bodies held whole or streamed.
 * HttpClient::Do checks the request, takes a handle, sets it up and lets Transfer::Perform run it,
 * while libcurl calls back into the Transfer to send, receive and check for cancellation. Normally
 * this happens on the caller's thread and the answer is complete on return. For a streamed answer
 * a second thread performs the exchange and passes chunks through a channel to StreamBody, and Do
 * returns once the headers are in. Each Transfer shares ownership of the Impl, so the pool
 * outlives the client while a stream is open.
 */
#include "transport/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "transport/redact.h"
#include "util/chan.h"
#include "util/strings.h"

namespace transport {

namespace {

// Limits only the handles kept for reuse, not the exchanges that can run at once.
constexpr std::size_t kMaxIdleHandles = 8;
constexpr std::size_t kStreamQueueChunks = 32;
constexpr long kBufferSize = 64 * 1024;

// call_once makes concurrent first callers wait until libcurl is ready, so each path that touches
// libcurl first goes through here.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The upper-case name wins, and a variable that is set but empty counts as unset.
std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// "Post", "Get": the operation name that prefixes transport errors.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + util::ToLower(method.substr(1));
}

struct UrlParts {
  std::string scheme, host, path;
};

// Answers nullopt for text libcurl cannot parse. Unknown schemes do parse, so callers must check
// the scheme themselves; it comes back in lower case for a plain comparison.
std::optional<UrlParts> ParseUrl(std::string_view url) {
  EnsureCurlGlobal();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    auto get = [&](CURLUPart part, std::string& dst) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) dst = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme);
    get(CURLUPART_HOST, p.host);
    get(CURLUPART_PATH, p.path);
    p.scheme = util::ToLower(p.scheme);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (util::EqualFold(host, "localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Go's rule for header values: no control characters but the horizontal tab.
bool ValidHeaderValue(std::string_view v) {
  // Refusing CR and LF keeps a value from ending its line and starting another header.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A blank or colon inside the name would move the point where the value begins.
bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// A body already read whole.
class StringBody final : public util::ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // At the end k is 0, which readers of a body take as its end.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  util::Status Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---- Header ----

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out) {
    // Names with characters outside the token set are kept as they are.
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return out;
  }
  // Capitals go to the first letter and to each one after a hyphen: "content-LENGTH" becomes
  // "Content-Length".
  bool upper = true;
  for (auto& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

// Replaces every entry of that name, whatever its case, and puts the new one last.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  items_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// Keeps earlier entries of the same name, as repeated answer headers need; Get then returns the
// first.
void Header::Add(std::string_view name, std::string value) {
  items_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return util::EqualFold(kv.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (util::EqualFold(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return util::EqualFold(kv.first, name); });
}

// ---- HttpRequest ----

void HttpRequest::SetBody(std::string body) {
  // The size is taken before the move below empties the string.
  ContentLength = static_cast<std::int64_t>(body.size());
  Body = std::make_shared<const std::string>(std::move(body));
  BodyStream = nullptr;
}

void HttpRequest::SetBody(std::shared_ptr<const std::string> body) {
  ContentLength = static_cast<std::int64_t>(body->size());
  Body = std::move(body);
  BodyStream = nullptr;
}

// Nothing is copied or kept alive, so the string must stay in place and unchanged until the
// exchange ends; for a streamed answer that can be after Do has returned.
void HttpRequest::BorrowBody(const std::string& body) {
  // An empty owner: the pointer is only an alias of the caller's string.
  SetBody(std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &body));
}

// The reader is not owned. A negative length means unknown: the body then runs until the reader
// answers 0 bytes.
void HttpRequest::SetBodyStream(util::Reader* r, std::int64_t length) {
  Body.reset();
  BodyStream = r;
  ContentLength = length;
  StreamBytesRead = 0;
}

// Reads to the end even past the limit and drops the excess without an error: with limit 10 and
// two reads of 8 bytes it keeps 8 and then 2. The body is closed in either case, and a read error
// takes precedence over a close error.
util::Result<std::string> ReadAllAndClose(util::ReadCloser& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  std::optional<util::Error> err;
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if (out.size() < limit) out.append(buf, std::min(*n, limit - out.size()));
  }
  auto st = body.Close();
  if (err) return util::Fail(*err);
  if (!st) return util::Fail(st.error());
  return out;
}

// ---- URLs ----

bool ValidHTTPURL(std::string_view url, std::string* path) {
  auto p = ParseUrl(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty()) return false;
  // The path is written only for a valid URL; otherwise the caller's string stays as it was.
  if (path) *path = p->path;
  return true;
}

bool IsHTTPS(std::string_view url) {
  auto p = ParseUrl(url);
  return p && p->scheme == "https" && !p->host.empty();
}

bool IsLoopbackURL(std::string_view url) {
  auto p = ParseUrl(url);
  return p && (p->scheme == "http" || p->scheme == "https") && IsLoopbackHost(p->host);
}

// ---- transport ----

struct HttpClient::Impl {
  TransportOptions opts;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a DNS cache access does not hold up a TLS session
  // access.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> idle;  // handles keep their live connections between exchanges
  // Read once from the environment at construction; later changes do not reach this client.
  std::string ca_file, ca_dir, http_proxy, https_proxy, no_proxy;

  explicit Impl(TransportOptions o) : opts(std::move(o)) {
    EnsureCurlGlobal();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      // libcurl keeps this pointer for the lock callbacks, so the Impl must not move while the
      // share exists.
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // libcurl ignores the OpenSSL variables in favour of its built-in paths; honour them here.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
    http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
    https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
    no_proxy = EnvAny("NO_PROXY", "no_proxy");
  }

  ~Impl() {
    // Handles go before the share, because libcurl refuses to free a share that a handle still
    // uses.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_mu[data].unlock();
  }

  // Takes the handle released last. The reset clears its options, including pointers into the
  // previous Transfer, but keeps its live connections. The result can be null when libcurl cannot
  // create a new handle.
  CURL* Acquire() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* h) {
    std::lock_guard lk(pool_mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  void CloseIdle() {
    std::vector<CURL*> hs;
    {
      std::lock_guard lk(pool_mu);
      // The handles are swapped out first, so closing their connections does not block Acquire and
      // Release. Handles in use are not touched and return to the pool later.
      hs.swap(idle);
    }
    for (CURL* h : hs) curl_easy_cleanup(h);
  }

  // Loopback hosts go direct whatever the environment says; an empty answer means no proxy.
  std::string ProxyFor(const UrlParts& u) const {
    if (IsLoopbackHost(u.host)) return "";
    return u.scheme == "https" ? https_proxy : http_proxy;
  }
};

namespace {

// The state of one exchange, shared by libcurl's callbacks, the caller and (for streamed
// answers) the task that runs the transfer.
struct Transfer {
  std::shared_ptr<HttpClient::Impl> impl;
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  std::string url, op, masked_url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // request body
  std::shared_ptr<const std::string> body;
  std::size_t body_pos = 0;
  util::Reader* stream = nullptr;
  std::int64_t content_length = 0;
  std::int64_t sent = 0;
  // A callback can only tell libcurl to abort, so the real reason waits here for Perform.
  std::optional<util::Error> body_error;

  // answer
  bool streaming = false;
  bool decoding = false;
  std::string data;
  std::unique_ptr<util::Chan<std::string>> chan;
  std::shared_ptr<TokenBucket> rd, wr;

  std::mutex mu;  // guards the fields below once a second task runs the transfer
  std::condition_variable cv;
  int status = 0;
  Header resp_headers;
  bool headers_done = false;
  bool finished = false;
  std::optional<util::Error> error;

  // Set from the reader's thread by StreamBody::Close and checked in the callbacks, hence atomic.
  std::atomic<bool> cancel{false};
  std::atomic<bool> upload_done{false};
  std::atomic<bool> got_status{false};
  std::atomic<std::int64_t> sent_at_ns{0};
  std::atomic<bool> header_timeout_hit{false};
  std::chrono::milliseconds header_timeout{0};

  // Perform clears h when it returns the handle to the pool, so a handle is freed here only if
  // that point was not reached. This runs before impl is released, so the share is still there.
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }

  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Starts the wait for the response headers; only the first call sets the time. GET and HEAD
  // without a body call it before the transfer, so their wait includes connecting.
  void MarkSent() {
    if (!upload_done.exchange(true)) sent_at_ns = NowNs();
  }

  void MarkHeadersDone() {
    std::lock_guard lk(mu);
    headers_done = true;
    cv.notify_all();
  }

  // Hands libcurl the next piece of the body; 0 ends it. With a send bucket a piece is no larger
  // than the bucket's burst, so no single wait asks for more than that.
  static size_t ReadCb(char* buf, size_t size, size_t nitems, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->cancel) return CURL_READFUNC_ABORT;
    std::size_t max = size * nitems;
    if (t->wr) max = std::min<std::size_t>(max, static_cast<std::size_t>(t->wr->Burst()));
    std::size_t n = 0;
    if (t->body) {
      n = std::min(max, t->body->size() - t->body_pos);
      std::memcpy(buf, t->body->data() + t->body_pos, n);
      t->body_pos += n;
    } else if (t->stream) {
      // Never reads past the declared length: with 10 declared and 8 sent, at most 2 more bytes
      // are asked for.
      if (t->content_length >= 0) max = std::min<std::size_t>(max, t->content_length - t->sent);
      if (max > 0) {
        auto r = t->stream->Read(buf, max);
        if (!r) {
          t->body_error = util::Error::Wrap("read request body", r.error());
          return CURL_READFUNC_ABORT;
        }
        n = *r;
        // A reader that ends early must abort the request, since the server was promised
        // content_length bytes.
        if (n == 0 && t->content_length >= 0 && t->sent < t->content_length) {
          t->body_error = util::Error("request body ended after " + std::to_string(t->sent) + " of " +
                                      std::to_string(t->content_length) + " bytes");
          return CURL_READFUNC_ABORT;
        }
      }
    }
    // Waiting before the return holds these bytes back from the socket, which is what limits the
    // rate.
    if (n > 0 && t->wr) t->wr->WaitN(static_cast<std::int64_t>(n));
    t->sent += static_cast<std::int64_t>(n);
    // With a known length the last byte already marks the end, without relying on libcurl to ask
    // once more.
    bool done = n == 0 || (t->body && t->body_pos == t->body->size()) ||
                (t->content_length >= 0 && t->sent >= t->content_length);
    if (done) t->MarkSent();
    return n;
  }

  // libcurl rewinds the body when it sends the request again on a fresh connection (a kept-alive
  // one closed by the server meanwhile); only a body not yet read from can go back to its start.
  static int SeekCb(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->stream && t->sent > 0) return CURL_SEEKFUNC_CANTSEEK;
    t->body_pos = 0;
    t->sent = 0;
    return CURL_SEEKFUNC_OK;
  }

  // libcurl passes one complete header line per call, and any return value but len makes it fail
  // the transfer.
  static size_t HeaderCb(char* buf, size_t size, size_t nitems, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * nitems;
    std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      int code = 0;
      auto sp = line.find(' ');
      // In "HTTP/1.1 404 Not Found" the blank is at 8, and the three characters from 9 on give
      // 404.
      if (sp != std::string_view::npos) code = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      std::lock_guard lk(t->mu);
      t->status = code;
      // Each status line starts a new block, so headers of an interim 1xx answer do not mix with
      // those of the final one.
      t->resp_headers.Clear();
      t->got_status = true;
      return len;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (trimmed.empty()) {
      bool final_block;
      {
        std::lock_guard lk(t->mu);
        // The empty line after a 1xx block must not wake Do, which would then return the interim
        // status as the answer.
        final_block = t->status >= 200;
      }
      if (final_block) t->MarkHeadersDone();
      return len;
    }
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      std::lock_guard lk(t->mu);
      t->resp_headers.Add(trimmed.substr(0, colon), util::Trim(trimmed.substr(colon + 1), " \t"));
    }
    return len;
  }

  // Returning fewer bytes than were given makes libcurl stop with a write error; that is how
  // cancellation and a closed reader end the transfer.
  static size_t WriteCb(char* p, size_t size, size_t nmemb, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * nmemb;
    if (t->cancel) return 0;
    // Sleeping here delays further reads from the socket, so the limit slows the sender as well.
    if (t->rd && len > 0) t->rd->WaitN(static_cast<std::int64_t>(len));
    if (!t->streaming) {
      t->data.append(p, len);
      return len;
    }
    t->MarkHeadersDone();
    if (!t->chan->send(std::string(p, len))) return 0;  // the reader closed the body
    return len;
  }

  // libcurl calls this regularly even when no data moves, so a silent server can still be
  // cancelled or timed out. A non-zero answer aborts the transfer.
  static int ProgressCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->cancel) return 1;
    // Any status line ends this wait, even a 1xx one; after that only the overall timeout applies.
    if (t->header_timeout.count() > 0 && t->upload_done && !t->got_status) {
      auto waited = std::chrono::nanoseconds(NowNs() - t->sent_at_ns.load());
      if (waited > t->header_timeout) {
        t->header_timeout_hit = true;
        return 1;
      }
    }
    return 0;
  }

  // Runs the exchange to its end and records its outcome.
  void Perform() {
    CURLcode rc = curl_easy_perform(h);
    std::optional<util::Error> err;
    if (rc != CURLE_OK) {
      std::string reason;
      // The abort causes come before libcurl's own text, which would only say that a callback
      // stopped the transfer.
      if (header_timeout_hit) {
        reason = "net/http: timeout awaiting response headers";
      } else if (body_error) {
        reason = body_error->message();
      } else if (cancel) {
        reason = "request canceled";
      } else {
        reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      }
      err = util::Error(op + " \"" + masked_url + "\": " + reason);
    }
    if (status == 0) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      std::lock_guard lk(mu);
      status = static_cast<int>(code);
    }
    // The handle must not be used after Release, when another thread may already hold it, so the
    // status is fetched above. Clearing h keeps the destructor from freeing a pooled handle.
    CURL* handle = h;
    h = nullptr;
    impl->Release(handle);
    std::lock_guard lk(mu);
    // Set together with finished under mu, so whoever sees finished also sees the error.
    error = std::move(err);
    finished = true;
    cv.notify_all();
  }

  // Answers -1 for unknown: header absent, negative or not a plain number, or a body being
  // decoded, where the header counts compressed bytes. It takes no lock, so the transfer must be
  // over or mu held.
  std::int64_t DeclaredLength() const {
    if (decoding && !resp_headers.Get("Content-Encoding").empty()) return -1;
    std::string v = resp_headers.Get("Content-Length");
    if (v.empty()) return -1;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n < 0) return -1;
    return n;
  }
};

// An answer body read as it arrives from the task that runs the transfer.
class StreamBody final : public util::ReadCloser {
 public:
  StreamBody(std::shared_ptr<Transfer> t, std::thread th) : t_(std::move(t)), th_(std::move(th)) {}
  // Closing joins the thread; destroying a std::thread that is still joinable would end the
  // process.
  ~StreamBody() override { (void)Close(); }

  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return util::Fail("read on closed response body");
    // Waits only when the current chunk is used up: a 10-byte chunk read with a 4-byte buffer
    // comes out as 4, 4 and 2 without touching the channel.
    while (pos_ == cur_.size()) {
      auto chunk = t_->chan->recv();
      if (!chunk) {
        // The join makes sure that Perform is finished before its error is read. A transfer that
        // broke off is thus reported as an error, not as a normal end.
        if (th_.joinable()) th_.join();
        if (t_->error) return util::Fail(*t_->error);
        return 0;
      }
      cur_ = std::move(*chunk);
      pos_ = 0;
    }
    std::size_t k = std::min(n, cur_.size() - pos_);
    std::memcpy(buf, cur_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // Cancel and the closed channel both come before the join, which would otherwise wait for the
  // rest of the transfer. Closing early is no error, and a second call does nothing.
  util::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    t_->cancel = true;
    t_->chan->close();
    if (th_.joinable()) th_.join();
    return {};
  }

 private:
  std::shared_ptr<Transfer> t_;
  std::thread th_;
  std::string cur_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

HttpClient::HttpClient(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

HttpClient::~HttpClient() = default;

const TransportOptions& HttpClient::Options() const { return impl_->opts; }

void HttpClient::CloseIdleConnections() { impl_->CloseIdle(); }

// An error means the exchange itself failed; an answer such as 404 is a normal result. Error texts
// carry the masked URL, as in Get "<url>": reason.
util::Result<HttpResponse> HttpClient::Do(HttpRequest& req) {
  auto t = std::make_shared<Transfer>();
  t->impl = impl_;
  t->url = req.URL;
  t->op = OpName(req.Method);
  t->masked_url = MaskURL(req.URL);
  auto fail = [&](const std::string& reason) {
    return util::Fail(t->op + " \"" + t->masked_url + "\": " + reason);
  };

  auto parts = ParseUrl(req.URL);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return fail("unsupported protocol scheme or missing host");
  }
  // Do would return while the other thread could still be reading from the caller's reader.
  if (req.StreamResponse && req.BodyStream) return fail("a streamed answer cannot go with a streamed body");
  for (const auto& [k, v] : req.Headers.Items()) {
    if (!ValidHeaderName(k)) return fail("net/http: invalid header field name \"" + k + "\"");
    if (!ValidHeaderValue(v)) return fail("net/http: invalid header field value for \"" + k + "\"");
  }

  t->h = impl_->Acquire();
  if (!t->h) return fail("cannot create a transfer");
  CURL* h = t->h;
  const auto& o = impl_->opts;
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  // Without this libcurl may use signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
  // TLS 1.2 at least, whatever the system's OpenSSL policy would still accept.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.VerifyTLS ? 1L : 0L);
  // 2 requires the certificate to match the host name, besides the chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.VerifyTLS ? 2L : 0L);
  if (!impl_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file.c_str());
  if (!impl_->ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->ca_dir.c_str());
  std::string proxy = impl_->ProxyFor(*parts);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // empty: no proxy, not even libcurl's own lookup
  if (!proxy.empty() && !impl_->no_proxy.empty())
    curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  // The request's own limit goes before the client's, and with neither there is no overall limit.
  // It covers the whole transfer, including the time a streamed body takes.
  auto timeout = req.Timeout.count() > 0 ? req.Timeout : o.Timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  // Redirects are handed to the caller as ordinary 3xx answers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
  // libcurl calls ProgressCb only with this switched on; cancellation and the header timeout
  // depend on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  if (o.Limiter) {
    t->rd = o.Limiter->read;
    t->wr = o.Limiter->write;
  }
  t->header_timeout = o.ResponseHeaderTimeout;

  bool has_body = req.Body != nullptr || req.BodyStream != nullptr;
  if (req.Method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    t->MarkSent();
  } else if (req.Method == "HEAD" && !has_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    t->MarkSent();
  } else {
    // Every method with a body (or an empty one) goes through the read callback, so the body
    // is counted by the send bucket and sent with its exact length and no added Content-Type.
    t->body = req.Body;
    t->stream = req.BodyStream;
    // A whole body is measured here, so a stale req.ContentLength has no effect; only a stream
    // relies on it.
    t->content_length = req.Body         ? static_cast<std::int64_t>(req.Body->size())
                        : req.BodyStream ? req.ContentLength
                                         : 0;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // UPLOAD alone would send PUT; this puts the request's own method on the wire.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->content_length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::ReadCb);
    curl_easy_setopt(h, CURLOPT_READDATA, t.get());
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::SeekCb);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, t.get());
    if (t->content_length == 0) t->MarkSent();
  }

  // A caller who sets Accept-Encoding gets the body exactly as sent, as does one who did not ask
  // for decoding.
  if (req.DecodeContent && !req.Headers.Has("Accept-Encoding")) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    t->decoding = true;
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  for (const auto& [k, v] : req.Headers.Items()) {
    if (util::EqualFold(k, "Content-Length")) continue;  // the transport writes it from the body
    // libcurl sends a header without a value only when written "Name;", while "Name:" would remove
    // it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // A name with nothing after the colon removes libcurl's own header: here the Expect that could
  // delay a body, below the default Accept.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (!req.Headers.Has("Accept")) t->headers = curl_slist_append(t->headers, "Accept:");
  // libcurl does not copy the list, so the Transfer keeps it until the exchange is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);

  if (!req.StreamResponse) {
    t->Perform();
    // Counted before the error check, so the caller learns how much was sent even when the
    // exchange failed.
    if (req.BodyStream) req.StreamBytesRead += t->sent;
    if (t->error) return util::Fail(*t->error);
    HttpResponse resp;
    resp.StatusCode = t->status;
    resp.Headers = t->resp_headers;
    resp.ContentLength = t->DeclaredLength();
    resp.Body = std::make_unique<StringBody>(std::move(t->data));
    return resp;
  }

  t->streaming = true;
  t->chan = std::make_unique<util::Chan<std::string>>(kStreamQueueChunks);
  // The lambda holds its own reference to the Transfer. The channel closes only after Perform has
  // recorded the outcome, so a reader that sees the end finds the error in place.
  std::thread th([t] {
    t->Perform();
    t->chan->close();
  });
  {
    std::unique_lock lk(t->mu);
    t->cv.wait(lk, [&] { return t->headers_done || t->finished; });
    // Only a failure before the headers is returned here; a later one reaches the caller through
    // StreamBody::Read.
    if (!t->headers_done && t->error) {
      lk.unlock();
      th.join();
      return util::Fail(*t->error);
    }
  }
  HttpResponse resp;
  {
    // The other thread may still be adding trailer headers, so the copy is made under mu.
    std::lock_guard lk(t->mu);
    resp.StatusCode = t->status;
    resp.Headers = t->resp_headers;
    resp.ContentLength = t->DeclaredLength();
  }
  resp.Body = std::make_unique<StreamBody>(t, std::move(th));
  return resp;
}

}  // namespace transport
