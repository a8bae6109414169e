// What a backup run asks of its working copy for every scanned entry: the lookup by path and the
// mark as seen, with marks committed in batches of 2000. The catalog holds 1 000 000 entries
// (1 000 folders of 1 000 files, with 24-hex-digit ids and realistic metadata), built once in the
// temporary folder and copied afresh for every run, visited in path order as a scan visits them.
// Reported as entries per second, with the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/localdb.h"
#include "catalog/sqlite.h"
#include "config/paths.h"
#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
using catalog::sql::Database;
using catalog::sql::OpenMode;

// Times path lookups, with and without marking, over a million-row SQLite file. DataDir builds the
// file when its marker is missing and returns its folder; ScanOrder produces the same paths in
// memory. Both benchmarks call the two before their timed loops and point the configuration at the
// folder, then open job "bench". The two generators repeat the same loop arithmetic and folder
// format, so a change to the number or naming of entries has to be made in both. Failed setup
// steps end the process through Must.
constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 1000;
constexpr int kBatch = 2000;

// Eight fixed characters and 16 zero-padded hex digits make 24, plus one byte for the terminator:
// n = 255 gives 65f0a1b200000000000000ff.
std::string Fid(int n) {
  char buf[25];
  std::snprintf(buf, sizeof buf, "65f0a1b2%016x", n);
  return buf;
}

// Zero padding makes text order equal numeric order: (3, 42) becomes
// /srv/data/dir0003/file000042.dat and sorts before file 43.
std::string FilePath(int d, int f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/srv/data/dir%04d/file%06d.dat", d, f);
  return buf;
}

void Must(const util::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// The catalog file of job "bench" in the benchmark's data folder, built on first use.
const fs::path& DataDir() {
  static fs::path dir = [] {
    fs::path base = fs::temp_directory_path() / "vexo-catalog-bench";
    fs::path done = base / ".complete";
    // The marker alone decides whether the stored catalog is reused. A build that stopped half way
    // has none, so it is wiped and redone. After a change to the schema or the rows, delete the
    // folder by hand, or the old catalog stays in use.
    if (!fs::exists(done)) {
      fs::remove_all(base);
      fs::create_directories(base);
      auto db = Database::Open((base / "bench.db").string(), OpenMode::ReadWriteCreate);
      Must(db ? util::Status{} : util::Status(util::Fail(db.error())), "create");
      Must(db->Exec(
               "pragma journal_mode = OFF; pragma synchronous = OFF;"
               "CREATE TABLE f (fid TEXT PRIMARY KEY, pfid TEXT, path TEXT, label_path TEXT, type TEXT, "
               "virtual INTEGER DEFAULT 0, abstract INTEGER DEFAULT 0, meta TEXT, mtime INTEGER, "
               "has_child INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0, checked INTEGER DEFAULT 0);"
               "CREATE TABLE v (vid TEXT PRIMARY KEY, fid TEXT, type TEXT, bid TEXT, meta TEXT, ts INTEGER);"
               "CREATE TABLE b (bid TEXT PRIMARY KEY, date TEXT, status INTEGER);"
               "CREATE TABLE stat (id INTEGER PRIMARY KEY, date TEXT, end_time TEXT, elapsed_time INTEGER, "
               "source_files INTEGER, source_file_size INTEGER, send_tar_file_size INTEGER);"
               "CREATE TABLE info (key TEXT, value TEXT);"),
           "schema");
      // One transaction spans the million inserts; under autocommit SQLite would make each insert
      // a transaction of its own.
      auto tx = catalog::sql::Transaction::Begin(*db);
      Must(tx ? util::Status{} : util::Status(util::Fail(tx.error())), "begin");
      auto ins = db->Prepare(
          "INSERT INTO f (fid, pfid, path, label_path, type, meta, mtime, has_child) VALUES (?, ?, ?, ?, ?, "
          "?, ?, ?)");
      Must(ins ? util::Status{} : util::Status(util::Fail(ins.error())), "prepare");
      // Binds the eight placeholders in the column order of the INSERT, counting from 1. The path
      // also serves as label_path, and unlisted columns such as checked keep their default of 0.
      auto add = [&](const std::string& fid, const std::string& pfid, const std::string& path,
                     const char* type, std::int64_t size, bool dir) {
        std::string meta =
            "{\"mode\":420,\"uid\":1000,\"gid\":1000,\"st_size\":" + std::to_string(size) + ",\"typ\":\"" +
            type + "\",\"acl\":\"\",\"st_ctime\":1700000000,\"st_mtime\":1700000000,\"link_dest\":\"\"}";
        Must(ins->Bind(1, fid), "bind");
        Must(ins->Bind(2, pfid), "bind");
        Must(ins->Bind(3, path), "bind");
        Must(ins->Bind(4, path), "bind");
        Must(ins->Bind(5, std::string_view(type)), "bind");
        Must(ins->Bind(6, meta), "bind");
        Must(ins->Bind(7, std::int64_t{1700000000}), "bind");
        Must(ins->Bind(8, std::int64_t{dir ? 1 : 0}), "bind");
        auto r = ins->Step();
        Must(r ? util::Status{} : util::Status(util::Fail(r.error())), "insert");
        // SQLite takes no new bindings on a statement that was stepped and not reset, so the next
        // call of add depends on this.
        ins->Reset();
      };
      int n = 0;
      for (int d = 0; d < kDirs; ++d) {
        std::string dir_fid = Fid(n++);
        char dir_path[40];
        std::snprintf(dir_path, sizeof dir_path, "/srv/data/dir%04d", d);
        // There is no row for /srv/data, so folders get "-1" as parent, while files point to their
        // folder's fid.
        add(dir_fid, "-1", dir_path, "Dir", 4096, true);
        // The remaining entries of the million are this folder's files.
        int files = d == kDirs - 1 ? kDirs * kFilesPerDir - n : kFilesPerDir - 1;
        // In the last folder n is 999 001 after the folder's own row, which leaves 1 000 000 - 999
        // 001 = 999 files, as in the other folders.
        for (int f = 0; f < files; ++f) add(Fid(n++), dir_fid, FilePath(d, f), "File", 1000 + f, false);
      }
      // Replacing the statement drops the prepared insert first, because SQLite does not fully
      // close a connection that still has open statements.
      ins = catalog::sql::Statement();
      Must(tx->Commit(), "commit");
      // Built after the load, so that the inserts do not have to keep these two indexes up to date
      // row by row.
      Must(db->Exec("CREATE INDEX f_path ON f(path); CREATE INDEX f_pfid ON f(pfid);"), "index");
      Must(db->Close(), "close");
      // Written last, after the close, so that the marker stands for a finished build.
      std::fclose(std::fopen(done.c_str(), "w"));
    }
    return base;
  }();
  return dir;
}

// Every path of the catalog in scan order.
const std::vector<std::string>& ScanOrder() {
  static std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    out.reserve(kDirs * kFilesPerDir);
    int n = 0;
    for (int d = 0; d < kDirs; ++d) {
      char dir_path[40];
      std::snprintf(dir_path, sizeof dir_path, "/srv/data/dir%04d", d);
      out.push_back(dir_path);
      ++n;
      // n has to advance exactly as in DataDir; a path without a row would stop BM_LookupAndMark
      // with "missing".
      int files = d == kDirs - 1 ? kDirs * kFilesPerDir - n : kFilesPerDir - 1;
      for (int f = 0; f < files; ++f, ++n) out.push_back(FilePath(d, f));
    }
    return out;
  }();
  return paths;
}

void BM_LookupAndMark(benchmark::State& state) {
  logging::SetLevel(logging::Level::Warning);
  config::SetAltDataDir(DataDir().string());
  const auto& paths = ScanOrder();
  std::int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Must(catalog::RemoveStaleWorkingCopies("bench"), "stale");
    auto db = catalog::NewWorkingCopyDB("bench", "65f0a1b2c3d4e5f601234567");
    Must(db ? util::Status{} : util::Status(util::Fail(db.error())), "working copy");
    state.ResumeTiming();

    Must((*db)->BeginCheckBatch(), "begin");
    std::size_t i = 0;
    for (const std::string& p : paths) {
      auto f = (*db)->GetFileByPath(p);
      if (!f || !*f) Must(util::Fail("missing " + p), "lookup");
      Must((*db)->CheckSelf((**f).FID), "check");
      // With 1 000 000 paths this commits 500 times, the last time at the final path, and the
      // batch opened then stays empty. The commit after the loop closes it, and would also store a
      // remainder if the count were no multiple of 2000.
      if (++i % kBatch == 0) {
        Must((*db)->CommitCheckBatch(), "commit");
        Must((*db)->BeginCheckBatch(), "begin");
      }
    }
    Must((*db)->CommitCheckBatch(), "commit");
    entries += static_cast<std::int64_t>(paths.size());

    state.PauseTiming();
    auto sum = (*db)->SumCatalog();
    if (!sum || sum->Count != paths.size()) Must(util::Fail("wrong catalog size"), "sum");
    (*db)->Close();
    // The timer has to be running again when the iteration ends, since the library stops it itself
    // after the last one.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(entries);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process so far, so it includes the
  // path list and, on a first run, the building of the catalog.
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_LookupAndMark)->Unit(benchmark::kMillisecond)->Iterations(3);

// The lookups alone on the read-only catalog, as a restore makes them: outside a transaction, each
// lookup takes and releases the file's shared lock.
void BM_LookupReadOnly(benchmark::State& state) {
  logging::SetLevel(logging::Level::Warning);
  config::SetAltDataDir(DataDir().string());
  const auto& paths = ScanOrder();
  auto db = catalog::NewRODB("bench");
  Must(db ? util::Status{} : util::Status(util::Fail(db.error())), "open");
  std::int64_t entries = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      auto f = (*db)->GetFileByPath(p);
      benchmark::DoNotOptimize(f);
    }
    entries += static_cast<std::int64_t>(paths.size());
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_LookupReadOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
