// Bandwidth limits of a client: one token bucket per direction, shared by every transfer of the
// client, so the limits hold for the client as a whole whatever the number of parallel requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace transport {

// Refilled at Rate() tokens (bytes) per second up to Burst(); starts full. Waits are reservations:
// a caller takes its tokens at once (possibly into debt) and sleeps until the debt is paid, so
// concurrent callers are served in order and the long-run rate never exceeds Rate().
class TokenBucket {
 public:
  TokenBucket(std::int64_t rate, std::int64_t burst);
  std::int64_t Rate() const { return rate_; }
  std::int64_t Burst() const { return burst_; }
  // Takes n tokens, sleeping as long as needed; n larger than the burst is taken in pieces.
  void WaitN(std::int64_t n);

 private:
  std::chrono::nanoseconds reserve(std::int64_t n);

  const std::int64_t rate_;
  const std::int64_t burst_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// Capacity of the bucket for a limit of v bytes per second: min(v, clamp(v / 10, 16384, 1048576)).
std::int64_t BucketBurst(std::int64_t v);

struct bandwidthLimiter {
  std::shared_ptr<TokenBucket> read;   // receive direction; null when unlimited
  std::shared_ptr<TokenBucket> write;  // send direction; null when unlimited
};

// Null when both limits are 0 or less.
std::shared_ptr<bandwidthLimiter> newBandwidthLimiter(std::int64_t recv_bytes_per_sec,
                                                      std::int64_t send_bytes_per_sec);

}  // namespace transport
