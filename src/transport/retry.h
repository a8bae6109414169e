// The retry policy of the server client as a layer over one exchange: 404, 5xx and transport
// errors are tried again on a fixed schedule (up to an hour between attempts), 403 never.
#pragma once

#include <array>
#include <string>

#include "transport/http.h"
#include "transport/redact.h"
#include "util/clock.h"
#include "util/error.h"

namespace transport {

inline constexpr char kAuthRejectedText[] =
    "authentification refusée par le serveur : clientid/clientkey invalides ou poste non enregistré";

// Waits before the attempts that follow a failed one, in seconds; a request is tried at most
// kRetrySchedule.size() + 1 times.
inline constexpr std::array<int, 10> kRetrySchedule = {0, 1, 5, 15, 30, 60, 180, 600, 1800, 3600};

// The invalid-URL error (logged) unless the request URL is http(s) with a host.
util::Status CheckURL(const HttpRequest& req, const Redactor& redact);

class RetryTransport final : public RoundTripper {
 public:
  RetryTransport(RoundTripper& next, util::Clock& clock, Redactor redact)
      : next_(next), clock_(clock), redact_(std::move(redact)) {}

  // Checks the URL and the headers, then tries the request on the schedule. In-memory bodies
  // are sent whole again on every attempt; a streamed body is not retried once read from.
  util::Result<HttpResponse> Do(HttpRequest& req) override;

 private:
  RoundTripper& next_;
  util::Clock& clock_;
  Redactor redact_;
};

}  // namespace transport
