// Big-file upload throughput of the reference server on loopback, through the agent's own client
// and chunk stream: N MiB of random bytes cut into three files, chunked and compressed first (timed
// apart), then sent by three senders at once as the agent does (list posts, the uploads the server
// asks for, the final post, which the server verifies against the whole-file digest). Then one file
// is restored.
//
//   vexo-refserver-bench [MiB=1024] [--sync] [--no-restore]
//   VEXO_REFSERVER_URL=http://127.0.0.1:PORT vexo-refserver-bench [MiB]   (a server started apart)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/localdb.h"
#include "chunker/chunker.h"
#include "compression/io.h"
#include "platform/atomic_file.h"
#include "protocol/client.h"
#include "server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs one backup and, unless told not to, one restore against a server, and prints time and rate
// for each stage. main registers a client, opens a backup and holds all chunks in memory before
// the first upload, so the upload figure contains no chunking. Stages follow one another, and
// their threads are joined before the next time stamp. Within a stage each file has its own
// thread; the senders share the client, the backup id and two atomics. The server either lives in
// this process, with its data in the temporary folder, or is named by the environment variable.
double Secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A xorshift generator, whose state must not be zero, or it would yield zeros for ever; the + 1
// keeps seed 0 from causing that. It fills whole 8-byte words and leaves a remainder as zero
// bytes: for 1024 MiB each file has 357 913 941 bytes, so its last 5 are zero.
std::string Random(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

std::vector<chunker::Chunk> Chunk(const std::string& data) {
  compression::StringReader rd(data);
  auto r = chunker::NewRabinMinMax(&rd, chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
  r.WithData();
  r.WithLz4();
  auto chunks = chunker::CollectChunks(r);
  return chunks ? std::move(*chunks) : std::vector<chunker::Chunk>{};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  bool sync = false, restore = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-restore") {
      restore = false;
    } else if (a == "--sync") {
      sync = true;
    } else {
      mib = std::strtoull(a.c_str(), nullptr, 10);
    }
  }
  const int senders = 3;
  const std::size_t per_file = (mib << 20) / senders;

  // The process id keeps the folders of runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("refserver-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // VEXO_REFSERVER_URL: a server process started apart (its CPU time can then be read alone).
  const char* external = std::getenv("VEXO_REFSERVER_URL");
  std::unique_ptr<refserver::RefServer> srv;
  std::string url;
  if (external && *external) {
    url = external;
  } else {
    refserver::ServerOptions so;
    so.DataDir = (dir / "data").string();
    so.Sync = sync;
    auto s = refserver::RefServer::New(so);
    // Port 0 lets the system pick a free port, so the address can be asked for only after the
    // start.
    if (!s || !(*s)->Start("127.0.0.1", 0)) {
      std::fprintf(stderr, "cannot start the server\n");
      return 1;
    }
    srv = std::move(*s);
    url = srv->BaseURL();
  }
  config::JobConfig job;
  job.Params.Server = url;
  // Registering needs a client before there are credentials. The id and key it returns go into
  // job, and a second client is built from that for the rest of the run.
  auto anon = protocol::NewClient(job);
  auto reg = anon->Register(url, "demo", "bench");
  if (!reg) {
    std::fprintf(stderr, "register: %s\n", reg.error().message().c_str());
    return 1;
  }
  job.Params.Clientid = reg->ClientId;
  job.Params.Clientkey = reg->ClientKey;
  auto client = protocol::NewClient(job);
  auto bid = client->Start(config::Config{}, job);
  if (!bid) return 1;

  auto t0 = Clock::now();
  std::vector<std::string> files;
  // Sized up front, so that each thread assigns to its own element and no lock is needed.
  std::vector<std::vector<chunker::Chunk>> chunks(senders);
  for (int f = 0; f < senders; ++f) files.push_back(Random(per_file, f + 1));
  {
    std::vector<std::thread> ts;
    // f is captured by value because the loop changes it while the threads run.
    for (int f = 0; f < senders; ++f) ts.emplace_back([&, f] { chunks[f] = Chunk(files[f]); });
    for (auto& t : ts) t.join();
  }
  auto t1 = Clock::now();

  // Written by all senders. A failure ends the sender that met it; the others run on, and the flag
  // is read after the join.
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> wire{0};
  std::vector<std::thread> ts;
  for (int f = 0; f < senders; ++f) {
    ts.emplace_back([&, f] {
      const auto& cs = chunks[f];
      const std::string path = "/bench/file" + std::to_string(f);
      const std::string meta = R"({"mode":420,"st_size":)" + std::to_string(per_file) + R"(,"st_mtime":1})";
      // Lists go out ten chunks at a time: 25 chunks make batches of 10, 10 and 5. The digest
      // argument stays empty until the final post.
      for (std::size_t i = 0; i < cs.size(); i += 10) {
        std::vector<chunker::Chunk> batch(cs.begin() + i, cs.begin() + std::min(cs.size(), i + 10));
        auto ans = client->BigFullPost(*bid, path, meta, "", batch);
        if (!ans) return void(failed = true);
        // Answers are matched to chunks by position, so the loop stops at the shorter of the two
        // lists. Chunks not answered with "send" are not uploaded and add nothing to wire.
        for (std::size_t k = 0; k < ans->Segments.size() && k < batch.size(); ++k) {
          if (ans->Segments[k].Res != "send") continue;
          auto sent = client->BigFullSegBuffer(batch[k], "", ans->Fid, *bid);
          if (!sent) return void(failed = true);
          wire += *sent;
        }
      }
      auto fin = client->BigFullPost(*bid, path, meta, cs.back().FullSha, cs);
      if (!fin) return void(failed = true);
      // A final post that got an answer can still have failed: each segment must be "ok", and the
      // first that is not gets printed and fails the run.
      for (const auto& s : fin->Segments) {
        if (s.Res == "ok") continue;
        std::fprintf(stderr, "%s: segment %s: %s\n", path.c_str(), s.Sha.c_str(), s.Res.c_str());
        failed = true;
        break;
      }
    });
  }
  for (auto& t : ts) t.join();
  auto t2 = Clock::now();
  if (failed) {
    std::fprintf(stderr, "upload failed\n");
    return 1;
  }

  // Restore of the first file, read to its end.
  std::int64_t restored = 0;
  // The clock starts before the catalog is fetched, so the restore time covers that and the lookup
  // of the file's id as well as reading the body.
  auto t3 = Clock::now();
  if (restore) {
    std::string cat;
    compression::StringWriter w(&cat);
    if (!client->Synchro(w)) return 1;
    if (!platform::WriteFileAtomic((dir / "bench-catalog.db").string(), cat, 0600,
                                   platform::Durability::NoSync))
      return 1;
  }
  if (restore) {
    auto db = catalog::newReadOnlyDBFromFilePath((dir / "bench-catalog.db").string());
    auto f = db ? (*db)->GetFileByPath("/bench/file0") : util::Result<std::optional<catalog::DbFile>>();
    // A catalog that did not open and a path that is not in it both end here.
    if (!f || !*f) {
      std::fprintf(stderr, "the catalog has no /bench/file0\n");
      return 1;
    }
    const std::string fid = (*f)->FID;
    auto body = client->Restore2(fid, "0", false);
    if (!body) {
      std::fprintf(stderr, "restore: %s\n", body.error().message().c_str());
      return 1;
    }
    std::string buf(1 << 20, '\0');
    while (true) {
      auto n = (*body)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      restored += static_cast<std::int64_t>(*n);
    }
  }
  auto t4 = Clock::now();

  // Uses the bytes really generated: 1024 MiB split in three loses one byte to the division.
  const double total = static_cast<double>(per_file) * senders;
  std::printf("data: %zu MiB in %d files (%zu chunks), fsync %s\n", mib, senders,
              chunks[0].size() + chunks[1].size() + chunks[2].size(), sync ? "on" : "off");
  std::printf("agent chunking+LZ4 (3 threads): %.2f s, %.1f MB/s\n", Secs(t0, t1),
              total / 1e6 / Secs(t0, t1));
  // MB are 10^6 bytes and MiB 2^20: 1 073 741 823 bytes in 2 s are 536.9 MB/s or 512.0 MiB/s.
  std::printf("upload through the server: %.2f s, %.1f MB/s (%.1f MiB/s), %.1f MB on the wire\n",
              Secs(t1, t2), total / 1e6 / Secs(t1, t2), total / 1048576.0 / Secs(t1, t2),
              static_cast<double>(wire) / 1e6);
  std::printf("restore of one file (LZ4 blocks): %.2f s, %.1f MB/s of archive\n", Secs(t3, t4),
              static_cast<double>(restored) / 1e6 / Secs(t3, t4));
  // Stopped before the folder is removed, because its data lies inside; srv is null when the
  // server was started apart.
  if (srv) srv->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
