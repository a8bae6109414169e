/*
 * Prints job events on stdout and posts them as URL-encoded forms from a background thread. Send
 * prints an event when the verbosity allows, then emit builds the form and URL and hands both to
 * the process-wide sender, which queues them under one mutex. Run takes posts oldest first and
 * does the network work with that mutex released, so Post can go on queueing during a transfer.
 * Waiters compare the counters queued_ and sent_ to learn when their posts are done, while
 * stopping_ and abort_ end the loop and a transfer under way.
 */
#include "api/vlog.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/signals.h"
#include "transport/text.h"

namespace api {

namespace {

// Origin of the m=+ seconds in CreatedStamp; a steady clock keeps them from jumping when the wall
// clock is set.
const auto g_process_start = std::chrono::steady_clock::now();

std::string SentLevelName(logging::Level l) {
  switch (l) {
    case logging::Level::Info:
      return "INFO";
    case logging::Level::Warning:
      return "WARNING";
    case logging::Level::Error:
      return "ERROR";
    case logging::Level::Fatal:
      return "FATAL";
    case logging::Level::Panic:
      return "PANIC";
    case logging::Level::Debug:
      return "DEBUG";
    case logging::Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

// Compares the integer value of the verbosity: at 3, Warning, Error and Fatal print but Info does
// not; at 0 nothing prints. Panic, Debug and Trace never print, yet Send still passes them to
// emit.
bool Printable(logging::Level level, logging::Level verbosity) {
  int v = static_cast<int>(verbosity);
  switch (level) {
    case logging::Level::Info:
      return v >= 4;
    case logging::Level::Warning:
      return v >= 3;
    case logging::Level::Error:
      return v >= 2;
    case logging::Level::Fatal:
      return v != 0;
    default:
      return false;
  }
}

std::string LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// call_once keeps two threads from entering curl_global_init together; Post and PostForm both come
// through here.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full size tells libcurl the data was consumed; a smaller count would fail the
// transfer, and without a callback the answer would be written to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A nonzero return makes curl_easy_perform stop with an error, which is how Shutdown cuts short a
// transfer through abort_.
int AbortWhenSet(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

std::string CreatedStamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // Pads to nine digits, then cuts trailing zeros: 5000 ns becomes "000005000" and then ".000005".
  // A whole second gets no fraction.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09ld", frac);
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  out += std::string(" ") + zone + " " + (tm.tm_zone ? tm.tm_zone : "UTC");
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
  char m[48];
  std::snprintf(m, sizeof m, " m=+%.9f", mono);
  return out + m;
}

std::string BuildLogForm(const VLoggerCnx& v, logging::Level level, const LogCode& code,
                         const std::string& message) {
  std::string body;
  // Only values are escaped, as the keys are fixed plain words.
  auto add = [&](const char* k, const std::string& val) {
    if (!body.empty()) body += '&';
    body += k;
    body += '=';
    body += transport::QueryEscape(val);
  };
  add("bid", v.Bid);
  add("created", CreatedStamp());
  add("levelname", SentLevelName(level));
  add("message", message);
  add("module", v.Module);
  add("name", code);
  add("tz_dec", "0");
  return body;
}

util::Status LogHttpClient::PostForm(const std::string& url, const std::string& body,
                                     const std::atomic<bool>* abort) const {
  EnsureCurlGlobal();
  CURL* c = curl_easy_init();
  if (!c) return util::Fail("curl init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(body.size())).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so body must stay alive until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms_);
  // Timeouts must not rely on signals, since transfers run on a thread of a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The empty string also overrides any proxy set in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (abort) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenSet);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    // libcurl calls the progress callback only while NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // Cuts the URL at '?' to keep the uid and vkey parameters out of the error text; with no '?',
    // find gives npos and the URL stays whole.
    return util::Fail("Post \"" + url.substr(0, url.find('?')) + "\": " + msg);
  }
  return {};
}

LogSender::LogSender(size_t capacity) : capacity_(capacity) {}

// The zero limit abandons unsent posts, but the thread is still joined: destroying a joinable
// std::thread would terminate the process.
LogSender::~LogSender() { Shutdown(std::chrono::milliseconds(0)); }

LogSender& LogSender::Global() {
  // Never destroyed: the exit hooks below stop its thread while the process still runs.
  static LogSender* g = [] {
    auto* s = new LogSender();
    std::atexit([] { Global().Shutdown(kVlogFlushLimit); });
    platform::addExitFlush([] { Global().Flush(kVlogFlushLimit); });
    return s;
  }();
  return *g;
}

bool LogSender::Post(std::shared_ptr<const LogHttpClient> client, std::string url, std::string body) {
  std::lock_guard lk(mu_);
  // The post in flight has already left queue_, so a capacity of 1000 allows up to 1001 unfinished
  // posts.
  if (stopping_ || queue_.size() >= capacity_) {
    ++dropped_;
    ++unreported_;
    return false;
  }
  queue_.push_back(Item{std::move(client), std::move(url), std::move(body)});
  ++queued_;
  // The thread starts with the first accepted post; it then blocks on mu_ until this call releases
  // it.
  if (!th_.joinable()) {
    // libcurl's global set-up initialises libcrypto, which keeps state in the thread that does
    // it: done here, that state belongs to the caller's thread and not to one that may outlive
    // libcrypto's exit-time cleanup.
    EnsureCurlGlobal();
    th_ = std::thread([this] { Run(); });
  }
  work_cv_.notify_one();
  return true;
}

void LogSender::Run() {
  std::unique_lock lk(mu_);
  while (true) {
    work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Reset under the lock, so each drop is reported by just one of Run, Flush and Shutdown.
    uint64_t drops = std::exchange(unreported_, 0);
    lk.unlock();
    if (drops) logging::Errorf("vlog: queue full, {} events dropped", drops);
    for (int attempt = 0; attempt < 3 && !abort_.load(); ++attempt) {
      auto st = item.client->PostForm(item.url, item.body, &abort_);
      if (st) break;
      logging::Errorf("vlog: post attempt {} failed: {}", attempt, st.error().message());
    }
    // Releases the client reference and the strings before the lock is taken again.
    item = {};
    lk.lock();
    busy_ = false;
    // Counts a post that failed three times too; otherwise waiters would sit out their whole limit
    // over a post that is already finished with.
    ++sent_;
    idle_cv_.notify_all();
  }
}

size_t LogSender::WaitSent(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Later posts do not extend the wait, because sending is in queue order. With 10 queued and 7
  // sent the target is 10; if the limit passes at 8 sent, the result is 2.
  uint64_t target = queued_;
  idle_cv_.wait_for(lk, limit, [&] { return sent_ >= target || stopping_; });
  return sent_ >= target ? 0 : static_cast<size_t>(target - sent_);
}

size_t LogSender::Flush(std::chrono::milliseconds limit) {
  size_t left = WaitSent(limit);
  uint64_t drops;
  {
    std::lock_guard lk(mu_);
    drops = std::exchange(unreported_, 0);
  }
  if (drops) logging::Errorf("vlog: queue full, {} events dropped", drops);
  if (left) logging::Errorf("vlog: {} events not sent yet after {} ms", left, limit.count());
  return left;
}

void LogSender::Shutdown(std::chrono::milliseconds limit) {
  WaitSent(limit);
  std::thread th;
  uint64_t drops;
  size_t left;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Stops the current transfer and prevents further attempts, so the join below need not wait
    // for the request timeout.
    abort_ = true;
    left = queue_.size() + (busy_ ? 1 : 0);
    queue_.clear();
    drops = std::exchange(unreported_, 0);
    th = std::move(th_);
    work_cv_.notify_all();
    // Posts cleared above never raise sent_, so threads in WaitSent must wake to see stopping_
    // instead.
    idle_cv_.notify_all();
  }
  // Joins without mu_, which Run needs to finish its current post and leave the loop.
  if (th.joinable()) th.join();
  if (drops) logging::Errorf("vlog: queue full, {} events dropped", drops);
  if (left) logging::Errorf("vlog: {} events not sent", left);
}

uint64_t LogSender::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

uint64_t LogSender::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

void LogSender::SetCapacity(size_t capacity) {
  std::lock_guard lk(mu_);
  capacity_ = capacity;
}

size_t VLoggerCnx::Flush(std::chrono::milliseconds limit) const { return LogSender::Global().Flush(limit); }

void VLoggerCnx::printLog(const std::string& level_name, const LogCode& code,
                          const std::optional<std::string>& value) const {
  std::string line = level_name + " " + code + " " + LocalNow();
  if (value) line += " " + *value;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void VLoggerCnx::Send(logging::Level level, const LogCode& code,
                      const std::optional<std::string>& value) const {
  if (Printable(level, Verbosity)) {
    // Fatal reads CRITICAL on stdout, while the posted form carries FATAL.
    printLog(level == logging::Level::Fatal ? "CRITICAL" : SentLevelName(level), code, value);
  }
  emit(level, code, value);
}

void VLoggerCnx::emit(logging::Level level, const LogCode& code,
                      const std::optional<std::string>& value) const {
  std::string message = code;
  if (value) message += " " + *value;
  if (Server.empty()) {
    logging::Error("No Server to send logs :", message);
    return;
  }
  std::string body = BuildLogForm(*this, level, code, message);
  std::string url =
      Server + "/log?uid=" + transport::QueryEscape(Uid) + "&vkey=" + transport::QueryEscape(Vkey);
  if (!HttpClient) {
    logging::Error("Client not initialized, cannot send vlog");
    return;
  }
  LogSender::Global().Post(HttpClient, std::move(url), std::move(body));
}

}  // namespace api
