// Restore session operations of the client.
#include "protocol/client.h"
#include "protocol/wire.h"
#include "transport/text.h"
#include "platform/log.h"

namespace protocol {

namespace {

// Upper limit, 65,536 bytes, given to ReadAllAndClose for the two failure answers of Restore2. The
// stream of a successful restore is handed on unread and is not subject to it.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

// The body has to be set first, because the Content-Length header is copied from
// req.ContentLength, which describes the body.
void SetRestoreForm(HttpRequest& req, const FormValues& form) {
  req.SetBody(EncodeForm(form));
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Set("Content-Length", std::to_string(req.ContentLength));
}

}  // namespace

// The query carries vkey_ and uid_, so callers must pass the result through Redact before logging
// it. The endpoint needs its own leading slash, since it is joined to BaseURL as it stands.
std::string Client::restoreURL(const std::string& endpoint, const std::string& fid, const std::string& bid,
                               bool recursive) const {
  FormValues q{{"bid", bid},  {"depth", "100"}, {"fid", fid}, {"recursive", recursive ? "1" : "0"},
               {"uid", uid_}, {"vkey", vkey_}};
  return BaseURL + endpoint + "?" + EncodeForm(q);
}

util::Result<StartRestorationResponse> Client::StartRestoration(const std::string& path) {
  HttpRequest req = newRequest("POST", "/start_restoration");
  SetRestoreForm(req, {{"b64path", Base64(path)}});
  setCredentials(req);
  std::vector<nlohmann::json> answer;
  // A null answer passes here as an empty list and is turned down by the size check after the
  // call.
  auto decode = [&answer](const nlohmann::json& j) -> util::Status {
    answer.clear();
    if (j.is_null()) return {};
    if (!j.is_array())
      return util::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into list");
    for (const auto& e : j) answer.push_back(e);
    return {};
  };
  if (auto st = sendRequestWith(req, decode, *HTTPClient); !st) {
    logging::Error("StartRestoration response error - ", st.error());
    return util::Fail(st.error());
  }
  // The order of these tests matters: each index or key is touched only once the test before it
  // has shown that it exists. For example ["ok", null, {"restoration_id": "42"}] gives {"ok",
  // "42"}. Element 1 is not looked at, and the text of element 0 is not judged here but left to
  // the caller.
  if (answer.size() < 3 || !answer[0].is_string() || !answer[2].is_object() ||
      !answer[2].contains("restoration_id") || !answer[2]["restoration_id"].is_string()) {
    return util::Fail(Redact("unexpected /start_restoration answer: " + nlohmann::json(answer).dump()));
  }
  return StartRestorationResponse{answer[0].get<std::string>(),
                                  answer[2]["restoration_id"].get<std::string>()};
}

util::Result<std::unique_ptr<util::ReadCloser>> Client::Restore2(const std::string& fid,
                                                                 const std::string& bid, bool recursive) {
  HttpRequest req;
  req.URL = restoreURL("/restore2", fid, bid, recursive);
  setCredentials(req);
  // The body is to be consumed by the caller while it arrives, instead of being collected in
  // memory first.
  req.StreamResponse = true;
  logging::Info(Redact(req.URL));
  if (auto st = checkURL(req); !st) return util::Fail(st.error());
  auto res = plain_->Do(req);
  if (!res) {
    util::Error err(Redact(res.error().message()));
    logging::Error("download Stream error ", err);
    return util::Fail(err);
  }
  int status = res->StatusCode;
  // The caller gets a fixed text for a 403, while the server's own words go only to the log. If
  // the body cannot be read, value_or still lets the rejection be reported.
  if (status == 403) {
    auto body = transport::ReadAllAndClose(*res->Body, kLoggedBodyLimit);
    logging::Errorf("/restore2 authentication rejected (HTTP 403, body: {})",
                    Redact(transport::Quote(body.value_or(""))));
    return util::Fail(transport::kAuthRejectedText);
  }
  if (status >= 200 && status <= 399) {
    logging::Info("Start download Restore");
    // Ownership of the open body moves to the caller, unlike in the failure branches, which read
    // and close it here.
    return std::move(res->Body);
  }
  auto body = transport::ReadAllAndClose(*res->Body, kLoggedBodyLimit);
  return util::Fail(
      Redact("/restore2 unexpected status " + std::to_string(status) + ": " + body.value_or("")));
}

util::Status Client::StopRestoration(const std::string& restoration_id) {
  HttpRequest req = newRequest("POST", "/stop_restoration");
  SetRestoreForm(req, {{"restoration_id", restoration_id}});
  setCredentials(req);
  // Only the outer type is checked: the elements of the array are ignored, so success says nothing
  // about what they contain.
  auto decode = [](const nlohmann::json& j) -> util::Status {
    if (j.is_null() || j.is_array()) return {};
    return util::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into [3]");
  };
  if (auto st = sendRequestWith(req, decode, *HTTPClient); !st) {
    logging::Error("StopRestoration response error - ", st.error());
    return st;
  }
  return {};
}

// The request is identified by the uid and vkey in its URL; setCredentials is not called here.
// Unlike Restore2, judging the response is left to downloadStream.
util::Result<std::unique_ptr<util::ReadCloser>> Client::Restore(const std::string& fid,
                                                                const std::string& bid, bool recursive) {
  HttpRequest req;
  req.URL = restoreURL("/tarmrestore", fid, bid, recursive);
  logging::Info(Redact(req.URL));
  return downloadStream(req);
}

}  // namespace protocol
