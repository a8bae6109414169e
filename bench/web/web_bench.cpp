// Answer times of the two browsing trees through the real server: the restore tree of a catalog of
// 1,000,000 entries opening a folder of 10,000, and the selection tree listing a folder of
// 100,000 files. Run by hand: build/bench/web/web_bench.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "catalog.h"  // the reference server's catalog layout
#include "catalog/sqlite.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/log.h"
#include "protocol/entry_meta.h"
#include "web/server.h"

namespace fs = std::filesystem;
using catalog::sql::Database;
using catalog::sql::OpenMode;

namespace {

constexpr const char* kBid = "65a0000000000000000000b1";

std::string Fid(std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024llx", static_cast<unsigned long long>(n));
  return buf;
}

void Check(const util::Status& st) {
  if (!st) throw std::runtime_error(st.error().message());
}

// 1,000,000 entries: 99 folders of about 10,000 files each plus one folder (fid 1) of exactly
// 10,000, every entry with one version in the one backup.
void BuildCatalog(const std::string& path) {
  auto db = Database::Open(path, OpenMode::ReadWriteCreate);
  if (!db) throw std::runtime_error(db.error().message());
  // The tables and indexes of the catalogs that vexo-refserver hands to its clients.
  Check(db->Exec("pragma synchronous = OFF; pragma journal_mode = OFF;" + refserver::CatalogDDL("main") +
                 "BEGIN;"));
  Check(db->Exec(std::string("INSERT INTO b VALUES ('") + kBid + "', '2026-12-01 10:00:00', 1);"));
  auto f = db->Prepare(
      "INSERT INTO f (fid, pfid, path, label_path, type, meta, has_child) VALUES (?,?,?,?,?,?,?)");
  auto v = db->Prepare("INSERT INTO v (vid, fid, type, bid, meta, ts) VALUES (?,?,'file',?,?,0)");
  if (!f || !v) throw std::runtime_error("prepare");
  const std::int64_t kFolders = 100, kTotal = 1000000;
  std::int64_t next = kFolders + 1;
  auto add = [&](const std::string& fid, const std::string& pfid, const std::string& p, const char* type,
                 bool kids) {
    // Metadata as a backup records it for an ordinary file or folder.
    const std::string meta = protocol::EncodeEntryMeta({.Mode = kids ? 0755 : 0644,
                                                        .Uid = 1000,
                                                        .Gid = 1000,
                                                        .St_size = kids ? 4096 : 123456,
                                                        .Typ = type,
                                                        .St_ctime = 1700000000,
                                                        .St_mtime = 1700000000});
    Check(f->Bind(1, fid));
    Check(f->Bind(2, pfid));
    Check(f->Bind(3, p));
    Check(f->Bind(4, p));
    Check(f->Bind(5, type));
    Check(f->Bind(6, meta));
    Check(f->Bind(7, std::int64_t{kids}));
    if (auto r = f->Step(); !r) throw std::runtime_error(r.error().message());
    f->Reset();
    Check(v->Bind(1, "v" + fid));
    Check(v->Bind(2, fid));
    Check(v->Bind(3, kBid));
    Check(v->Bind(4, meta));
    if (auto r = v->Step(); !r) throw std::runtime_error(r.error().message());
    v->Reset();
  };
  for (std::int64_t d = 1; d <= kFolders; ++d) add(Fid(d), "-1", "/data/d" + std::to_string(d), "Dir", true);
  for (std::int64_t d = 1; d <= kFolders; ++d) {
    const std::int64_t n = d == 1 ? 10000 : (kTotal - kFolders - 10000) / (kFolders - 1);
    for (std::int64_t i = 0; i < n; ++i, ++next)
      add(Fid(next), Fid(d), "/data/d" + std::to_string(d) + "/f" + std::to_string(i), "File", false);
  }
  Check(db->Exec("COMMIT;"));
}

struct World {
  fs::path root;
  std::unique_ptr<web::Server> server;
  std::thread serving;
  int port = 0;

  World() {
    logging::SetLevel(logging::Level::Error);
    char tmpl[] = "/tmp/vexo-web-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "data");
    ::setenv("VEXO_CONFIG_FILE", (root / "vexo.conf").c_str(), 1);
    config::SetAltDataDir((root / "data").string());
    config::SetRescheduleLauncher([] {});
    // A selection like a user's: the listed folder included, one of its files excluded, and
    // paths elsewhere, so every entry's state is worked out against includes and excludes.
    const std::string many = (root / "many").string();
    std::ofstream(root / "vexo.conf")
        << "bench:\n  key: bench\n  params:\n    clientid: c\n    clientkey: k\n"
           "  files:\n    include: ['"
        << many << "', '/srv/other/path', '/home/user/docs']\n    exclude: ['" << many
        << "/file7', '/home/user/docs/tmp']\n";
    BuildCatalog((root / "data" / "bench.db").string());
    fs::create_directories(root / "many");
    for (int i = 0; i < 100000; ++i) std::ofstream(root / "many" / ("file" + std::to_string(i)));
    web::Context ctx;
    ctx.resource_dir = root.string() + "/";
    server = std::make_unique<web::Server>(ctx);
    port = *server->Bind("127.0.0.1:0");
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~World() {
    server->Stop();
    serving.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double ProcessCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

World& TheWorld() {
  static World w;
  return w;
}

void Get(benchmark::State& state, const std::string& path, std::size_t min_items) {
  World& w = TheWorld();
  httplib::Client c("127.0.0.1", w.port);
  c.set_read_timeout(120, 0);
  std::int64_t entries = 0;
  // CPU time of the whole process (server and client) per request: wall times mean little on a
  // machine that other work keeps busy.
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    auto r = c.Get(path.c_str());
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    std::size_t items = static_cast<std::size_t>(std::count(r->body.begin(), r->body.end(), '{'));
    if (items < min_items) {
      state.SkipWithError("short answer");
      return;
    }
    entries += static_cast<std::int64_t>(items);
    benchmark::DoNotOptimize(r->body.size());
  }
  state.SetItemsProcessed(entries);
  if (state.iterations() > 0)
    state.counters["cpu_ms"] = (ProcessCpuSeconds() - cpu0) * 1000 / static_cast<double>(state.iterations());
}

void BM_RestoreTreeFolderOf10k(benchmark::State& state) {
  Get(state, std::string("/jobs/bench/resto_treenode/?path=bid_") + kBid + "/fid_" + Fid(1), 10000);
}
BENCHMARK(BM_RestoreTreeFolderOf10k)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RestoreTreeAllFolderOf10k(benchmark::State& state) {
  Get(state, "/jobs/bench/resto_treenode_all/?path=fid_" + Fid(1), 10000);
}
BENCHMARK(BM_RestoreTreeAllFolderOf10k)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SelectionTreeFolderOf100k(benchmark::State& state) {
  Get(state, "/treenode/bench/?path=" + (TheWorld().root / "many").string(), 100000);
}
BENCHMARK(BM_SelectionTreeFolderOf100k)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
