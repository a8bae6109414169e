/*
 * Repeats an exchange of the layer below until it gives a usable answer or the schedule runs out.
 * The URL and the header values are checked once, before the first attempt; the loop then sorts
 * each outcome into returned, rejected or tried again. Log lines use the URL masked at the start,
 * and a response that is not handed to the caller has its body closed here.
 */
#include "transport/retry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"
#include "transport/text.h"

namespace transport {

namespace {

constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

void ToStdout(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

util::Status CheckURL(const HttpRequest& req, const Redactor& redact) {
  if (ValidHTTPURL(req.URL)) return {};
  std::string msg = "URL du serveur invalide : params.server manquant ou sans préfixe http(s):// (URL " +
                    Quote(redact(req.URL)) + ")";
  logging::Error(msg);
  return util::Fail(msg);
}

util::Result<HttpResponse> RetryTransport::Do(HttpRequest& req) {
  const std::string url = redact_(req.URL);
  if (auto st = CheckURL(req, redact_); !st) return util::Fail(st.error());
  // A header that cannot be sent fails the same way on every attempt: no point retrying it.
  for (const auto& [k, v] : req.Headers.Items()) {
    // Unsigned, so UTF-8 bytes from 0x80 up compare as large values and pass; tab is the one
    // control character allowed.
    for (unsigned char c : v) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        std::string msg = "net/http: invalid header field value for \"" + k + "\"";
        logging::Error(url, " ", msg);
        return util::Fail(msg);
      }
    }
  }
  // Set before the loop, so every attempt carries it, and it stays in the caller's request
  // afterwards.
  if (const char* fuzz = std::getenv("ALLOW_FUZZ_ERROR"); fuzz && std::string_view(fuzz) == "1") {
    req.Headers.Set("ALLOW_FUZZ_ERROR", "1");
  }

  for (std::size_t i = 0;; ++i) {
    logging::Debug("Start Request ", req.Method, " ", url, " ", redact_(HeaderText(req.Headers)));
    auto t0 = std::chrono::steady_clock::now();
    auto res = next_.Do(req);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // Apart from 403, a status below 500 such as 302 or 400 goes back to the caller with its body
    // still open.
    if (res && res->StatusCode != 404 && res->StatusCode < 500) {
      logging::Debug("End Request ", req.Method, " ", url, " ", FormatDuration(elapsed), " ",
                     res->StatusCode);
      if (res->StatusCode == 403) {
        auto body = ReadAllAndClose(*res->Body, kLoggedBodyLimit);
        logging::Errorf("{} authentication rejected (HTTP 403, body: {})", url,
                        redact_(Quote(body.value_or(""))));
        return util::Fail(kAuthRejectedText);
      }
      return res;
    }
    util::Error err =
        res ? util::Error(req.Method + " " + url + ": HTTP status " + std::to_string(res->StatusCode))
            : util::Error(redact_(res.error().message()));
    // Index 9 waits the last 3600 s, so the eleventh attempt, i = 10, ends here after 6291 s of
    // scheduled waits.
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
      // Read and closed before the wait, so the failed response is not held open for up to an
      // hour.
      auto body = ReadAllAndClose(*res->Body);
      ToStdout(redact_(body.value_or("")));
    }
    logging::Warning("Wait before retry ", i, " ", wait, "s");
    clock_.SleepFor(std::chrono::seconds(wait));
    // In-memory bodies are shared, read-only buffers: each attempt sends them from the start.
  }
}

}  // namespace transport
