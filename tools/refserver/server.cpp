// Routes of the reference server. Every route but /init and /register checks the client's
// credentials (vserver-uid/vserver-vkey headers, or uid/vkey members of the query or form) and
// answers 403 otherwise. Bad input gets a 4xx with a JSON body {"code":…,"message":…} and leaves
// the store and the catalog as they were.
//
// Test controls, only with --admin, on the same listener (bodies are JSON):
//   GET    /_admin/requests   the requests received so far: [{method, path, headers, body_length,
//                             status}, …]; headers holds a few request headers (never a key)
//   DELETE /_admin/requests   forgets them
//   POST   /_admin/faults     {path, status?, cut_after?, delay_ms?, count?} or a list of them:
//                             the next `count` (default 1) requests of `path` wait `delay_ms`, are
//                             answered `status` instead of being handled, and/or have their answer
//                             cut (connection closed) after `cut_after` body bytes
//   DELETE /_admin/faults     removes every fault
//   POST   /_admin/vupdate    {uid, key, value} or {uid, updates: [{key, value}, …]}: queued for
//                             the client's next /vupdate (a value that is not a text is sent as
//                             its JSON text)
//   GET    /_admin/logs?uid=  the events the client posted to /log
//   GET    /_admin/store      {"objects": number of objects in the content store, "digests": [...]}
//   POST   /_admin/settings   {restore_codec?: "lz4"|"gzip"|"none", init_url?: text}: the codec of
//                             /restore2 data blocks; the newUrl that /init answers
#include "server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin.h"
#include "catalog.h"
#include "chunker/sha1.h"
#include "compression/gzip.h"
#include "data_folder.h"
#include "http_guard.h"
#include "protocol/names.h"
#include "protocol/wire.h"
#include "registry.h"
#include "restore_stream.h"
#include "store.h"
#include "tar_reader.h"
#include "update_service.h"

namespace refserver {

namespace {

using json = nlohmann::json;
using Form = std::multimap<std::string, std::string>;

constexpr std::size_t kPayloadMax = 512ull << 20;  // an archive of ~100 MiB, a chunk of ~15 MiB
constexpr std::size_t kMaxMetaMember = 64 << 20;   // the .vfiles_meta member of one archive
constexpr std::size_t kExportReadSize = 256 << 10;
constexpr std::size_t kSinkSlice = 256 << 10;  // bytes per write of a streamed answer
// A body read before its sender is known (the forms of /stat and /stop carry the credentials
// themselves; /register has none): small, so that strangers cannot make the server hold much.
constexpr std::size_t kUnauthBodyMax = 64 << 10;
// One chunk of a big file: the agent's chunker makes at most 15 MiB.
constexpr std::int64_t kMaxChunkBytes = 64 << 20;
constexpr std::size_t kMaxRunningChunks = 1 << 20;  // a running digest's list (a file of terabytes)

void Reply(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  // Names in answers are mapped (protocol/names.h); anything else that is not UTF-8 (a raw name
  // quoted in an error) must not take the request down.
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& message) {
  Reply(res, json{{"code", status}, {"message", message}}, status);
}

std::string First(const Form& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

util::Result<std::int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return util::Fail("empty number");
  try {
    std::size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used != s.size()) return util::Fail("bad number " + s);
    return v;
  } catch (const std::exception&) {
    return util::Fail("bad number " + s);
  }
}

// Closes the connection after limit bytes of the answer body.
void CutResponse(httplib::Response& res, std::int64_t limit) {
  if (res.content_provider_) {
    auto inner = res.content_provider_;
    auto left = std::make_shared<std::int64_t>(limit);
    res.content_provider_ = [inner, left](std::size_t off, std::size_t len, httplib::DataSink& sink) {
      bool cut = false;
      httplib::DataSink proxy;
      proxy.write = [&](const char* d, std::size_t n) {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(*left, static_cast<std::int64_t>(n)));
        *left -= static_cast<std::int64_t>(take);
        if (take > 0 && !sink.write(d, take)) return false;
        if (take < n) {
          cut = true;
          return false;
        }
        return true;
      };
      proxy.done = [&] {
        if (!cut) sink.done();
      };
      proxy.is_writable = [&] { return sink.is_writable(); };
      bool ok = inner(off, len, proxy);
      return ok && !cut;
    };
    return;
  }
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  const std::size_t full = body->size();
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(full)));
  res.set_content_provider(full, type,
                           [body, full, end](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                             if (off >= end) return full == end;
                             std::size_t n = std::min(len, end - off);
                             if (!sink.write(body->data() + off, n)) return false;
                             return off + n < end || full == end;
                           });
}

// The whole-file digest of a big file carried along its upload while its chunks come in file
// order, so that the final list needs no second reading of the file. Chunks the client already
// held are read from the store when their turn comes; a list that does not go on where the last
// one ended, or an upload that fails while it is fed in, leaves the file to the full check.
struct RunningDigest {
  std::mutex mu;                 // everything below; held while an upload feeds the digest
  std::vector<ChunkRef> listed;  // the chunks of the list posts, in file order
  std::size_t next = 0;          // the first of them not yet in the digest
  std::unique_ptr<chunker::rabin::Hash> sha = chunker::NewSha1();
  bool broken = false;
};

// What the server keeps of a client between requests.
struct ClientState {
  std::string uid;
  std::unique_ptr<ClientCatalog> cat;

  std::mutex mu;  // everything below
  struct Pending {
    std::string bid, path;
    std::shared_ptr<RunningDigest> running = std::make_shared<RunningDigest>();
  };
  std::map<std::string, Pending> pending;  // big files being uploaded, by fid
  std::map<std::string, std::string> restorations;
  std::map<std::string, json> progress;  // by bid

  std::mutex verify_mu;  // one whole-file verification at a time per client
};

// One request as a route sees it.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader = nullptr;  // the body, read only when a route asks
  bool consumed = false;
  bool complete = false;  // the whole body was read
  std::int64_t body_length = 0;
  std::string body;  // routes that are not streamed
  Form form;         // query members, then form members
  std::shared_ptr<ClientState> client;

  // Whether the request announces a body (without a length or chunked coding it has none).
  bool HasBody() const {
    if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
    std::string len = req.get_header_value("Content-Length");
    return !len.empty() && len != "0";
  }
  // Hands the body over piece by piece (streamed routes), counting it.
  bool ReadBody(const std::function<bool(const char*, std::size_t)>& fn) {
    if (consumed) return complete;
    consumed = true;
    if (!reader || !HasBody()) return complete = !HasBody();
    return complete = (*reader)([&](const char* d, std::size_t n) {
             body_length += static_cast<std::int64_t>(n);
             return fn(d, n);
           });
  }
  void Drain() {
    ReadBody([](const char*, std::size_t) { return true; });
  }
  // Reads a body of at most cap bytes into `body` (and its form members into `form`). A larger
  // announced length is refused before any of it is read. False after answering 413 or 400.
  bool ReadWhole(std::size_t cap) {
    if (consumed) return complete;
    std::string len_text = Header("Content-Length");
    if (!len_text.empty()) {
      auto len = ParseInt(len_text);
      if (!len || *len < 0) {
        consumed = true;
        Fail(res, 400, "bad Content-Length " + len_text);
        return false;
      }
      if (static_cast<std::uint64_t>(*len) > cap) {
        consumed = true;  // left unread: the connection is closed after the answer
        Fail(res, 413,
             "request body too large: " + std::to_string(*len) + " bytes, at most " + std::to_string(cap));
        return false;
      }
      body.reserve(static_cast<std::size_t>(*len));
    }
    bool over = false;
    bool ok = ReadBody([&](const char* d, std::size_t n) {
      if (body.size() + n > cap) {
        over = true;
        return false;
      }
      body.append(d, n);
      return true;
    });
    if (over) {
      complete = false;
      Fail(res, 413, "request body too large: more than " + std::to_string(cap) + " bytes");
      return false;
    }
    if (!ok) {
      Fail(res, 400, "incomplete request body");
      return false;
    }
    if (Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      httplib::Params p;
      httplib::detail::parse_query_text(body, p);
      for (const auto& [k, v] : p) form.emplace(k, v);
    }
    return true;
  }
  std::string Header(const char* name) const { return req.get_header_value(name); }
};

// kList: the body is a big file's chunk list (its own size limit).
enum Flags { kAuth = 1, kStream = 2, kList = 4 };

}  // namespace

struct RefServer::Impl {
  ServerOptions opts;
  std::unique_ptr<ContentStore> store;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
  std::string host;
  bool tls = false;
  int listen_fd = -1;

  Recorder recorder;
  Faults faults;
  std::atomic<std::int8_t> restore_codec{compression::kLz4};
  std::mutex settings_mu;
  std::string init_url;

  // Whole-file verifications (reading and hashing every chunk of a final /bigfull) at once.
  std::counting_semaphore<64> verify_slots{
      std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 2, 64)};
  std::unique_ptr<UpdateService> updates;  // with --updates

  std::mutex clients_mu;
  std::map<std::string, std::shared_ptr<ClientState>> clients;
  std::atomic<std::uint64_t> seq{0};

  util::Result<std::shared_ptr<ClientState>> client(const std::string& uid) {
    std::lock_guard lk(clients_mu);
    if (auto it = clients.find(uid); it != clients.end()) return it->second;
    auto cat = ClientCatalog::Open(registry->ClientDir(uid) + "/catalog.db", registry->Info(uid));
    if (!cat) return util::Fail(cat.error());
    auto st = std::make_shared<ClientState>();
    st->uid = uid;
    st->cat = std::move(*cat);
    clients[uid] = st;
    return st;
  }

  std::string tmpPath(const std::string& what) {
    return opts.DataDir + "/tmp/" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  }

  bool authenticate(Call& c) {
    std::string uid = c.Header("vserver-uid");
    std::string key = c.Header("vserver-vkey");
    if (uid.empty()) uid = First(c.form, "uid");
    if (key.empty()) key = First(c.form, "vkey");
    if (uid.empty() || key.empty() || !registry->Check(uid, key)) return false;
    auto st = client(uid);
    if (!st) return false;
    c.client = *st;
    return true;
  }

  // The backup named by the vserver-bid header (or the bid member); empty after answering 400.
  std::string backupOf(Call& c) {
    std::string bid = c.Header("vserver-bid");
    if (bid.empty()) bid = First(c.form, "bid");
    if (bid.empty() || !c.client->cat->HasBackup(bid)) {
      c.Drain();
      Fail(c.res, 400, "unknown bid " + bid);
      return "";
    }
    return bid;
  }

  void route(const std::string& method, const std::string& path, int flags, std::function<void(Call&)> fn) {
    const std::size_t cap = (flags & kList) ? opts.MaxListBytes : opts.MaxBodyBytes;
    auto run = [this, path, flags, cap, fn](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader* reader) {
      Call c{req, res, reader};
      std::optional<FaultRule> fault;
      if (opts.Admin) fault = faults.Take(path);
      if (fault && fault->DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->DelayMs));
      for (const auto& [k, v] : req.params) c.form.emplace(k, v);
      try {
        if (fault && fault->Status != 0) {
          c.Drain();
          Fail(res, fault->Status, "injected fault");
        } else if (c.Header("Content-Type").starts_with("multipart/")) {
          Fail(res, 415, "multipart bodies are not accepted");
        } else if (!(flags & kAuth)) {
          if (c.ReadWhole(kUnauthBodyMax)) fn(c);
        } else if (admit(c) && ((flags & kStream) || c.ReadWhole(cap))) {
          fn(c);
        }
      } catch (const std::exception& e) {
        Fail(res, 500, std::string("internal error: ") + e.what());
      }
      // The body of an accepted client is read to its end (the connection stays usable); anyone
      // else's is left unread and the connection closed.
      if (c.client && c.consumed == false) c.Drain();
      if (c.HasBody() && !c.complete) {
        CloseConnectionAfterReply();
        res.set_header("Connection", "close");
      }
      if (fault && fault->CutAfter >= 0) CutResponse(res, fault->CutAfter);
      if (opts.Admin) {
        RecordedRequest r;
        r.Method = req.method;
        r.Path = req.path;
        for (const auto& h : RecordedHeaderNames()) {
          if (req.has_header(h)) r.Headers[h] = req.get_header_value(h);
        }
        r.BodyLength = c.body_length;
        r.Status = res.status < 0 ? 200 : res.status;
        recorder.Add(std::move(r));
      }
    };
    auto& s = *http;
    if (method == "PUT" || method == "POST") {
      auto h = [run](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
        run(req, res, &rd);
      };
      if (method == "PUT") s.Put(path, h);
      if (method == "POST") s.Post(path, h);
      return;
    }
    auto h = [run](const httplib::Request& req, httplib::Response& res) { run(req, res, nullptr); };
    if (method == "GET") s.Get(path, h);
    if (method == "DELETE") s.Delete(path, h);
  }

  // Authenticates before the body is read: from the vserver-uid/vserver-vkey headers or the query.
  // Only a form without them (/stat, /stop send the credentials as form members) is read first,
  // and then no more than kUnauthBodyMax. False after answering.
  bool admit(Call& c) {
    bool in_headers = !(c.Header("vserver-uid").empty() && First(c.form, "uid").empty()) &&
                      !(c.Header("vserver-vkey").empty() && First(c.form, "vkey").empty());
    if (!in_headers && c.Header("Content-Type").starts_with("application/x-www-form-urlencoded") &&
        !c.ReadWhole(kUnauthBodyMax)) {
      return false;
    }
    if (!authenticate(c)) {
      Fail(c.res, 403, "forbidden: unknown client or wrong key");
      return false;
    }
    return true;
  }

  // ---- session ----

  void handleInit(Call& c) {
    std::lock_guard lk(settings_mu);
    Reply(c.res, json{{"newUrl", init_url}});
  }

  void handleRegister(Call& c) {
    std::string contract = c.Header("vserver-key");
    std::string name = c.Header("vserver-name");
    if (std::find(opts.Contracts.begin(), opts.Contracts.end(), contract) == opts.Contracts.end() ||
        contract.empty()) {
      Reply(c.res, json::array({"ko", "unknown contract key"}));
      return;
    }
    if (name.empty()) {
      Reply(c.res, json::array({"ko", "missing machine name"}));
      return;
    }
    auto reg = registry->Register(name, contract);
    if (!reg) {
      Fail(c.res, 500, reg.error().message());
      return;
    }
    if (auto st = client(reg->Uid); !st) {
      Fail(c.res, 500, st.error().message());
      return;
    }
    Reply(c.res, json::array({"ok", json{{"uid", reg->Uid}, {"crt", reg->Key}}}));
  }

  void handleStart(Call& c) {
    auto bid = c.client->cat->NewBackup();
    if (!bid) {
      Fail(c.res, 500, bid.error().message());
      return;
    }
    // The configuration sent along ("conf") holds the client keys of every job: not kept.
    Reply(c.res, json{{"bid", *bid}});
  }

  void handleUpdateBackup(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    auto data = json::parse(First(c.form, "data"), nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
      Fail(c.res, 400, "malformed JSON in data");
      return;
    }
    {
      std::lock_guard lk(c.client->mu);
      c.client->progress[bid] = data;
    }
    Reply(c.res, json{{"status", "ok"}});
  }

  void handleMeta(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    auto body = json::parse(c.body, nullptr, false);
    if (body.is_discarded() || !body.is_array()) {
      Fail(c.res, 400, "malformed JSON: an array of entries is expected");
      return;
    }
    json answer = json::array();
    std::vector<EntryVersion> record;
    for (const auto& e : body) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string() ||
          e["path"].get<std::string>().empty()) {
        Fail(c.res, 400, "malformed entry: " + e.dump());
        return;
      }
      EntryVersion v;
      v.Path = protocol::DecodeName(e["path"].get<std::string>());
      for (auto [key, dst] :
           {std::pair{"type", &v.Type}, std::pair{"meta", &v.Meta}, std::pair{"sha", &v.Sha}}) {
        if (!e.contains(key) || e[key].is_null()) continue;
        if (!e[key].is_string()) {
          Fail(c.res, 400, "malformed entry: " + e.dump());
          return;
        }
        *dst = e[key].get<std::string>();
      }
      if (v.Type == "File") {
        // The content must come first (/mfull/lz4); the version is recorded with it.
        auto held = holds(*c.client, v.Sha);
        if (!held) {
          Fail(c.res, 500, held.error().message());
          return;
        }
        if (!*held) {
          answer.push_back(json::array({"ok", "full", "", protocol::EncodeName(v.Path)}));
          continue;
        }
        answer.push_back(json::array({"ok", "exists", "", protocol::EncodeName(v.Path)}));
      } else {
        v.Sha.clear();
        answer.push_back(json::array({"ok", "meta", "", protocol::EncodeName(v.Path)}));
      }
      record.push_back(std::move(v));
    }
    if (auto st = c.client->cat->Record(bid, record); !st) {
      Fail(c.res, 500, st.error().message());
      return;
    }
    Reply(c.res, answer);
  }

  // The small-file archive: members go to the store's temporaries as they arrive; once the
  // ".vfiles_meta" member says which digest each one must have, the good ones are kept.
  void handleMFull(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    struct Member {
      std::unique_ptr<ObjectWriter> w;
      std::string sha, error;
    };
    std::vector<Member> members;
    std::string meta_text;
    bool in_meta = false, meta_seen = false;
    util::Status failure;
    TarReader tar(TarReader::Callbacks{[&](const std::string& name, std::int64_t size) -> util::Status {
                                         if (meta_seen) return util::Fail("member after .vfiles_meta");
                                         if (name == ".vfiles_meta") {
                                           if (size > static_cast<std::int64_t>(kMaxMetaMember))
                                             return util::Fail(".vfiles_meta too large");
                                           in_meta = meta_seen = true;
                                           return {};
                                         }
                                         auto w = store->NewWriter();
                                         if (!w) return util::Fail(w.error());
                                         members.push_back(Member{std::move(*w), "", ""});
                                         return {};
                                       },
                                       [&](const char* p, std::size_t n) -> util::Status {
                                         if (in_meta) {
                                           meta_text.append(p, n);
                                           return {};
                                         }
                                         Member& m = members.back();
                                         if (m.error.empty()) {
                                           if (auto st = m.w->Write(p, n); !st)
                                             m.error = st.error().message();
                                         }
                                         return {};
                                       },
                                       [&]() -> util::Status {
                                         if (in_meta) {
                                           in_meta = false;
                                           return {};
                                         }
                                         Member& m = members.back();
                                         if (m.error.empty()) {
                                           auto sha = m.w->Finish();
                                           if (sha) {
                                             m.sha = *sha;
                                           } else {
                                             m.error = sha.error().message();
                                           }
                                         }
                                         return {};
                                       }});
    bool read = c.ReadBody([&](const char* p, std::size_t n) {
      if (failure) {
        if (auto st = tar.Feed(p, n); !st) failure = st;
      }
      return true;
    });
    if (!read) {
      Fail(c.res, 400, "incomplete request body");
      return;
    }
    if (failure) failure = tar.Finish();
    if (!failure) {
      Fail(c.res, 400, "bad archive: " + failure.error().message());
      return;
    }
    if (!meta_seen) {
      Fail(c.res, 400, "bad archive: no .vfiles_meta member");
      return;
    }
    auto records = json::parse(meta_text, nullptr, false);
    if (records.is_discarded() || !records.is_array()) {
      Fail(c.res, 400, "malformed JSON in .vfiles_meta");
      return;
    }
    if (records.size() != members.size()) {
      Fail(c.res, 400,
           "bad archive: " + std::to_string(members.size()) + " files but " + std::to_string(records.size()) +
               " .vfiles_meta records");
      return;
    }
    std::vector<EntryVersion> keep;
    std::vector<std::size_t> keep_index;
    json statuses = json::array(), paths = json::array();
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& r = records[i];
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string() ||
          r["path"].get<std::string>().empty()) {
        Fail(c.res, 400, "malformed .vfiles_meta record: " + r.dump());
        return;
      }
      EntryVersion v;
      v.Path = protocol::DecodeName(r["path"].get<std::string>());
      v.Type = r.value("type", std::string("File"));
      if (r.contains("meta") && r["meta"].is_string()) v.Meta = r["meta"].get<std::string>();
      if (r.contains("sha") && r["sha"].is_string()) v.Sha = r["sha"].get<std::string>();
      paths.push_back(protocol::EncodeName(v.Path));
      Member& m = members[i];
      if (!m.error.empty()) {
        statuses.push_back("ko: " + m.error);
      } else if (m.sha != v.Sha) {
        statuses.push_back("ko: content digest " + m.sha + " does not match " + v.Sha);
      } else {
        statuses.push_back("ok");
        keep.push_back(std::move(v));
        keep_index.push_back(i);
      }
    }
    // One commit (one flush) for the whole archive.
    std::vector<ObjectWriter*> good;
    for (std::size_t i : keep_index) good.push_back(members[i].w.get());
    if (auto st = store->Commit(good); !st) {
      Fail(c.res, 500, st.error().message());
      return;
    }
    std::vector<std::string> uploaded;
    for (std::size_t i : keep_index) uploaded.push_back(members[i].sha);
    // Verified here: this client's content from now on, whoever stored the same bytes before.
    if (auto st = c.client->cat->Record(bid, keep, uploaded); !st) {
      Fail(c.res, 500, st.error().message());
      return;
    }
    Reply(c.res, json::array({statuses, paths}));
  }

  // ---- big files ----

  void handleBigFull(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    auto path = DecodeBase64(c.Header("vserver-path"));
    if (!path || path->empty()) {
      Fail(c.res, 400, "bad vserver-path");
      return;
    }
    auto body = json::parse(c.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("shas") || !body["shas"].is_array()) {
      Fail(c.res, 400, "malformed JSON: {base_sha, shas} is expected");
      return;
    }
    std::string base_sha = body.value("base_sha", std::string());
    if (!body.contains("base_sha") || !body["base_sha"].is_string() ||
        (!base_sha.empty() && !IsSha1Hex(base_sha))) {
      Fail(c.res, 400, "bad base_sha");
      return;
    }
    std::vector<ChunkRef> chunks;
    for (const auto& s : body["shas"]) {
      if (!s.is_object() || !s.contains("sha") || !s["sha"].is_string() || !s.contains("start") ||
          !s["start"].is_number_integer() || !s.contains("end") || !s["end"].is_number_integer()) {
        Fail(c.res, 400, "malformed chunk: " + s.dump());
        return;
      }
      ChunkRef ch{s["sha"].get<std::string>(), s["start"].get<std::int64_t>(), s["end"].get<std::int64_t>()};
      if (!IsSha1Hex(ch.Sha) || ch.Start < 0 || ch.End < ch.Start) {
        Fail(c.res, 400, "malformed chunk: " + s.dump());
        return;
      }
      chunks.push_back(std::move(ch));
    }
    const bool final = !base_sha.empty() || chunks.empty();
    if (final) {
      if (std::string bad = CheckChunkRanges(chunks); !bad.empty()) {
        Fail(c.res, 400, "bad chunk list: " + bad);
        return;
      }
    }
    // The upload's fid: the entry's when it exists, else one reserved for it.
    std::string fid;
    {
      std::lock_guard lk(c.client->mu);
      for (const auto& [f, p] : c.client->pending) {
        if (p.bid == bid && p.path == *path) fid = f;
      }
    }
    if (fid.empty()) {
      auto known = c.client->cat->FidByPath(*path);
      if (!known) {
        Fail(c.res, 500, known.error().message());
        return;
      }
      fid = *known ? **known : c.client->cat->ReserveFid();
      std::lock_guard lk(c.client->mu);
      c.client->pending[fid] = ClientState::Pending{bid, *path};
    }
    if (final && chunks.empty() && !base_sha.empty() && base_sha != chunker::Hex(chunker::Sha1Of(""))) {
      Fail(c.res, 400, "base_sha does not match an empty file");
      return;
    }
    json segments = json::array();
    if (!final) {
      if (auto run = runningDigest(*c.client, fid)) listChunks(*run, chunks);
      for (const auto& ch : chunks) {
        auto held = holds(*c.client, ch.Sha);
        if (!held) {
          Fail(c.res, 500, held.error().message());
          return;
        }
        segments.push_back(json{{"res", *held ? "ok" : "send"}, {"sha", ch.Sha}});
      }
      Reply(c.res, json{{"fid", fid}, {"segments", segments}});
      return;
    }
    auto carried = carriedDigest(*c.client, fid, chunks);
    if (!carried) {
      Fail(c.res, 500, carried.error().message());
      return;
    }
    auto verified =
        !carried->empty() && *carried == base_sha
            ? util::Result<std::vector<std::string>>(std::vector<std::string>(chunks.size(), "ok"))
            : verifyBigFile(*c.client, chunks, base_sha);
    if (!verified) {
      Fail(c.res, 500, verified.error().message());
      return;
    }
    const std::vector<std::string>& res = *verified;
    bool all_ok = std::all_of(res.begin(), res.end(), [](const std::string& r) { return r == "ok"; });
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      segments.push_back(json{{"res", res[i]}, {"sha", chunks[i].Sha}});
    }
    if (all_ok) {
      EntryVersion v;
      v.Type = c.Header("vserver-type").empty() ? "File" : c.Header("vserver-type");
      v.Path = *path;
      v.Meta = c.Header("vserver-meta");
      v.Sha = base_sha;
      v.Big = true;
      v.Chunks = chunks;
      v.FidHint = fid;
      if (auto st = c.client->cat->Record(bid, {v}); !st) {
        Fail(c.res, 500, st.error().message());
        return;
      }
      std::lock_guard lk(c.client->mu);
      c.client->pending.erase(fid);
    }
    Reply(c.res, json{{"fid", fid}, {"segments", segments}});
  }

  // Present for this client: stored, and uploaded by it (see ClientCatalog's srv_owned).
  util::Result<bool> holds(ClientState& client, const std::string& sha) {
    auto owned = client.cat->Owns(sha);
    if (!owned) return owned;
    return *owned && store->Has(sha);
  }

  std::shared_ptr<RunningDigest> runningDigest(ClientState& client, const std::string& fid) {
    std::lock_guard lk(client.mu);
    auto it = client.pending.find(fid);
    return it == client.pending.end() ? nullptr : it->second.running;
  }

  // A list post's chunks, after those of the posts before. A list from offset 0 starts the file
  // again (the agent's next attempt).
  static void listChunks(RunningDigest& d, const std::vector<ChunkRef>& chunks) {
    std::lock_guard lk(d.mu);
    if (!chunks.empty() && chunks.front().Start == 0 && !d.listed.empty()) {
      d.listed.clear();
      d.next = 0;
      d.sha->Reset();
      d.broken = false;
    }
    for (const auto& ch : chunks) {
      const std::int64_t end = d.listed.empty() ? 0 : d.listed.back().End;
      if (d.broken || ch.Start != end || ch.End <= ch.Start || ch.End - ch.Start > kMaxChunkBytes ||
          d.listed.size() >= kMaxRunningChunks) {
        d.broken = true;
        std::vector<ChunkRef>().swap(d.listed);
        return;
      }
      d.listed.push_back(ch);
    }
  }

  // Feeds h with the decoded content of a stored object (the digest covers the bytes: frame
  // checksums are not checked again); the bytes fed, or nothing when it cannot be read.
  std::optional<std::int64_t> hashStored(const std::string& sha, chunker::rabin::Hash& h, std::string& buf) {
    auto r = store->OpenRaw(sha, false);
    if (!r) return std::nullopt;
    if (buf.empty()) buf.resize(1 << 20);
    std::int64_t total = 0;
    while (true) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n) return std::nullopt;
      if (*n == 0) return total;
      h.Write(buf.data(), *n);
      total += static_cast<std::int64_t>(*n);
    }
  }

  // Feeds the digest (d.mu held) with the chunks at its front that the client holds, read from
  // the store, up to the first it does not hold yet.
  util::Status advanceHeld(ClientState& client, RunningDigest& d) {
    std::string buf;
    while (!d.broken && d.next < d.listed.size()) {
      const ChunkRef& ch = d.listed[d.next];
      auto held = holds(client, ch.Sha);
      if (!held) return util::Fail(held.error());
      if (!*held) return {};
      const std::optional<std::int64_t> n = hashStored(ch.Sha, *d.sha, buf);
      if (n != ch.End - ch.Start) d.broken = true;
      ++d.next;
    }
    return {};
  }

  // The digest carried along the upload when it covers exactly the chunks of the final list, all
  // held by the client; else empty (the list is then checked by reading it whole).
  util::Result<std::string> carriedDigest(ClientState& client, const std::string& fid,
                                          const std::vector<ChunkRef>& chunks) {
    auto run = runningDigest(client, fid);
    if (!run) return std::string();
    std::lock_guard lk(run->mu);
    if (auto st = advanceHeld(client, *run); !st) return util::Fail(st.error());
    if (run->broken || run->next != run->listed.size() || run->listed.size() != chunks.size())
      return std::string();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const ChunkRef &a = run->listed[i], &b = chunks[i];
      if (a.Sha != b.Sha || a.Start != b.Start || a.End != b.End) return std::string();
      auto held = holds(client, a.Sha);
      if (!held) return util::Fail(held.error());
      if (!*held) return std::string();
    }
    return chunker::Hex(run->sha->Sum());
  }

  // Empty when the chunks of a final list cover the file from offset 0, each after the one before,
  // none empty or larger than a chunk can be; else what is wrong. Refused before any work, so a
  // list cannot make the server read one range many times. (A digest may repeat at successive
  // offsets: every zero-filled or constant region of a file is cut into identical chunks.)
  static std::string CheckChunkRanges(const std::vector<ChunkRef>& chunks) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const ChunkRef& ch = chunks[i];
      const std::string at = "chunk " + std::to_string(i) + " [" + std::to_string(ch.Start) + ", " +
                             std::to_string(ch.End) + ")";
      if (ch.Start < offset)
        return at + " overlaps the chunk before it, which ends at " + std::to_string(offset);
      if (ch.Start > offset) return at + " leaves a gap after offset " + std::to_string(offset);
      if (ch.End <= ch.Start) return at + " is empty";
      if (ch.End - ch.Start > kMaxChunkBytes)
        return at + " is larger than " + std::to_string(kMaxChunkBytes) + " bytes";
      offset = ch.End;
    }
    return "";
  }

  // One result per chunk of a final list (ranges already checked): "ok" only when this client holds
  // every chunk with its stated length and their bytes hash to base_sha.
  util::Result<std::vector<std::string>> verifyBigFile(ClientState& client,
                                                       const std::vector<ChunkRef>& chunks,
                                                       const std::string& base_sha) {
    std::vector<std::string> res(chunks.size(), "ok");
    bool bad = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto held = holds(client, chunks[i].Sha);
      if (!held) return util::Fail(held.error());
      if (!*held) {
        res[i] = "missing";
        bad = true;
      }
    }
    if (bad) return res;
    // Reading and hashing the whole file: one at a time per client, a few at a time overall.
    std::lock_guard client_turn(client.verify_mu);
    verify_slots.acquire();
    struct Release {
      std::counting_semaphore<64>& s;
      ~Release() { s.release(); }
    } release{verify_slots};
    auto whole = chunker::NewSha1();
    std::string buf;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::optional<std::int64_t> n_total = hashStored(chunks[i].Sha, *whole, buf);
      if (!n_total) {
        res[i] = "unreadable";
        bad = true;
      } else if (*n_total != chunks[i].End - chunks[i].Start) {
        res[i] = "bad_size";
        bad = true;
      }
    }
    if (bad) {
      for (auto& r : res) {
        if (r == "ok") r = "not_verified";
      }
      return res;
    }
    if (!base_sha.empty() && chunker::Hex(whole->Sum()) != base_sha) {
      for (auto& r : res) r = "file_sha_mismatch";
    }
    return res;
  }

  void handleSegment(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    std::string fid = c.Header("vserver-fid");
    bool known = false;
    {
      std::lock_guard lk(c.client->mu);
      auto it = c.client->pending.find(fid);
      known = it != c.client->pending.end() && it->second.bid == bid;
    }
    if (!known) {
      c.Drain();
      Fail(c.res, 400, "unknown fid " + fid);
      return;
    }
    std::string sha = c.Header("vserver-seg-sha");
    auto size = ParseInt(c.Header("vserver-seg-size"));
    if (!IsSha1Hex(sha) || !size || *size < 0) {
      c.Drain();
      Fail(c.res, 400, "bad vserver-seg-sha or vserver-seg-size");
      return;
    }
    if (c.Header("vserver-compress") != "1") {
      c.Drain();
      Fail(c.res, 400, "unsupported vserver-compress (an LZ4 frame, 1, is expected)");
      return;
    }
    auto held = holds(*c.client, sha);
    if (!held) {
      c.Drain();
      Fail(c.res, 500, held.error().message());
      return;
    }
    if (*held) {
      c.Drain();
      Reply(c.res, json{{"status", "ok"}});
      return;
    }
    auto w = store->NewWriter();
    if (!w) {
      c.Drain();
      Fail(c.res, 500, w.error().message());
      return;
    }
    // When this chunk is the next one of the file's running digest, its bytes go into it as they
    // are decoded; any way out but the last leaves the digest broken.
    std::shared_ptr<RunningDigest> run = runningDigest(*c.client, fid);
    std::unique_lock<std::mutex> run_lock;
    bool fed = false, stored = false;
    if (run) run_lock = std::unique_lock(run->mu, std::try_to_lock);
    if (run_lock.owns_lock()) {
      if (auto ast = advanceHeld(*c.client, *run); !ast) run->broken = true;
      if (!run->broken && run->next < run->listed.size() && run->listed[run->next].Sha == sha &&
          run->listed[run->next].End - run->listed[run->next].Start == *size) {
        fed = (*w)->AlsoHash(run->sha.get());
      }
    }
    struct Settle {
      RunningDigest* run;
      const bool& fed;
      const bool& stored;
      ~Settle() {
        if (!fed) return;
        if (stored) {
          ++run->next;
        } else {
          run->broken = true;
        }
      }
    } settle{run.get(), fed, stored};
    util::Status st;
    bool read = c.ReadBody([&](const char* p, std::size_t n) {
      if (st) st = (*w)->Write(p, n);
      return true;
    });
    if (!read) {
      Fail(c.res, 400, "incomplete request body");
      return;
    }
    if (!st) {
      Fail(c.res, 400, "bad segment: " + st.error().message());
      return;
    }
    auto got = (*w)->Finish();
    if (!got) {
      Fail(c.res, 400, "bad segment: " + got.error().message());
      return;
    }
    if (*got != sha || (*w)->RawSize() != *size) {
      Fail(c.res, 400,
           "segment digest mismatch: content is " + *got + " (" + std::to_string((*w)->RawSize()) +
               " bytes), announced " + sha + " (" + std::to_string(*size) + " bytes)");
      return;
    }
    if (auto cst = (*w)->Commit(sha); !cst) {
      Fail(c.res, 500, cst.error().message());
      return;
    }
    if (auto ost = c.client->cat->AddOwned({sha}); !ost) {
      Fail(c.res, 500, ost.error().message());
      return;
    }
    stored = true;
    Reply(c.res, json{{"status", "ok"}});
  }

  // ---- end of session ----

  void handleDeleted(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    auto body = json::parse(c.body, nullptr, false);
    if (body.is_discarded() || !body.is_array()) {
      Fail(c.res, 400, "malformed JSON: an array of {fid} is expected");
      return;
    }
    std::vector<std::string> fids;
    for (const auto& e : body) {
      if (!e.is_object() || !e.contains("fid") || !e["fid"].is_string()) {
        Fail(c.res, 400, "malformed entry: " + e.dump());
        return;
      }
      fids.push_back(e["fid"].get<std::string>());
    }
    if (auto st = c.client->cat->MarkDeleted(bid, fids); !st) {
      bool unknown = st.error().message().starts_with("unknown fid");
      Fail(c.res, unknown ? 400 : 500, st.error().message());
      return;
    }
    Reply(c.res, json{{"status", "ok"}, {"deleted", fids.size()}});
  }

  void handleStat(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    std::map<std::string, std::string> stats;
    for (const auto& [k, v] : c.form) stats.emplace(k, v);
    if (auto st = c.client->cat->AddStat(bid, stats); !st) {
      Fail(c.res, 400, st.error().message());
      return;
    }
    Reply(c.res, json{{"status", "ok"}});
  }

  void handleStop(Call& c) {
    std::string bid = backupOf(c);
    if (bid.empty()) return;
    if (auto st = c.client->cat->StopBackup(bid); !st) {
      Fail(c.res, 400, st.error().message());
      return;
    }
    {
      std::lock_guard lk(c.client->mu);
      std::erase_if(c.client->pending, [&](const auto& kv) { return kv.second.bid == bid; });
      c.client->progress.erase(bid);
    }
    Reply(c.res, json{{"status", "ok"}});
  }

  // The catalog as a gzip stream: a consistent copy, compressed as the connection takes it.
  void handleDbm(Call& c) {
    // A client that names the catalog it holds gets nothing when it is still the current one.
    const std::string known = c.req.get_header_value(protocol::kCatalogVersionHeader);
    if (!known.empty()) {
      auto current = c.client->cat->Version();
      if (current && *current == known) {
        c.res.status = 304;
        return;
      }
    }
    std::string path = tmpPath("dbm") + ".db";
    std::string version;
    if (auto st = c.client->cat->Export(path, &version); !st) {
      std::filesystem::remove(path);
      Fail(c.res, 500, st.error().message());
      return;
    }
    c.res.set_header(protocol::kCatalogVersionHeader, version);
    struct Export {
      std::string path;
      int fd = -1;
      std::string out;
      compression::StringWriter sink{&out};
      std::unique_ptr<compression::GzipWriter> gz;
      bool closed = false;
      std::string buf;
      ~Export() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
      }
    };
    auto ex = std::make_shared<Export>();
    ex->path = path;
    ex->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    compression::GzipOptions gopts;
    gopts.workers = 1;
    auto gz = compression::GzipWriter::New(&ex->sink, gopts);
    if (ex->fd < 0 || !gz) {
      Fail(c.res, 500, "cannot read the catalog copy");
      return;
    }
    ex->gz = std::move(*gz);
    ex->buf.resize(kExportReadSize);
    c.res.set_chunked_content_provider("application/gzip", [ex](std::size_t, httplib::DataSink& sink) {
      ssize_t n = ::read(ex->fd, ex->buf.data(), ex->buf.size());
      if (n < 0) return false;
      if (n > 0) {
        if (!ex->gz->Write(ex->buf.data(), static_cast<std::size_t>(n))) return false;
      } else {
        if (!ex->gz->Close()) return false;
        ex->closed = true;
      }
      if (!ex->out.empty()) {
        if (!sink.write(ex->out.data(), ex->out.size())) return false;
        ex->out.clear();
      }
      if (ex->closed) sink.done();
      return true;
    });
  }

  void handleAlive(Call& c) { Reply(c.res, json{{"status", "ok"}, {"action", First(c.form, "action")}}); }

  void handleLog(Call& c) {
    json event = json::object();
    for (const char* k : {"bid", "created", "levelname", "message", "module", "name", "tz_dec"}) {
      event[k] = First(c.form, k);
    }
    if (auto st = registry->AppendLog(c.client->uid, event); !st) {
      Fail(c.res, 500, st.error().message());
      return;
    }
    Reply(c.res, json{{"status", "ok"}});
  }

  void handleVUpdate(Call& c) {
    auto ups = registry->TakeUpdates(c.client->uid);
    if (!ups) {
      Fail(c.res, 500, ups.error().message());
      return;
    }
    json data = json::array();
    for (const auto& [k, v] : *ups) data.push_back(json{{"key", k}, {"value", v}});
    Reply(c.res, json{{"data", data}});
  }

  // ---- restore ----

  void handleStartRestoration(Call& c) {
    auto path = DecodeBase64(First(c.form, "b64path"));
    if (!path) {
      Fail(c.res, 400, "bad b64path");
      return;
    }
    std::string id = "r" + std::to_string(++seq);
    {
      std::lock_guard lk(c.client->mu);
      c.client->restorations[id] = *path;
    }
    Reply(c.res, json::array({"ok", protocol::EncodeName(*path), json{{"restoration_id", id}}}));
  }

  void handleStopRestoration(Call& c) {
    std::string id = First(c.form, "restoration_id");
    std::lock_guard lk(c.client->mu);
    if (c.client->restorations.erase(id) == 0) {
      Fail(c.res, 400, "unknown restoration_id " + id);
      return;
    }
    Reply(c.res, json::array({"ok", "", id}));
  }

  void handleRestore2(Call& c) {
    ClientCatalog& cat = *c.client->cat;
    std::string fid = First(c.form, "fid");
    std::string bid = First(c.form, "bid");
    std::string rec = First(c.form, "recursive");
    std::string depth_text = First(c.form, "depth");
    auto depth = depth_text.empty() ? util::Result<std::int64_t>(100) : ParseInt(depth_text);
    if ((rec != "0" && rec != "1" && !rec.empty()) || !depth || *depth < 0) {
      Fail(c.res, 400, "bad recursive or depth");
      return;
    }
    auto file = cat.GetFile(fid);
    if (!file) {
      Fail(c.res, 500, file.error().message());
      return;
    }
    if (!*file) {
      Fail(c.res, 404, "unknown fid " + fid);
      return;
    }
    // "0": the latest backup that holds the entry.
    if (bid == "0" || bid.empty()) {
      auto latest = cat.LatestVersion(fid);
      if (!latest) {
        Fail(c.res, 500, latest.error().message());
        return;
      }
      auto b = cat.LatestBid(*latest && (*latest)->Type == "deleted" ? (*latest)->Bid : "");
      if (!b) {
        Fail(c.res, 500, b.error().message());
        return;
      }
      if (!*b || (!*latest && (*file)->Abstract != 1)) {
        Fail(c.res, 404, "no backup holds fid " + fid);
        return;
      }
      bid = **b;
    } else if (!cat.HasBackup(bid)) {
      Fail(c.res, 404, "unknown bid " + bid);
      return;
    } else {
      auto v = cat.VersionAt(fid, bid);
      if (!v) {
        bool missing = v.error().message().starts_with(kContentMissing);
        Fail(c.res, missing ? 404 : 500, v.error().message());
        return;
      }
      if ((!*v && (*file)->Abstract != 1) || (*v && (*v)->Type == "deleted")) {
        Fail(c.res, 404, "fid " + fid + " is not in backup " + bid);
        return;
      }
    }
    auto stream = std::make_shared<PrefetchedRestore>(
        std::make_unique<RestoreStream>(cat, *store, restore_codec.load(), **file, bid, rec != "0",
                                        static_cast<int>(std::min<std::int64_t>(*depth, 1 << 20))));
    auto keep = c.client;  // the catalog lives as long as the stream
    c.res.set_chunked_content_provider(
        "application/octet-stream", [stream, keep](std::size_t, httplib::DataSink& sink) {
          auto piece = stream->Next();
          if (!piece) {
            std::fprintf(stderr, "restore2: %s\n", piece.error().message().c_str());
            return false;  // the client sees a cut stream, never a short archive
          }
          if (!*piece) {
            sink.done();
            return true;
          }
          // In slices: the HTTP library copies each write into fresh buffers of its size, and
          // small ones are reused by the allocator where big ones would be new pages each time.
          const std::string& p = **piece;
          for (std::size_t at = 0; at < p.size(); at += kSinkSlice) {
            if (!sink.write(p.data() + at, std::min(kSinkSlice, p.size() - at))) return false;
          }
          stream->Recycle(std::move(**piece));
          return true;
        });
  }

  // ---- admin ----

  void adminRoutes() {
    auto& s = *http;
    s.Get("/_admin/requests", [this](const httplib::Request&, httplib::Response& res) {
      json out = json::array();
      for (const auto& r : recorder.List()) out.push_back(r.ToJson());
      Reply(res, out);
    });
    s.Delete("/_admin/requests", [this](const httplib::Request&, httplib::Response& res) {
      recorder.Clear();
      Reply(res, json{{"status", "ok"}});
    });
    s.Post("/_admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body, nullptr, false);
      if (j.is_discarded()) return Fail(res, 400, "malformed JSON");
      std::vector<FaultRule> rules;
      for (const auto& e : j.is_array() ? j : json::array({j})) {
        auto r = FaultRule::FromJson(e);
        if (!r) return Fail(res, 400, r.error().message());
        rules.push_back(*r);
      }
      for (auto& r : rules) faults.Add(std::move(r));
      Reply(res, json{{"status", "ok"}});
    });
    s.Delete("/_admin/faults", [this](const httplib::Request&, httplib::Response& res) {
      faults.Clear();
      Reply(res, json{{"status", "ok"}});
    });
    s.Post("/_admin/vupdate", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("uid") || !j["uid"].is_string())
        return Fail(res, 400, "malformed JSON: {uid, key, value} or {uid, updates} is expected");
      std::string uid = j["uid"].get<std::string>();
      if (!registry->Known(uid)) return Fail(res, 404, "unknown uid " + uid);
      json list = j.contains("updates") ? j["updates"] : json::array({j});
      if (!list.is_array()) return Fail(res, 400, "updates must be a list");
      for (const auto& u : list) {
        if (!u.is_object() || !u.contains("key") || !u["key"].is_string() || !u.contains("value"))
          return Fail(res, 400, "malformed update: " + u.dump());
      }
      for (const auto& u : list) {
        std::string value = u["value"].is_string() ? u["value"].get<std::string>() : u["value"].dump();
        if (auto st = registry->QueueUpdate(uid, u["key"].get<std::string>(), value); !st)
          return Fail(res, 500, st.error().message());
      }
      Reply(res, json{{"status", "ok"}, {"queued", list.size()}});
    });
    s.Get("/_admin/logs", [this](const httplib::Request& req, httplib::Response& res) {
      std::string uid = req.get_param_value("uid");
      if (!registry->Known(uid)) return Fail(res, 404, "unknown uid " + uid);
      Reply(res, json(registry->Logs(uid)));
    });
    s.Get("/_admin/store", [this](const httplib::Request&, httplib::Response& res) {
      json digests = json::array();
      for (const auto& o : store->List()) digests.push_back(o.sha);
      Reply(res, json{{"objects", store->Count()}, {"digests", digests}});
    });
    s.Post("/_admin/settings", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return Fail(res, 400, "malformed JSON");
      std::optional<std::int8_t> codec;
      if (j.contains("restore_codec")) {
        auto cd = j["restore_codec"].is_string() ? ParseCodec(j["restore_codec"].get<std::string>())
                                                 : util::Result<std::int8_t>(util::Fail("restore_codec"));
        if (!cd) return Fail(res, 400, "bad restore_codec");
        codec = *cd;
      }
      if (j.contains("init_url") && !j["init_url"].is_string()) return Fail(res, 400, "bad init_url");
      if (codec) restore_codec = *codec;
      if (j.contains("init_url")) {
        std::lock_guard lk(settings_mu);
        init_url = j["init_url"].get<std::string>();
      }
      Reply(res, json{{"status", "ok"}});
    });
  }

  void routes() {
    route("GET", "/init", 0, [this](Call& c) { handleInit(c); });
    route("PUT", "/register", 0, [this](Call& c) { handleRegister(c); });
    route("POST", "/start2", kAuth, [this](Call& c) { handleStart(c); });
    route("POST", "/update_backup", kAuth, [this](Call& c) { handleUpdateBackup(c); });
    route("POST", "/meta", kAuth, [this](Call& c) { handleMeta(c); });
    route("PUT", "/mfull/lz4", kAuth | kStream, [this](Call& c) { handleMFull(c); });
    route("POST", "/bigfull", kAuth | kList, [this](Call& c) { handleBigFull(c); });
    route("PUT", "/bigfull/segment", kAuth | kStream, [this](Call& c) { handleSegment(c); });
    route("POST", "/deleted", kAuth, [this](Call& c) { handleDeleted(c); });
    route("POST", "/stat", kAuth, [this](Call& c) { handleStat(c); });
    route("POST", "/stop", kAuth, [this](Call& c) { handleStop(c); });
    route("GET", "/dbm", kAuth, [this](Call& c) { handleDbm(c); });
    route("GET", "/alive", kAuth, [this](Call& c) { handleAlive(c); });
    route("POST", "/log", kAuth, [this](Call& c) { handleLog(c); });
    route("POST", "/vupdate", kAuth, [this](Call& c) { handleVUpdate(c); });
    route("POST", "/start_restoration", kAuth, [this](Call& c) { handleStartRestoration(c); });
    route("GET", "/restore2", kAuth, [this](Call& c) { handleRestore2(c); });
    route("POST", "/stop_restoration", kAuth, [this](Call& c) { handleStopRestoration(c); });
    if (opts.Admin) adminRoutes();
    if (!opts.UpdatesDir.empty()) {
      updates = std::make_unique<UpdateService>(opts.UpdatesDir, tls);
      route("GET", UpdateService::kCheckPattern, 0, [this](Call& c) { updates->HandleCheck(c.req, c.res); });
      route("GET", UpdateService::kFilePattern, 0, [this](Call& c) { updates->HandleFile(c.req, c.res); });
      if (opts.Admin) updates->AdminRoutes(*http);
    }
  }
};

util::Result<std::int8_t> ParseCodec(const std::string& name) {
  if (name == "lz4") return compression::kLz4;
  if (name == "gzip") return compression::kGzip;
  if (name == "none") return compression::kNone;
  return util::Fail("unknown codec " + name + " (lz4, gzip or none)");
}

util::Result<std::unique_ptr<RefServer>> RefServer::New(ServerOptions opts) {
  if (opts.DataDir.empty()) return util::Fail("no data folder");
  if (opts.TlsCert.empty() != opts.TlsKey.empty()) return util::Fail("--tls-cert and --tls-key go together");
  auto impl = std::make_unique<Impl>();
  if (auto st = MakePrivate(opts.DataDir); !st) return util::Fail(st.error());
  std::error_code ec;
  std::filesystem::create_directories(opts.DataDir + "/tmp", ec);
  if (ec) return util::Fail("create " + opts.DataDir + "/tmp: " + ec.message());
  for (const auto& e : std::filesystem::directory_iterator(opts.DataDir + "/tmp", ec)) {
    std::filesystem::remove(e.path(), ec);
  }
  auto store = ContentStore::Open(opts.DataDir + "/store", opts.Sync);
  if (!store) return util::Fail(store.error());
  auto reg = Registry::Open(opts.DataDir);
  if (!reg) return util::Fail(reg.error());
  impl->store = std::move(*store);
  impl->registry = std::move(*reg);
  impl->restore_codec = opts.RestoreCodec;
  if (!opts.TlsCert.empty()) {
    // The library's own connection handling (per-read timeouts only, no connection limit).
    impl->http = std::make_unique<httplib::SSLServer>(opts.TlsCert.c_str(), opts.TlsKey.c_str());
    impl->tls = true;
    if (!impl->http->is_valid()) return util::Fail("cannot load the TLS certificate or key");
  } else {
    impl->http = std::make_unique<GuardedServer>(
        ConnectionLimits{std::max(1, opts.MaxConnections), std::max(1, opts.HeaderTimeoutSec)});
  }
  // A thread per connection: slow clients never queue the others behind them.
  impl->http->new_task_queue = [] { return new ThreadPerTask(); };
  // Streamed bodies (/mfull/lz4, /bigfull/segment); the others have ServerOptions' limits.
  impl->http->set_payload_max_length(kPayloadMax);
  impl->http->set_socket_options([raw = impl.get()](socket_t sock) {
    httplib::default_socket_options(sock);
    raw->listen_fd = sock;
  });
  // A chunked answer is written as small pieces (size line, data, end of line): without this,
  // Nagle's algorithm and delayed acknowledgements stall every restore block.
  impl->http->set_tcp_nodelay(true);
  impl->http->set_keep_alive_max_count(100000);
  // Short: stopping waits for the idle kept-alive connections to time out.
  impl->http->set_keep_alive_timeout(2);
  impl->http->set_read_timeout(60);
  impl->http->set_write_timeout(60);
  impl->opts = std::move(opts);
  impl->routes();
  return std::unique_ptr<RefServer>(new RefServer(std::move(impl)));
}

RefServer::RefServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RefServer::~RefServer() { Stop(); }

util::Result<int> RefServer::Start(const std::string& host, int port) {
  auto& s = *impl_->http;
  int p = port;
  if (port == 0) {
    p = s.bind_to_any_port(host);
    if (p <= 0) return util::Fail("cannot listen on " + host);
  } else if (!s.bind_to_port(host, port)) {
    return util::Fail("cannot listen on " + host + ":" + std::to_string(port));
  }
  // The library listens with a backlog of 5: a burst of connections (many clients, or one agent's
  // senders at once) would have its SYNs dropped and retried a second later.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, 1024);
  impl_->port = p;
  impl_->host = host;
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // Answer only once the loop accepts: callers connect right after Start.
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return p;
}

void RefServer::Stop() {
  if (!impl_ || !impl_->http || !impl_->thread.joinable()) return;
  impl_->http->stop();
  impl_->thread.join();
}

std::string RefServer::BaseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://" + impl_->host + ":" + std::to_string(impl_->port);
}

ContentStore& RefServer::store() { return *impl_->store; }
Registry& RefServer::registry() { return *impl_->registry; }

}  // namespace refserver
