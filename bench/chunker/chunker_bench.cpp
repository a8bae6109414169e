// Chunking throughput beside one OpenSSL SHA-1 pass over the same bytes, measured in the same run.
//
//   ScanKernel/<impl>     the cut search alone over 64 MiB, every byte fingerprinted
//   CuttingEngine         the chunker without hashes or payload copies, every byte fingerprinted
//   Next                  the chunker with both SHA-1 digests and the file parameters (one core)
//   ChunkChannel/...      the whole chunk stream with payloads and LZ4, both cores, peak memory
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "bench_util.h"
#include "chunker/chunker.h"
#include "chunker/rabin/chunker.h"
#include "chunker/rabin/scanner.h"
#include "chunker/sha1.h"
#include "compression/lz4.h"

namespace {

using chunker::rabin::Scanner;

constexpr std::size_t kSize = 64 << 20;

const std::string& RandomData() {
  static const std::string d = benchutil::Random(kSize, 1);
  return d;
}
const std::string& TextData() {
  static const std::string d = benchutil::TextLike(kSize, 2);
  return d;
}

void BM_ScanKernel(benchmark::State& state) {
  const auto impl = static_cast<Scanner::Impl>(state.range(0));
  if (!Scanner::Supported(impl)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const std::string& data = RandomData();
  const double sha1 = benchutil::Sha1MBps(data);
  const auto* tables = chunker::rabin::TablesFor(chunker::kPolynomial);
  Scanner scanner(*tables, (1 << 23) - 1, impl);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data()) + 16;
  const std::size_t n = data.size() - 16;
  std::size_t cuts = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < n;) {
      at += scanner.FindCut(p + at, n - at) + 1;
      ++cuts;
    }
  }
  benchmark::DoNotOptimize(cuts);
  benchutil::Report(state, static_cast<double>(n), sha1);
}
BENCHMARK(BM_ScanKernel)
    ->ArgName("impl")
    ->Arg(static_cast<int>(Scanner::Impl::kPortable))
    ->Arg(static_cast<int>(Scanner::Impl::kAvx2Gfni))
    ->Arg(static_cast<int>(Scanner::Impl::kAvx512Gfni))
    ->Arg(static_cast<int>(Scanner::Impl::kAvx512Bw))
    ->Unit(benchmark::kMillisecond);

// The chunker with a 16-byte minimum, so that no byte is skipped, no hashes and no payload copies.
void BM_CuttingEngine(benchmark::State& state) {
  const std::string& data = RandomData();
  const double sha1 = benchutil::Sha1MBps(data);
  std::size_t chunks = 0;
  for (auto _ : state) {
    benchutil::ViewReader rd(data);
    auto c = chunker::rabin::Chunker::New(&rd, chunker::kPolynomial, nullptr, nullptr, chunker::kFileAvgSize,
                                          16, chunker::kFileMaxSize);
    c.set_keep_data(false);
    while (true) {
      auto r = c.Next();
      if (!r || !*r) break;
      ++chunks;
    }
  }
  benchmark::DoNotOptimize(chunks);
  benchutil::Report(state, static_cast<double>(data.size()), sha1);
}
BENCHMARK(BM_CuttingEngine)->Unit(benchmark::kMillisecond);

void BM_Next(benchmark::State& state) {
  const std::string& data = RandomData();
  const double sha1 = benchutil::Sha1MBps(data);
  std::size_t bytes = 0;
  for (auto _ : state) {
    benchutil::ViewReader rd(data);
    auto c =
        chunker::rabin::Chunker::New(&rd, chunker::kPolynomial, chunker::NewSha1(), chunker::NewSha1(),
                                     chunker::kFileAvgSize, chunker::kFileMinSize, chunker::kFileMaxSize);
    while (true) {
      auto r = c.Next();
      if (!r || !*r) break;
      bytes += (*r)->Data.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  benchutil::Report(state, static_cast<double>(data.size()), sha1);
}
BENCHMARK(BM_Next)->Unit(benchmark::kMillisecond);

// The chunk stream as the big-file sender runs it: file parameters, payloads, LZ4 with the default
// concurrency, a consumer task draining a channel of 200.
void BM_ChunkChannel(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));  // SetLz4Level argument: 0 fast, 1 the default (512)
  const std::string& data = state.range(1) == 0 ? RandomData() : TextData();
  const double sha1 = benchutil::Sha1MBps(data);
  double peak = 0, cpu = 0, wall = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    benchutil::PeakMemory mem;
    const double cpu0 = benchutil::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    benchutil::ViewReader rd(data);
    auto r =
        chunker::NewRabinMinMax(&rd, chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
    r.WithData();
    r.WithLz4();
    r.SetLz4Level(level);
    util::Chan<chunker::Chunk> ch(200);
    util::Status st;
    std::jthread producer([&] { st = r.ChunkChannel(ch); });
    out_bytes = 0;
    while (auto c = ch.recv()) out_bytes += c->Bytes.size();
    producer.join();
    if (!st) state.SkipWithError(st.error().message().c_str());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += benchutil::CpuSeconds() - cpu0;
    peak = std::max(peak, mem.peak_mib());
  }
  benchutil::Report(state, static_cast<double>(data.size()), sha1);
  state.counters["peak_MiB"] = peak;
  state.counters["cores_busy"] = cpu / wall;
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(data.size());
  state.SetLabel(std::string(level == 0 ? "lz4 fast" : "lz4 level 512") +
                 (state.range(1) == 0 ? ", random" : ", text"));
}
BENCHMARK(BM_ChunkChannel)
    ->ArgNames({"level", "text"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
