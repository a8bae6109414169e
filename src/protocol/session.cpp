// Backup session, catalog, liveness and registration operations of the client.
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "protocol/client.h"
#include "protocol/names.h"
#include "protocol/wire.h"
#include "transport/redact.h"
#include "transport/text.h"

namespace protocol {

namespace {

using ojson = nlohmann::ordered_json;

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// SetBody must come before the Content-Length header, which is read back from the request.
void SetForm(HttpRequest& req, const FormValues& form) {
  req.SetBody(EncodeForm(form));
  req.Headers.Set("Content-Type", kFormType);
  req.Headers.Set("Content-Length", std::to_string(req.ContentLength));
}

// Uses the JSON library's type names, so a number found where "Response" was wanted reads "json:
// cannot unmarshal number into Response".
util::Status TypeError(const std::string& want, const nlohmann::json& got) {
  return util::Fail("json: cannot unmarshal " + std::string(got.type_name()) + " into " + want);
}

// A JSON array into a list of generic values.
Client::DecodeFn IntoList(std::vector<nlohmann::json>& out) {
  // The returned function holds a reference to out, so the vector must outlive the request that
  // uses it. Callers keep both in the same scope.
  return [&out](const nlohmann::json& j) -> util::Status {
    out.clear();
    // Null counts as an empty list, so a caller that needs elements has to check the size itself.
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeError("[]interface {}", j);
    for (const auto& e : j) out.push_back(e);
    return {};
  };
}

// A JSON object's text members; other members are skipped and reported.
util::Status IntoTextMap(const nlohmann::json& j, std::map<std::string, std::string>& out) {
  // Null leaves out as it was; unlike IntoList, nothing here clears earlier content.
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("map[string]string", j);
  // Only the first bad member is remembered, and the loop goes on so that later text members are
  // still stored. With {"a": 1, "status": "ok"}, out receives status and the result is still an
  // error about a number.
  std::optional<util::Error> first;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (!first) {
      first = util::Error("json: cannot unmarshal " + std::string(v.type_name()) +
                          " into map value of type string");
    }
  }
  if (first) return util::Fail(*first);
  return {};
}

// A missing or null member is not an error and leaves dst at the value it had, so callers start
// from a default. The presence test must stay first, because indexing a const JSON object with an
// absent key is undefined.
util::Status TextMember(const nlohmann::json& obj, const char* key, std::string& dst,
                        const std::string& where) {
  if (!obj.contains(key) || obj[key].is_null()) return {};
  if (!obj[key].is_string()) return TypeError(where + "." + key + " of type string", obj[key]);
  dst = obj[key].get<std::string>();
  return {};
}

// Redact is applied to the joined text, so the URL and the headers are both covered before the
// text reaches a log.
std::string RequestText(const HttpRequest& req, const Client& c) {
  return c.Redact(req.Method + " " + req.URL + " " + transport::HeaderText(req.Headers));
}

}  // namespace

// Takes the configuration by value and edits that copy, so the caller's secrets stay usable. The
// loops must bind by reference, or the masks would be written to temporaries. A new secret field
// in the configuration has to be added here, or Start will send it in clear.
config::Config MaskSecrets(config::Config cfg) {
  auto mask = [](std::string& s) {
    // An empty secret stays empty, so a reader can still tell an unset field from a masked one.
    if (!s.empty()) s = transport::kSecretMask;
  };
  for (auto& u : cfg.Global.Security.Users) {
    mask(u.AuthPass);
    mask(u.Salt);
  }
  mask(cfg.Global.Security.AuthPass);
  mask(cfg.Global.Security.Salt);
  for (auto& [key, job] : cfg.Jobs) {
    mask(job.Params.Clientkey);
    for (auto& h : job.Hypervisors) mask(h.Password);
    // Each element of RemoteDisk is itself a map from name to disk, hence the two nested loops.
    for (auto& disks : job.RemoteDisk) {
      for (auto& [name, d] : disks) {
        mask(d.Password);
        mask(d.CryptPassword);
      }
    }
  }
  return cfg;
}

util::Result<std::string> Client::Start(const config::Config& cfg, const config::JobConfig& job) {
  (void)job;
  HttpRequest req = newRequest("POST", "/start2");
  // The server of one job gets the file's shape, never the other jobs' keys or the users' hashes.
  SetForm(req, {{"conf", MaskSecrets(cfg).AsString()}, {"tz_dec", "0"}});
  setCredentials(req);
  req.Headers.Set("vserver-version", kClientVersion);
  int status = 0;
  auto body = exchangeBody(req, &status);
  if (!body) return util::Fail(body.error());
  // This runs before the JSON is decoded, so that a refusal for size is reported as such and not
  // as a parse error of its body.
  if (auto too_large = TooLargeError(status, req.ContentLength, *body)) {
    logging::Error("/start2: ", *too_large);
    return util::Fail(*too_large);
  }
  Response answer;
  auto j = DecodeJSON(*body);
  // st carries the outcome of parsing, and j is dereferenced only when it succeeded. A null
  // answer, or an object without bid, is not an error: both return an empty id, which the caller
  // must be ready for.
  util::Status st = j ? util::Status{} : util::Status(util::Fail(j.error()));
  if (st) {
    if (j->is_object()) {
      st = TextMember(*j, "bid", answer.Bid, "Response");
    } else if (!j->is_null()) {
      st = TypeError("Response", *j);
    }
  }
  if (!st) {
    // The quoted and redacted body goes to the log only; the caller receives just the decoding
    // error.
    logging::Errorf("Error while unmarshalling /start2 response : {} (HTTP {}, body: {})",
                    st.error().message(), status, Redact(transport::Quote(*body)));
    return util::Fail(st.error());
  }
  return answer.Bid;
}

// The three identifiers come from the arguments, not from the client's own members, and are sent
// both in the form and as headers.
util::Status Client::UpdateBackup(const std::string& vkey, const std::string& uid, const std::string& bid,
                                  std::int64_t percentage, std::int64_t count, std::int64_t size) {
  HttpRequest req = newRequest("POST", "/update_backup");
  // The progress travels as JSON text inside one form field: 50, 3 and 1024 give
  // {"percentage":50,"progressCount":3,"progressSize":1024}. The ordered type keeps the members in
  // that sequence.
  ojson details = {{"percentage", percentage}, {"progressCount", count}, {"progressSize", size}};
  SetForm(req, {{"vkey", vkey}, {"uid", uid}, {"bid", bid}, {"data", details.dump()}});
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("vserver-vkey", vkey);
  req.Headers.Set("vserver-uid", uid);
  req.Headers.Set("vserver-bid", bid);
  auto st = sendRequestWith(req, nullptr, *HTTPClient);
  if (!st) logging::Error(st.error());
  return st;
}

std::string EncodeMetaRequests(const std::vector<MetaRequest>& batch) {
  // Created explicitly as an array, since a default JSON value is null and an empty batch would
  // then be sent as null instead of [].
  ojson arr = ojson::array();
  for (const auto& m : batch) {
    // The meta text is a JSON document of its own, already valid UTF-8 (EntryMeta's codec);
    // replace only guards against a caller that built it otherwise.
    arr.push_back({{"type", EncodeName(m.Type)},
                   {"path", EncodeName(m.Path)},
                   {"meta", m.Meta},
                   {"sha", EncodeName(m.Sha)}});
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<std::vector<MetaAnswer>> Client::Meta(const std::string& bid,
                                                   const std::vector<MetaRequest>& batch) {
  // Held until the answer has been decoded. MFull and BigFullPost take the same lock, whereas
  // BigFullSegBuffer does not.
  std::lock_guard lk(UploadLock());
  HttpRequest req = newRequest("POST", "/meta");
  req.SetBody(EncodeMetaRequests(batch));
  setCredentials(req);
  req.Headers.Set("vserver-bid", bid);
  std::vector<nlohmann::json> raw;
  if (auto st = sendRequestWith(req, IntoList(raw), *HTTPClient); !st) return util::Fail(st.error());
  std::vector<MetaAnswer> out;
  out.reserve(raw.size());
  // Skipped elements make the result shorter than the answer, so callers must match entries by
  // path and not by their position in the batch.
  for (const auto& el : raw) {
    // [status, action, unused, path]; anything else names no entry.
    if (!el.is_array() || el.size() < 4 || !el[3].is_string()) continue;
    // A status or action that is not text becomes an empty string, which keeps the entry instead
    // of dropping it.
    auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    // DecodeName undoes the EncodeName of EncodeMetaRequests, so the path can be compared byte for
    // byte with the one that was sent.
    out.push_back({text(el[0]), text(el[1]), DecodeName(el[3].get_ref<const std::string&>())});
  }
  return out;
}

util::Result<MFullAnswer> Client::MFull(const std::string& bid, std::shared_ptr<const std::string> archive) {
  std::lock_guard lk(UploadLock());
  HttpRequest req = newRequest("PUT", "/mfull/lz4");
  // A null archive is sent as an empty body. Otherwise the shared pointer is moved into the
  // request, so this function does not copy the archive's bytes.
  req.SetBody(archive ? std::move(archive) : std::make_shared<const std::string>());
  setCredentials(req);
  req.Headers.Set("vserver-bid", bid);
  req.Headers.Set("vserver-compress", "lz4");
  std::vector<nlohmann::json> out;
  if (auto st = sendRequestWith(req, IntoList(out), *HTTPClient); !st) {
    // Logs the request and whatever the decoder had stored, which is [] when it stored nothing.
    logging::Error(
        st.error(), " ", RequestText(req, *this), " ",
        Redact(nlohmann::json(out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return util::Fail(st.error());
  }
  MFullAnswer answer;
  // The answer is a list of statuses followed by a list of paths, each read on its own; one that
  // is absent or not an array leaves its vector empty. For example [["ok", 7], ["a", null]] gives
  // the statuses "ok" and "7" and the paths "a" and "". Odd elements are converted, not skipped,
  // so the others keep their index.
  if (!out.empty() && out[0].is_array()) {
    for (const auto& status : out[0]) {
      answer.Statuses.push_back(status.is_string()
                                    ? status.get<std::string>()
                                    : status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  if (out.size() > 1 && out[1].is_array()) {
    for (const auto& p : out[1])
      answer.Paths.push_back(p.is_string() ? DecodeName(p.get<std::string>()) : "");
  }
  return answer;
}

util::Result<BigFileResponse> Client::BigFullPost(const std::string& bid, const std::string& path,
                                                  const std::string& meta, const std::string& sha,
                                                  const std::vector<chunker::Chunk>& chunks) {
  std::lock_guard lk(UploadLock());
  ojson shas = ojson::array();
  for (const auto& c : chunks) shas.push_back(c);
  ojson body = {{"base_sha", sha}, {"shas", shas}};
  HttpRequest req = newRequest("POST", "/bigfull");
  req.SetBody(body.dump());
  setCredentials(req);
  req.Headers.Set("vserver-bid", bid);
  req.Headers.Set("vserver-type", "File");
  // Base64 lets a path with arbitrary bytes travel in a header, so it does not go through
  // EncodeName.
  req.Headers.Set("vserver-path", Base64(path));
  req.Headers.Set("vserver-meta", meta);
  req.Headers.Set("vserver-sha", sha);
  req.Headers.Set("Content-Type", "application/json");
  BigFileResponse out;
  // Absent or null members keep their defaults, so a null answer gives an empty fid and no
  // segments. A member of the wrong type fails the whole call, and segments already collected are
  // then not returned.
  auto decode = [&out](const nlohmann::json& j) -> util::Status {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError("BigFileResponse", j);
    if (auto st = TextMember(j, "fid", out.Fid, "BigFileResponse"); !st) return st;
    if (!j.contains("segments") || j["segments"].is_null()) return {};
    if (!j["segments"].is_array()) return TypeError("BigFileResponse.segments", j["segments"]);
    for (const auto& s : j["segments"]) {
      BigFileSegment seg;
      // A null segment is kept as an empty one, so that the segments after it keep their position.
      if (!s.is_object() && !s.is_null()) return TypeError("BigFileResponse.segments", s);
      if (s.is_object()) {
        if (auto st = TextMember(s, "res", seg.Res, "BigFileResponse.segments"); !st) return st;
        if (auto st = TextMember(s, "sha", seg.Sha, "BigFileResponse.segments"); !st) return st;
      }
      out.Segments.push_back(std::move(seg));
    }
    return {};
  };
  if (auto st = sendRequestWith(req, decode, *HTTPClient); !st) {
    logging::Error("erreur bigfile ", st.error());
    return util::Fail(st.error());
  }
  return out;
}

util::Result<std::int64_t> Client::BigFullSegBuffer(const chunker::Chunk& chunk, const std::string& file_sha,
                                                    const std::string& fid, const std::string& bid) {
  HttpRequest req = newRequest("PUT", "/bigfull/segment");
  req.BorrowBody(chunk.Bytes);  // chunks are megabytes, and the call holds the chunk
  setCredentials(req);
  req.Headers.Set("vserver-bid", bid);
  req.Headers.Set("vserver-fid", fid);
  req.Headers.Set("vserver-compress", "1");
  req.Headers.Set("vserver-file-sha", file_sha);
  req.Headers.Set("vserver-seg-sha", chunk.Sha);
  req.Headers.Set("vserver-seg-start", std::to_string(chunk.Start));
  // End is exclusive: a chunk from 100 to 250 is announced with a size of 150.
  req.Headers.Set("vserver-seg-size", std::to_string(chunk.End - chunk.Start));
  req.Headers.Set("Content-Type", "application/binary");
  std::map<std::string, std::string> answer;
  auto decode = [&answer](const nlohmann::json& j) { return IntoTextMap(j, answer); };
  if (auto st = sendRequestWith(req, decode, *HTTPClient); !st) {
    logging::Error(Redact(req.URL), " ", st.error());
    return util::Fail(st.error());
  }
  auto it = answer.find("status");
  // Only the start of the text counts, and case matters: "ok" and "ok stored" pass, while "OK",
  // "ko" or a missing status fail even though the request itself succeeded.
  if (it == answer.end() || !it->second.starts_with("ok")) {
    nlohmann::json shown(answer);
    logging::Error("BigFullSegBuffer response status not ok ", Redact(shown.dump()));
    return util::Fail("BigFullSegBuffer response status not ok: " + Redact(shown.dump()));
  }
  // The number of bytes sent as the body, not the End - Start range announced in the header.
  return req.ContentLength;
}

util::Status Client::Deleted(const std::string& bid, const std::vector<DeleteRequest>& batch) {
  ojson arr = ojson::array();
  for (const auto& d : batch) arr.push_back({{"fid", d.Fid}});
  HttpRequest req = newRequest("POST", "/deleted");
  // This dump is strict: a Fid that is not valid UTF-8 makes the JSON library throw, where
  // EncodeMetaRequests would substitute characters.
  req.SetBody(arr.dump());
  setCredentials(req);
  req.Headers.Set("vserver-bid", bid);
  return sendRequestWith(req, nullptr, *HTTPClient);
}

util::Status Client::Stat(const std::map<std::string, std::string>& stats, const std::string& bid) {
  HttpRequest req = newRequest("POST", "/stat");
  // The client identifies itself through the form fields here, as Stop does, and not through
  // setCredentials.
  FormValues form{{"vkey", vkey_}, {"uid", uid_}, {"bid", bid}, {"tz_dec", "0"}};
  for (const auto& [k, v] : stats) form.emplace(k, v);
  SetForm(req, form);
  return sendRequestWith(req, nullptr, *HTTPClient);
}

util::Status Client::Stop(const std::string& bid) {
  HttpRequest req = newRequest("POST", "/stop");
  SetForm(req, {{"vkey", vkey_}, {"uid", uid_}, {"bid", bid}});
  auto st = sendRequestWith(req, nullptr, *HTTPClient);
  if (!st) logging::Error(st.error());
  return st;
}

util::Result<SynchroAnswer> Client::Synchro(compression::Writer& out, const std::string& known_version) {
  HttpRequest req = newRequest("GET", "/dbm");
  setCredentials(req);
  // One condition decides both this header and the last argument of download, so the two must
  // change together. Without a known version the request is a plain fetch of the catalog.
  if (!known_version.empty()) req.Headers.Set(kCatalogVersionHeader, known_version);
  auto res = download(req, out, !known_version.empty());
  if (!res) {
    // Drops the base address from the logged URL. The min keeps substr from throwing should the
    // URL be shorter than BaseURL; with a base of 20 characters and a URL of 24, "/dbm" remains.
    std::string where = req.URL.substr(std::min(req.URL.size(), BaseURL.size()));
    logging::Error(Redact(where), " ", res.error());
    return util::Fail(res.error());
  }
  SynchroAnswer answer;
  // A 304 has no body in HTTP, so out has then received no catalog and the caller must keep the
  // copy it has.
  answer.Unchanged = res->StatusCode == 304;
  answer.Version = res->Headers.Get(kCatalogVersionHeader);
  return answer;
}

util::Status Client::alive(bool stopped) {
  HttpRequest req = newRequest("GET", stopped ? "/alive?action=stopped" : "/alive");
  setCredentials(req);
  req.Headers.Set("vserver-version", kClientVersion);
  // The stop notice waits 5 seconds at most, against 30 for a regular ping.
  req.Timeout = stopped ? std::chrono::seconds(5) : std::chrono::seconds(30);
  // This method calls Do directly instead of sendRequestWith, so it has to check the URL and
  // redact the transport error itself.
  if (auto st = checkURL(req); !st) return st;
  auto res = HTTPClient->Do(req);
  if (!res) return util::Fail(Redact(res.error().message()));
  (void)transport::ReadAllAndClose(*res->Body);
  // Tested after the body has been read and closed, so that step happens for refused pings too.
  // Only 2xx counts as alive; a redirect status such as 302 is an error.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return util::Fail("/alive: statut inattendu " + std::to_string(res->StatusCode));
  }
  logging::Debug("alive ping ok");
  return {};
}

util::Status Client::Alive() { return alive(false); }

util::Status Client::AliveStopped() { return alive(true); }

util::Result<RegisterAnswer> Client::Register(const std::string& server, const std::string& contract_key,
                                              const std::string& machine_name) {
  // Built from scratch on the given server, without BaseURL or the client's credentials: the uid
  // and key are what this call obtains. The contract key is sent in a header instead.
  HttpRequest req;
  req.Method = "PUT";
  req.URL = server + "/register";
  req.Headers.Set("vserver-key", contract_key);
  req.Headers.Set("vserver-name", machine_name);
  req.Headers.Set("vserver-locale", "fr");
  req.Headers.Set("vserver-version", kClientVersion);
  req.Headers.Set("Content-Type", "application/json; charset=utf-8");
  req.Headers.Set("Accept", "application/json; charset=utf-8");
  std::vector<nlohmann::json> answer;
  if (auto st = sendRequestWith(req, IntoList(answer), *HTTPClient); !st) {
    logging::Error("ERROR REGISTER=", st.error());
    return util::Fail(st.error());
  }
  // The answer may carry a new client key: never show it.
  auto shown = [&answer] {
    // Masking works on a copy, because the real crt in answer is still needed for the successful
    // return. Only objects directly inside the list are masked.
    nlohmann::json copy(answer);
    for (auto& e : copy) {
      if (e.is_object() && e.contains("crt")) e["crt"] = transport::kSecretMask;
    }
    return "unexpected /register answer: " + copy.dump();
  };
  // Two shapes are understood: ["ok", {"uid": "u1", "crt": "k1"}] and ["ko", "reason"]. The size
  // is tested first, so both elements can be indexed afterwards.
  if (answer.size() < 2 || !answer[0].is_string()) return util::Fail(shown());
  const std::string first = answer[0].get<std::string>();
  const auto& second = answer[1];
  if (first == "ok") {
    // Each key is tested for presence before it is read, as second is const and an absent key must
    // not be indexed.
    if (!second.is_object() || !second.contains("uid") || !second["uid"].is_string() ||
        !second.contains("crt") || !second["crt"].is_string()) {
      return util::Fail(shown());
    }
    return RegisterAnswer{second["uid"].get<std::string>(), second["crt"].get<std::string>()};
  }
  if (first == "ko") {
    if (!second.is_string()) return util::Fail(shown());
    // The server's own message becomes the error text unchanged.
    return util::Fail(second.get<std::string>());
  }
  // Any other first word counts as success with an empty record, so callers must check that the
  // uid and key are filled before storing them.
  return RegisterAnswer{};
}

}  // namespace protocol
