// Time source behind an interface so that retry schedules and tickers run instantly in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

namespace util {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Sleeps for d; returns false when stop was requested before the time was up.
  virtual bool SleepFor(duration d, std::stop_token st = {}) = 0;

  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  bool SleepFor(duration d, std::stop_token st = {}) override;
};

// A clock that only moves when told to. SleepFor records the request and advances time by it,
// so code that waits a schedule runs at once and the test reads the schedule back.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start) {}
  time_point Now() override;
  bool SleepFor(duration d, std::stop_token st = {}) override;
  void Advance(duration d);
  std::vector<duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::vector<duration> sleeps_;
};

}  // namespace util
