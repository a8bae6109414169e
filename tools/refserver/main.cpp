// vexo-refserver --data DIR [--listen 127.0.0.1:0] [--contract KEY]... [--tls-cert F --tls-key F]
//                [--admin] [--restore-codec lz4|gzip|none] [--no-sync] [--updates DIR] [--max-body BYTES]
//                [--max-list BYTES] [--max-connections N] [--header-timeout SECONDS]
// Prints "listening on http://HOST:PORT" once it accepts connections and serves until SIGINT or
// SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "server.h"

// Exits with 2 for a bad --listen or --restore-codec, 1 when the server cannot be set up or
// started, and 0 after a stop by signal.
int main(int argc, char** argv) {
  CLI::App app{"vexo-refserver: the reference backup server"};
  std::string data, listen = "127.0.0.1:0", cert, key, codec = "lz4", updates;
  std::vector<std::string> contracts;
  bool admin = false, no_sync = false;
  refserver::ServerOptions opts;
  app.add_option("--data", data, "data folder (catalogs, content store)")->required();
  app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 lets the system choose");
  app.add_option("--contract", contracts, "contract key accepted by /register (repeatable; default demo)");
  app.add_option("--tls-cert", cert, "certificate file (PEM) for HTTPS");
  app.add_option("--tls-key", key, "private key file (PEM) for HTTPS");
  app.add_flag("--admin", admin, "enable the /_admin/ test routes");
  app.add_option("--restore-codec", codec, "codec of /restore2 data blocks: lz4, gzip or none");
  app.add_flag("--no-sync", no_sync, "do not flush stored objects to disk before naming them");
  // Bound straight to the fields of opts, so an option left out keeps the default that
  // ServerOptions gives it.
  app.add_option("--max-body", opts.MaxBodyBytes,
                 "largest form or JSON body read whole, in bytes (default 4 MiB)")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-list", opts.MaxListBytes,
                 "largest chunk list of a final /bigfull, in bytes (default 32 MiB)")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-connections", opts.MaxConnections, "connections open at once (default 512)")
      ->check(CLI::PositiveNumber);
  app.add_option("--header-timeout", opts.HeaderTimeoutSec,
                 "seconds from a request's first byte to the end of its headers (default 10)")
      ->check(CLI::PositiveNumber);
  app.add_option("--updates", updates,
                 "folder of the update service (/check/<client>, see update_service.h)");
  // This macro returns from main by itself on a parse error or --help, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);

  // The last colon splits the two, so a host may contain colons: "[::1]:8080" gives "[::1]" and
  // 8080.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen: HOST:PORT expected\n");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    // No number at all, or one too large for an int, ends up as -1 and is reported by the range
    // check below.
    port = -1;
  }
  if (host.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "--listen: bad HOST:PORT %s\n", listen.c_str());
    return 2;
  }
  auto restore_codec = refserver::ParseCodec(codec);
  if (!restore_codec) {
    std::fprintf(stderr, "--restore-codec: %s\n", restore_codec.error().message().c_str());
    return 2;
  }

  // The signals are taken by sigwait below, never by a serving thread.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  // Blocked before the server exists, because new threads inherit the mask of the thread that
  // starts them. A thread started earlier could take the signal, and its default action would end
  // the process without Stop.
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Everything the server writes (catalogs, their journals, logs, exports, packs) is its own.
  ::umask(077);

  opts.DataDir = data;
  // An empty list would replace the default contract, so it is set only when given.
  if (!contracts.empty()) opts.Contracts = contracts;
  opts.Admin = admin;
  opts.TlsCert = cert;
  opts.TlsKey = key;
  opts.RestoreCodec = *restore_codec;
  opts.Sync = !no_sync;
  opts.UpdatesDir = updates;
  auto srv = refserver::RefServer::New(opts);
  if (!srv) {
    std::fprintf(stderr, "vexo-refserver: %s\n", srv.error().message().c_str());
    return 1;
  }
  auto bound = (*srv)->Start(host, port);
  if (!bound) {
    std::fprintf(stderr, "vexo-refserver: %s\n", bound.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*srv)->BaseURL().c_str());
  // Into a pipe stdout is fully buffered: without the flush a parent process waiting for this line
  // would not see it while the server runs.
  std::fflush(stdout);

  int sig = 0;
  // Blocks the main thread until one of the two signals arrives; srv must stay alive until then.
  sigwait(&stop_set, &sig);
  std::fprintf(stderr, "vexo-refserver: signal %d, stopping\n", sig);
  (*srv)->Stop();
  return 0;
}
