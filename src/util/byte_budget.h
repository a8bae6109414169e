// Bytes held between a producer and its consumer. Acquire waits while the budget is spent; an
// item larger than the whole budget still passes when nothing else is held, so nothing waits
// forever. Close wakes every waiter and refuses what follows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace util {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}

  // False once closed.
  bool Acquire(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || used_ == 0 || used_ + n <= capacity_; });
    if (closed_) return false;
    used_ += n;
    return true;
  }
  void Release(std::size_t n) {
    {
      std::lock_guard lk(mu_);
      used_ = n > used_ ? 0 : used_ - n;
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const {
    std::lock_guard lk(mu_);
    return used_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::size_t capacity_;
  std::size_t used_ = 0;
  bool closed_ = false;
};

}  // namespace util
