// A task that repeats a function until stopped, with one last call on the way out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/clock.h"

namespace backup {

class IntervalWorker {
 public:
  // Calls fn at once, then every interval counted from the end of the previous call.
  IntervalWorker(std::function<void()> fn, std::chrono::milliseconds interval,
                 util::Clock& clock = util::Clock::Real());
  ~IntervalWorker();
  IntervalWorker(const IntervalWorker&) = delete;
  IntervalWorker& operator=(const IntervalWorker&) = delete;

  // Signals the task and waits for its last call. Idempotent.
  void Stop();

 private:
  std::jthread th_;
};

std::unique_ptr<IntervalWorker> startIntervalWorker(std::function<void()> fn, std::chrono::milliseconds interval,
                                                    util::Clock& clock = util::Clock::Real());

}  // namespace backup
