// Runs independent tasks on a few threads that live for one call. The codecs use it to compress
// the blocks of one stream at once; the calling thread takes tasks too, so one worker means no
// extra thread at all.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace compression {

// Number of hardware threads, at least 1.
inline int HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Calls fn(task, worker) once for every task in [0, tasks), on min(workers, tasks) threads; worker
// is in [0, that count) and no two threads share one at the same time. Returns when all are done.
// fn must not throw.
template <typename Fn>
void ParallelFor(std::size_t tasks, int workers, Fn&& fn) {
  std::size_t n = std::min<std::size_t>(tasks, static_cast<std::size_t>(std::max(workers, 1)));
  if (n <= 1) {
    for (std::size_t i = 0; i < tasks; ++i) fn(i, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto run = [&](int worker) {
    for (std::size_t i = next.fetch_add(1); i < tasks; i = next.fetch_add(1)) fn(i, worker);
  };
  std::vector<std::jthread> threads;
  threads.reserve(n - 1);
  for (std::size_t w = 1; w < n; ++w) {
    try {
      threads.emplace_back(run, static_cast<int>(w));
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started (and this one) take every task
    }
  }
  run(0);
}  // the jthreads join here

}  // namespace compression
