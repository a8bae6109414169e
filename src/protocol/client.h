// The backup server client of a job: credentials, base URL, answer handling and every server
// operation (backup session, catalog, liveness, registration, restore, server-pushed
// configuration), over the transport's HTTP client and retry layer.
//
// One Client is shared by all tasks of a run; every operation is safe to call concurrently.
// The client key never reaches a log line or an error text in the clear.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunker/chunker.h"
#include "compression/io.h"
#include "config/config.h"
#include "transport/http.h"
#include "transport/redact.h"
#include "transport/retry.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/io.h"
#include "util/version.h"

namespace protocol {

inline constexpr const char* kClientVersion = util::kVersion;
using transport::HttpClient;
using transport::HttpRequest;
using transport::HttpResponse;

// ---- records exchanged ----

struct MetaRequest {
  std::string Type;  // type
  std::string Path;  // path, a backup path
  std::string Meta;  // meta: the entry's EntryMeta JSON as text
  std::string Sha;   // sha
};

// One element of the "/meta" answer: what the server does with one entry of the batch.
struct MetaAnswer {
  std::string Status;  // member 0
  std::string Action;  // member 1
  std::string Path;    // member 3: the entry's backup path, as bytes
  // The server wants the entry's content: status "ok", action "full".
  bool WantsContent() const { return Status == "ok" && Action == "full"; }
};

// The "/mfull/lz4" answer.
struct MFullAnswer {
  // Member 0, one per stored file: "ok", or what went wrong (a status that is not a text is
  // kept as its JSON).
  std::vector<std::string> Statuses;
  // Member 1 when the server sends it: the backup path of each file, as bytes.
  std::vector<std::string> Paths;
};

// The JSON array of a metadata batch, as "/meta" and the small-file archive's ".vfiles_meta"
// carry it; names go through EncodeName (protocol/names.h), so any bytes can be sent.
std::string EncodeMetaRequests(const std::vector<MetaRequest>& batch);

struct DeleteRequest {
  std::string Fid;  // fid
};

// The answer of "/start2".
struct Response {
  std::string Bid;  // bid
};

struct BigFileSegment {
  std::string Res;  // res
  std::string Sha;  // sha
};

struct BigFileResponse {
  std::string Fid;                       // fid
  std::vector<BigFileSegment> Segments;  // segments
};

struct updateBackupDetails {
  std::int64_t Percentage = 0;     // percentage
  std::int64_t ProgressCount = 0;  // progressCount
  std::int64_t ProgressSize = 0;   // progressSize
};

struct StartRestorationResponse {
  std::string Status;         // status
  std::string RestorationId;  // restoration_id
};

// What GET /dbm brought.
struct SynchroAnswer {
  bool Unchanged = false;  // the server's catalog is the one named: nothing was written
  std::string Version;     // the server's name for the catalog sent; empty when it gives none
};

struct RegisterAnswer {
  std::string ClientId;   // uid of the answer
  std::string ClientKey;  // crt of the answer
};

// One server-pushed configuration change; Value is the JSON text of an UpdateAction.
struct Update {
  std::string Key;
  std::string Value;
};

struct UpdateAction {
  bool Add = false;   // add
  std::string Value;  // value
};

// ---- the operations a sender or a restore may be given instead of the concrete client ----

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  // POST /start2: opens a backup session; the backup id (empty when the answer has none).
  virtual util::Result<std::string> Start(const config::Config& cfg, const config::JobConfig& job) = 0;
  // POST /update_backup: the progress of the running backup.
  virtual util::Status UpdateBackup(const std::string& vkey, const std::string& uid, const std::string& bid,
                                    std::int64_t percentage, std::int64_t count, std::int64_t size) = 0;
  // POST /meta: one batch of metadata; one answer per entry the server accepted (elements of
  // another shape are left out). Holds the upload lock.
  virtual util::Result<std::vector<MetaAnswer>> Meta(const std::string& bid,
                                                     const std::vector<MetaRequest>& batch) = 0;
  // PUT /mfull/lz4: the small-file archive, held in memory so that every retry sends it again
  // byte for byte. Holds the upload lock.
  virtual util::Result<MFullAnswer> MFull(const std::string& bid,
                                          std::shared_ptr<const std::string> archive) = 0;
  // POST /bigfull: a big file's chunk list; which chunks the server lacks. Holds the upload lock.
  virtual util::Result<BigFileResponse> BigFullPost(const std::string& bid, const std::string& path,
                                                    const std::string& meta, const std::string& sha,
                                                    const std::vector<chunker::Chunk>& chunks) = 0;
  // PUT /bigfull/segment: one chunk's bytes; the number of body bytes sent.
  virtual util::Result<std::int64_t> BigFullSegBuffer(const chunker::Chunk& chunk,
                                                      const std::string& file_sha, const std::string& fid,
                                                      const std::string& bid) = 0;
  // POST /deleted: entries gone since the last backup (the answer is not interpreted).
  virtual util::Status Deleted(const std::string& bid, const std::vector<DeleteRequest>& batch) = 0;
  // POST /stat: the statistics map of the run.
  virtual util::Status Stat(const std::map<std::string, std::string>& stats, const std::string& bid) = 0;
  // POST /stop: closes the backup session.
  virtual util::Status Stop(const std::string& bid) = 0;
  // GET /dbm: the catalog, gzip-decoded into out, unless known_version (when not empty) still
  // names the server's catalog.
  virtual util::Result<SynchroAnswer> Synchro(compression::Writer& out,
                                              const std::string& known_version = {}) = 0;
  // PUT <server>/register: a new client id and key for a machine.
  virtual util::Result<RegisterAnswer> Register(const std::string& server, const std::string& contract_key,
                                                const std::string& machine_name) = 0;
  // POST /start_restoration: opens a restore session for a catalog path.
  virtual util::Result<StartRestorationResponse> StartRestoration(const std::string& path) = 0;
  // GET /restore2: the restore archive of an entry, as it arrives (single attempt).
  virtual util::Result<std::unique_ptr<util::ReadCloser>> Restore2(const std::string& fid,
                                                                   const std::string& bid,
                                                                   bool recursive) = 0;
  // POST /stop_restoration: closes a restore session (the answer is not interpreted).
  virtual util::Status StopRestoration(const std::string& restoration_id) = 0;
  // GET /tarmrestore: the archive as received (not decoded), single attempt.
  virtual util::Result<std::unique_ptr<util::ReadCloser>> Restore(const std::string& fid,
                                                                  const std::string& bid, bool recursive) = 0;
};

struct ClientOptions {
  util::Clock* Clock = nullptr;  // the retry waits; the real clock when null
  std::chrono::milliseconds ResponseHeaderTimeout = std::chrono::hours(1);
};

class Client final : public ClientInterface {
 public:
  // Decodes a 2xx answer into the caller's target; an error means the answer has another shape.
  using DecodeFn = std::function<util::Status(const nlohmann::json&)>;

  Client(std::string base_url, std::string uid, std::string vkey, std::shared_ptr<HttpClient> http,
         const ClientOptions& opts = {});

  std::string BaseURL;
  std::shared_ptr<HttpClient> HTTPClient;

  const std::string& uid() const { return uid_; }

  // Closes the idle connections; every run that made a client calls it at its end.
  void Close();

  // One request with the retry policy: 404, 5xx and transport errors retried on kRetrySchedule,
  // 403 never. In-memory bodies are sent again whole; a streamed body is not retried once read.
  util::Result<HttpResponse> doRetryWithClient(HttpRequest& req, HttpClient& hc);
  // doRetryWithClient, the status check, decoding of the answer and the request log line.
  // decode may be null (any JSON answer is accepted).
  util::Status sendRequestWith(HttpRequest& req, const DecodeFn& decode, HttpClient& hc);
  // doRetryWithClient, then the gzip-decoded body into out; the answer's status and headers. A 304
  // (not modified) writes nothing and is a success when the request named what it holds.
  util::Result<HttpResponse> download(HttpRequest& req, compression::Writer& out,
                                      bool not_modified_ok = false);
  // doRetryWithClient, then the whole answer body whatever its status (into *status when given);
  // failures are logged.
  util::Result<std::string> exchangeBody(HttpRequest& req, int* status = nullptr);
  // One attempt; the 2xx body as it arrives, not decoded.
  util::Result<std::unique_ptr<util::ReadCloser>> downloadStream(HttpRequest& req);

  // The text with the client key masked wherever it appears.
  std::string Redact(std::string_view text) const { return redact_(text); }

  // ---- backup session, catalog, liveness, registration ----
  util::Result<std::string> Start(const config::Config& cfg, const config::JobConfig& job) override;
  util::Status UpdateBackup(const std::string& vkey, const std::string& uid, const std::string& bid,
                            std::int64_t percentage, std::int64_t count, std::int64_t size) override;
  util::Result<std::vector<MetaAnswer>> Meta(const std::string& bid,
                                             const std::vector<MetaRequest>& batch) override;
  util::Result<MFullAnswer> MFull(const std::string& bid,
                                  std::shared_ptr<const std::string> archive) override;
  util::Result<BigFileResponse> BigFullPost(const std::string& bid, const std::string& path,
                                            const std::string& meta, const std::string& sha,
                                            const std::vector<chunker::Chunk>& chunks) override;
  util::Result<std::int64_t> BigFullSegBuffer(const chunker::Chunk& chunk, const std::string& file_sha,
                                              const std::string& fid, const std::string& bid) override;
  util::Status Deleted(const std::string& bid, const std::vector<DeleteRequest>& batch) override;
  util::Status Stat(const std::map<std::string, std::string>& stats, const std::string& bid) override;
  util::Status Stop(const std::string& bid) override;
  util::Result<SynchroAnswer> Synchro(compression::Writer& out,
                                      const std::string& known_version = {}) override;
  // GET /alive, one attempt within 30 s; AliveStopped adds action=stopped and gives up after 5 s.
  util::Status Alive();
  util::Status AliveStopped();
  util::Result<RegisterAnswer> Register(const std::string& server, const std::string& contract_key,
                                        const std::string& machine_name) override;

  // ---- restore ----
  util::Result<StartRestorationResponse> StartRestoration(const std::string& path) override;
  util::Result<std::unique_ptr<util::ReadCloser>> Restore2(const std::string& fid, const std::string& bid,
                                                           bool recursive) override;
  util::Status StopRestoration(const std::string& restoration_id) override;
  util::Result<std::unique_ptr<util::ReadCloser>> Restore(const std::string& fid, const std::string& bid,
                                                          bool recursive) override;

  // ---- server-pushed configuration ----
  // POST /vupdate: the queued configuration changes.
  util::Result<std::vector<Update>> RetrieveVUpdates();

 private:
  HttpRequest newRequest(const std::string& method, const std::string& path) const;
  // The invalid-URL error (logged) unless the URL is http(s) with a host.
  util::Status checkURL(const HttpRequest& req) const;
  void setCredentials(HttpRequest& req) const;
  util::Status alive(bool stopped);
  std::string restoreURL(const std::string& endpoint, const std::string& fid, const std::string& bid,
                         bool recursive) const;

  std::string uid_;
  std::string vkey_;
  transport::Redactor redact_;
  util::Clock* clock_;
  std::shared_ptr<HttpClient> plain_;  // Restore2: no bandwidth limit, no header time limit
};

// Builds the job's client (never fails): transport with the job's bandwidth limits, then the
// base URL from the server's "/init" answer when it names one, else the job's server URL.
std::shared_ptr<Client> NewClient(const config::JobConfig& job, const ClientOptions& opts = {});

// The configuration with every secret (client keys, hypervisor and disk passwords, users' password
// hashes and salts) replaced by kSecretMask; empty values stay empty. What "/start2" sends.
config::Config MaskSecrets(config::Config cfg);

// Held for the whole of every Meta, MFull and BigFullPost call of the process.
std::mutex& UploadLock();

}  // namespace protocol
