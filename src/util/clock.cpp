/*
 * Implements a real clock whose sleep can be cut short by a stop token, and a manual one whose
 * time and recorded sleeps share a mutex.
 */
#include "util/clock.h"

namespace util {

Clock& Clock::Real() {
  static RealClock c;
  return c;
}

bool RealClock::SleepFor(duration d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so spurious wakeups resume waiting and only the timeout or a stop
  // ends it.
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

Clock::time_point ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepFor(duration d, std::stop_token st) {
  if (st.stop_requested()) return false;
  std::lock_guard lk(mu_);
  sleeps_.push_back(d);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return true;
}

void ManualClock::Advance(duration d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<Clock::duration> ManualClock::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

}  // namespace util
