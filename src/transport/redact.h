// Secrets never reach a log line or an error text in the clear: the client key is masked in
// URLs, in header dumps, and wherever a layer's error quotes it.
#pragma once

#include <string>
#include <string_view>

#include "transport/http.h"

namespace transport {

// What a secret is replaced with in logs and error texts.
inline constexpr char kSecretMask[] = "********";

// The URL with the value of every "vkey" query member replaced by kSecretMask.
std::string MaskURL(std::string_view url);

// Header fields as the request log prints them ("map[Name:[value] ...]"), the client and
// contract keys masked.
std::string HeaderText(const Header& h);

// Masks one secret (and its form-escaped spelling) wherever it appears, on top of MaskURL.
class Redactor {
 public:
  explicit Redactor(std::string secret = "") : secret_(std::move(secret)) {}
  std::string operator()(std::string_view text) const;

 private:
  std::string secret_;
};

// The layer that keeps the secret out of the errors of the layer below.
class RedactingTransport final : public RoundTripper {
 public:
  RedactingTransport(RoundTripper& next, Redactor redact) : next_(next), redact_(std::move(redact)) {}
  util::Result<HttpResponse> Do(HttpRequest& req) override;

 private:
  RoundTripper& next_;
  Redactor redact_;
};

}  // namespace transport
