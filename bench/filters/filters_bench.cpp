// Selection filter speed: glob matches and expression evaluations per second, as the walker uses
// them (one call per entry). Run by hand: filters_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/file_expr.h"
#include "engine/glob.h"

namespace {

// Measures how fast the glob matcher and the expression evaluator handle a small fixed set of
// paths. The set joins 5 folders with 6 names into 30 strings, is built once and is shared by the
// benchmarks and their threads. Each benchmark walks it in a circle, one entry per iteration, and
// adds up the hits so that the results of the calls are used.
const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    const char* dirs[] = {"/home/alice/projects/vexo/src/engine", "/var/log",
                          "/srv/data/node_modules/lodash/fp", "/home/bob/Documents/2023/invoices", "/etc"};
    const char* names[] = {"glob.cpp", "syslog.1", "index.js", "facture-0042.pdf", "hosts", "notes.log"};
    for (const char* d : dirs) {
      for (const char* n : names) v.push_back(std::string(d) + "/" + n);
    }
    return v;
  }();
  return paths;
}

void BM_GlobMatch(benchmark::State& state, const char* pattern) {
  // Compiled before the loop, so that only Match is timed; a pattern that does not compile skips
  // the benchmark with its message.
  auto glob = engine::CompilePathPattern(pattern);
  if (!glob) {
    state.SkipWithError(glob.error().message().c_str());
    return;
  }
  const auto& paths = Paths();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += glob->Match(paths[i]);
    if (++i == paths.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["matches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_GlobMatch, suffix, "*.log");
BENCHMARK_CAPTURE(BM_GlobMatch, dir_tree, "**/node_modules/**");
BENCHMARK_CAPTURE(BM_GlobMatch, braces, "*.{jpg,png,gif,pdf}");
BENCHMARK_CAPTURE(BM_GlobMatch, classes, "invoices/facture-[0-9][0-9][0-9][0-9].*");

void BM_DoesPathMatchPattern(benchmark::State& state) {
  const auto& paths = Paths();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The pattern goes in as text on each call, where BM_GlobMatch reuses a compiled one. An error
    // counts as no match.
    hits += engine::doesPathMatchPattern("**/node_modules/**", paths[i]).value_or(false);
    if (++i == paths.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["matches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DoesPathMatchPattern)->Threads(1)->Threads(2);

void BM_Evaluate(benchmark::State& state, const char* expr) {
  const auto& paths = Paths();
  std::vector<engine::FileExprEnv> envs;
  for (size_t k = 0; k < paths.size(); ++k) {
    engine::FileExprEnv env;
    env.Path = paths[k];
    env.Name = std::string_view(paths[k]).substr(paths[k].rfind('/') + 1);
    env.Type = "File";
    // Sizes run 0, 4099, 8198 and so on, so "Size > 1000" fails for the first path and holds for
    // the other 29.
    env.Size = int64_t(k) * 4099;
    env.ModTime = 1700000000 + int64_t(k);
    envs.push_back(env);
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = engine::evaluateFileExpression(expr, envs[i]);
    hits += r && *r;
    if (++i == envs.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["evals/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Evaluate, size, "Size > 1000");
// Type is "File" throughout, so the name test decides: the five notes.log paths match and the
// other 25 do not.
BENCHMARK_CAPTURE(
    BM_Evaluate, mixed,
    R"(Size > 1000 and (Name endsWith ".log" or Type in ["Link", "Device"]) and not (Path contains "/tmp/"))");
BENCHMARK_CAPTURE(BM_Evaluate, regex, R"(Name matches "^facture-[0-9]+\\.pdf$")");
BENCHMARK_CAPTURE(BM_Evaluate, concat, R"(Path + "/" == "/etc/hosts/")");

}  // namespace

BENCHMARK_MAIN();
