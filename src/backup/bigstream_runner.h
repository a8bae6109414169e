// The big-file senders: each entry is cut into content-defined chunks; the chunk digests are
// posted in batches, only the chunks the server lacks are uploaded (as LZ4 frames), and a final
// post carries the complete list and the whole-file digest.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "backup/pipeline.h"
#include "backup/run_context.h"
#include "chunker/chunker.h"
#include "engine/stats.h"
#include "protocol/client.h"
#include "util/byte_budget.h"
#include "util/chan.h"
#include "util/error.h"
#include "util/waitgroup.h"

namespace backup {

inline constexpr int kBigfileAttempts = 3;
inline constexpr std::chrono::milliseconds kChunkBatchWait{100};

// Runs until `big` is closed and drained, then calls wg.Done(). prefix starts its log lines.
void BigstreamRunner(const RunContext& ctx, const std::string& prefix, VFileChan& big, util::WaitGroup& wg);

// The server exchange for one file, reading chunks until the producer closes the channel. Chunks
// whose payload is not yet an LZ4 frame are compressed just before their upload, so only the
// chunks the server asks for cost a compression. On an error before the end of the stream the
// channel is drained, so that the producer can finish. With a budget, the payload bytes of each
// chunk received are released once the chunk is done with, and a list post stops collecting at
// half the budget so that the producer reads ahead while it is sent. Once the channel is closed,
// stream_end (when given) reports how the chunk stream ended: the final post, which records the
// file, is only made when the whole file was read.
// done_counted (when given) carries the file's bytes already counted as done by earlier attempts:
// only what an attempt reads beyond them is counted again.
util::Status sendChunks(const RunContext& ctx, const std::string& prefix, util::Chan<chunker::Chunk>& chunks,
                        engine::Stats& stats, engine::VFile& entry, util::ByteBudget* budget = nullptr,
                        const std::function<util::Status()>& stream_end = {},
                        std::int64_t* done_counted = nullptr);

// Payload bytes each big-file sender lets its chunk stream read ahead: the chunk channel holds up
// to 200 chunks of about 10 MiB, far more memory than a small machine has. About one chunk
// beside the one being sent is enough to keep the uploads busy.
inline constexpr std::size_t kChunkBytesInFlight = 12u << 20;

}  // namespace backup
