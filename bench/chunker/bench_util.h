// Shared pieces of the chunking and compression benchmarks: input data, the SHA-1 yardstick,
// peak memory and CPU use of a run.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "util/io.h"

namespace benchutil {

inline std::string Random(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(s.data() + i, &z, 8);
  }
  return s;
}

// Words of a small vocabulary with line breaks: about as compressible as logs and documents.
inline std::string TextLike(std::size_t n, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "backup", "chunk", "server", "volume", "the", "of",   "and",   "snapshot", "restore", "index",
      "file",   "data",  "error",  "job",    "at",  "a",    "to",    "from",     "value",   "digest",
      "2024",   "INFO",  "WARN",   "/var",   "lib", "size", "bytes", "ok",       "user",    "path"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    s += kWords[z % std::size(kWords)];
    s += (z >> 40) % 11 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// Throughput of one OpenSSL SHA-1 pass over data, in MB/s (best of a few passes).
inline double Sha1MBps(std::string_view data) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    auto t0 = std::chrono::steady_clock::now();
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(data.size()) / s / 1e6);
    benchmark::DoNotOptimize(md);
  }
  return best;
}

// Sets the MB/s counter of the run, the SHA-1 yardstick beside it and their ratio.
inline void Report(benchmark::State& state, double bytes_per_iter, double sha1_mbps) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_iter * state.iterations()));
  state.counters["MB/s"] =
      benchmark::Counter(bytes_per_iter * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["sha1_MB/s"] = sha1_mbps;
}

inline std::size_t RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Samples the resident set every millisecond while alive; peak() is the highest sample above the
// resident set at construction (freed memory handed back to the system first).
class PeakMemory {
 public:
  PeakMemory() {
    malloc_trim(0);
    base_ = RssBytes();
    th_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        std::size_t now = RssBytes();
        std::size_t p = peak_.load();
        while (now > p && !peak_.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  double peak_mib() {
    th_.request_stop();
    th_.join();
    return peak_.load() > base_ ? static_cast<double>(peak_.load() - base_) / (1 << 20) : 0.0;
  }

 private:
  std::size_t base_ = 0;
  std::atomic<std::size_t> peak_{0};
  std::jthread th_;
};

// Reads a view in whatever sizes are asked for.
class ViewReader final : public util::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace benchutil
