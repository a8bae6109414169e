/*
 * Runs a function repeatedly on its own thread; a stop cuts the wait short, and the caller blocks
 * until one last call has finished.
 */
#include "backup/interval_worker.h"

namespace backup {

// The clock is captured by reference, so it must outlive the thread.
IntervalWorker::IntervalWorker(std::function<void()> fn, std::chrono::milliseconds interval, util::Clock& clock)
    : th_([fn = std::move(fn), interval, &clock](std::stop_token st) {
        fn();
        // SleepFor returns false when the stop signal cut the wait short.
        while (clock.SleepFor(interval, st) && !st.stop_requested()) fn();
        // A stop during the first call still leads here, making two calls in total.
        fn();
      }) {}

IntervalWorker::~IntervalWorker() { Stop(); }

void IntervalWorker::Stop() {
  // Already joined by an earlier Stop, as when the destructor follows one.
  if (!th_.joinable()) return;
  th_.request_stop();
  th_.join();
}

std::unique_ptr<IntervalWorker> startIntervalWorker(std::function<void()> fn, std::chrono::milliseconds interval,
                                                    util::Clock& clock) {
  return std::make_unique<IntervalWorker>(std::move(fn), interval, clock);
}

}  // namespace backup
