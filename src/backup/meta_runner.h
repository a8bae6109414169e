// The metadata sender: empties the metadata channel, routes big entries to the big-file senders,
// posts the others' metadata in batches and forwards the files the server wants in full.
//
// Also the batch polling shared by the three senders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "backup/pipeline.h"
#include "backup/run_context.h"
#include "engine/stats.h"
#include "protocol/client.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/waitgroup.h"

namespace backup {

inline constexpr int kMetaBatchAttempts = 100;
inline constexpr std::chrono::milliseconds kMetaBatchWait{100};
// Files of one metadata batch read at once to compute their digests.
inline constexpr std::size_t kMetaHashers = 4;
// Small entries taken off the metadata channel, in batches, ahead of their digests, so that the
// scan reaches the big files behind them (well under 1 KiB each with their paths).
inline constexpr std::size_t kMetaLookahead = 32768;

// Collects one batch from ch in at most `attempts` poll attempts. An attempt takes a value
// without waiting and hands it to take(value). When the first attempt finds nothing the batch
// waits up to `wait` for a value (taken at once when it comes, as the next attempt); any later
// attempt that finds nothing ends the batch. full() is asked after each value and ends the batch
// when true. Returns false once the channel is closed and drained: that batch is the last.
template <typename T, typename Take, typename Full>
bool CollectBatch(util::Chan<T>& ch, int attempts, std::chrono::milliseconds wait, Take&& take, Full&& full) {
  for (int i = 0; i < attempts; ++i) {
    std::optional<T> v = ch.try_recv();
    if (!v) {
      if (ch.closed()) {
        v = ch.try_recv();  // a value may have been sent just before the close
        if (!v) return false;
      } else if (i == 0) {
        v = ch.recv_for(wait);
        if (!v) continue;  // the next attempt looks again and sees a close
        ++i;
      } else {
        return true;
      }
    }
    take(std::move(*v));
    if (full()) return true;
  }
  return true;
}

template <typename T, typename Take>
bool CollectBatch(util::Chan<T>& ch, int attempts, std::chrono::milliseconds wait, Take&& take) {
  return CollectBatch(ch, attempts, wait, std::forward<Take>(take), [] { return false; });
}

// The record posted to "/meta" for an entry; fails when the entry's digest cannot be computed.
util::Result<protocol::MetaRequest> BuildMetaRequest(engine::VFile& f);

// Runs until `meta` is closed and drained, then calls wg.Done(). Does not close `full` or `big`.
// Uses ctx's client, backup id, statistics and remote log channel.
void MetaRunner(const RunContext& ctx, VFileChan& meta, VFileChan& full, VFileChan& big, util::WaitGroup& wg);

// Calls wg.Done() when it goes out of scope, so a sender signals on every way out.
class DoneOnExit {
 public:
  explicit DoneOnExit(util::WaitGroup& wg) : wg_(wg) {}
  ~DoneOnExit() { wg_.Done(); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  util::WaitGroup& wg_;
};

}  // namespace backup
