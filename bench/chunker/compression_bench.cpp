// Converter throughput (uncompressed MB/s) beside one OpenSSL SHA-1 pass over the same bytes.
//
//   Convert/<from>/<to>/<data>   9 -> 0 gzip level 1 (parallel), 0 -> 9 gzip decoding,
//                                9 -> 1 LZ4 frame, 1 -> 9 LZ4 decoding; random or text-like input
#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.h"
#include "compression/compression.h"

namespace {

constexpr std::size_t kSize = 64 << 20;

const std::string& Input(bool text) {
  static const std::string random = benchutil::Random(kSize, 3);
  static const std::string words = benchutil::TextLike(kSize, 4);
  return text ? words : random;
}

void BM_Convert(benchmark::State& state) {
  const auto from = static_cast<std::int8_t>(state.range(0));
  const auto to = static_cast<std::int8_t>(state.range(1));
  const std::string& plain = Input(state.range(2) != 0);
  const double sha1 = benchutil::Sha1MBps(plain);
  compression::Converter conv;
  std::string encoded = plain;
  if (from != compression::kNone) {
    if (auto st = conv.Convert(compression::kNone, from, encoded); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  // One untimed conversion first: the converter's buffers then hold their working size, as they do
  // when a restore decodes block after block.
  std::string buf = encoded;
  if (auto st = conv.Convert(from, to, buf); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  std::size_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buf = encoded;
    state.ResumeTiming();
    if (auto st = conv.Convert(from, to, buf); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    out = buf.size();
  }
  benchutil::Report(state, static_cast<double>(plain.size()), sha1);
  state.counters["ratio"] = static_cast<double>(from == compression::kNone ? out : encoded.size()) /
                            static_cast<double>(plain.size());
  static const char* kNames[] = {"gzip", "lz4", "", "", "", "", "", "", "", "raw"};
  state.SetLabel(std::string(kNames[from]) + " -> " + kNames[to] + (state.range(2) ? ", text" : ", random"));
}
BENCHMARK(BM_Convert)
    ->ArgNames({"from", "to", "text"})
    ->Args({9, 0, 1})
    ->Args({0, 9, 1})
    ->Args({9, 1, 1})
    ->Args({1, 9, 1})
    ->Args({9, 0, 0})
    ->Args({0, 9, 0})
    ->Args({9, 1, 0})
    ->Args({1, 9, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
