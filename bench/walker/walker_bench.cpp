// Walker throughput on a warm cache: a 200 000-entry tree (400 folders of 500 files) is built once
// in the temporary folder, then walked with no filter and with one exclude pattern and an
// expression. Reported as entries per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/os_file_iterator.h"

namespace {

namespace fs = std::filesystem;

const std::string& Tree() {
  static std::string root = [] {
    fs::path base = fs::temp_directory_path() / "vexo-walker-bench";
    fs::path done = base / ".complete";
    if (!fs::exists(done)) {
      fs::remove_all(base);
      for (int d = 0; d < 400; ++d) {
        fs::path dir = base / ("d" + std::to_string(d / 20)) / ("sub" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 500; ++f) {
          std::string name = "file" + std::to_string(f) + (f % 10 == 0 ? ".tmp" : ".txt");
          int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0644);
          if (f % 3 == 0) (void)!::write(fd, "some bytes of content", 21);
          ::close(fd);
        }
      }
      ::close(::open(done.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    return base.string();
  }();
  return root;
}

// Entries in the tree (1 root, 20 + 400 folders, 200 000 files and a marker), whatever is kept.
constexpr int64_t kTreeEntries = 200422;

void Walk(benchmark::State& state, const config::JobConfig& job) {
  const std::string& root = Tree();
  int64_t entries = 0;
  for (auto _ : state) {
    engine::OsFileIterator it(nullptr, job);
    int64_t n = 0;
    auto st = it.Scan(root, [&](engine::VFile f) {
      benchmark::DoNotOptimize(f.FullPath.data());
      ++n;
    });
    if (!st) state.SkipWithError(st.error().message().c_str());
    entries += kTreeEntries;
    state.counters["kept"] = static_cast<double>(n);
  }
  state.SetItemsProcessed(entries);
}

void BM_WalkNoFilter(benchmark::State& state) { Walk(state, config::JobConfig{}); }

void BM_WalkPatternAndExpression(benchmark::State& state) {
  config::JobConfig job;
  job.Files.Excludepattern = {"*.tmp"};
  job.Files.Expression = "Size > 10 || Name endsWith \"0.txt\"";
  Walk(state, job);
}

BENCHMARK(BM_WalkNoFilter)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_WalkPatternAndExpression)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
