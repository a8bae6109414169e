/*
 * Limits bandwidth with token buckets that may go into debt. A transfer is split into pieces no
 * larger than the burst; each piece is booked under the lock and its debt is slept off outside it,
 * so other threads can book meanwhile.
 */
#include "transport/throttle.h"

#include <algorithm>
#include <thread>

namespace transport {

// A burst of at least 1 keeps every piece in WaitN positive, so its loop ends.
TokenBucket::TokenBucket(std::int64_t rate, std::int64_t burst)
    : rate_(rate),
      burst_(std::max<std::int64_t>(burst, 1)),
      tokens_(static_cast<double>(burst_)),
      last_(std::chrono::steady_clock::now()) {}

std::chrono::nanoseconds TokenBucket::reserve(std::int64_t n) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min<double>(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // At 100000 bytes per second, a debt of 16384 waits 0.16384 s. The rate must be above zero,
  // which newBandwidthLimiter checks before building a bucket.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / static_cast<double>(rate_) * 1e9));
}

void TokenBucket::WaitN(std::int64_t n) {
  while (n > 0) {
    std::int64_t piece = std::min(n, burst_);
    n -= piece;
    auto wait = reserve(piece);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

std::int64_t BucketBurst(std::int64_t v) {
  // 100000 gives 16384, 50000000 gives 1048576, and 5000 stays 5000, so a burst never exceeds one
  // second of traffic.
  return std::min(v, std::clamp<std::int64_t>(v / 10, 16384, 1048576));
}

std::shared_ptr<bandwidthLimiter> newBandwidthLimiter(std::int64_t recv_bytes_per_sec,
                                                      std::int64_t send_bytes_per_sec) {
  if (recv_bytes_per_sec <= 0 && send_bytes_per_sec <= 0) return nullptr;
  auto l = std::make_shared<bandwidthLimiter>();
  if (recv_bytes_per_sec > 0)
    l->read = std::make_shared<TokenBucket>(recv_bytes_per_sec, BucketBurst(recv_bytes_per_sec));
  if (send_bytes_per_sec > 0)
    l->write = std::make_shared<TokenBucket>(send_bytes_per_sec, BucketBurst(send_bytes_per_sec));
  return l;
}

}  // namespace transport
