// vexo-refserver: the reference backup server. A small, honest, single-machine implementation of
// the server side of the agent's exchanges, used as a real peer by tests, the demo and benchmarks.
//
// Storage under the data folder:
//   server.db                    registered clients (key digests only) and queued /vupdate changes
//   clients/<uid>/catalog.db     the client's catalog (tables f, v, b, stat, info) + srv_chunks
//   clients/<uid>/log.jsonl      the events the client posted to /log
//   store/packs/, store/index    content shared by all clients: small files and big-file chunks,
//                                kept as the LZ4 frames they arrived in, found by the SHA-1 of
//                                their uncompressed bytes; verified before they are reachable
//                                (pack_store.h)
//   tmp/                         catalog exports on their way to /dbm
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compression/compression.h"
#include "util/error.h"

namespace refserver {

class ContentStore;
class Registry;

struct ServerOptions {
  std::string DataDir;
  std::vector<std::string> Contracts = {"demo"};  // keys accepted by /register
  bool Admin = false;                             // the /_admin/ routes (tests only)
  std::string TlsCert, TlsKey;                    // both set: HTTPS
  std::int8_t RestoreCodec = compression::kLz4;   // codec of /restore2 data blocks
  bool Sync = true;                               // flush objects to disk before naming them
  // Bodies read whole (forms, JSON): a larger Content-Length is answered 413 before any of it is
  // read. The agent's largest are a configuration (/start2, hundreds of KiB for a job with many
  // selections) and a metadata batch.
  std::size_t MaxBodyBytes = 4 << 20;
  // The chunk list of a big file's final /bigfull: ~90 bytes a chunk, 32 MiB is ~350 000 chunks
  // (3 TiB at the chunker's average size).
  std::size_t MaxListBytes = 32 << 20;
  int MaxConnections = 512;   // open at once; more are answered 503
  int HeaderTimeoutSec = 10;  // from a request's first byte to the end of its headers
  std::string UpdatesDir;  // the update service's folder; empty: no service
};

class RefServer {
 public:
  static util::Result<std::unique_ptr<RefServer>> New(ServerOptions opts);
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  // Binds host:port (port 0: chosen by the system) and serves on a thread of its own. Returns
  // the port.
  util::Result<int> Start(const std::string& host, int port);
  // Stops serving and waits for the serving thread. Safe to call twice.
  void Stop();
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string BaseURL() const;

  ContentStore& store();
  Registry& registry();

  struct Impl;

 private:
  explicit RefServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "lz4", "gzip" or "none".
util::Result<std::int8_t> ParseCodec(const std::string& name);

}  // namespace refserver
