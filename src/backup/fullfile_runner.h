// The small-file senders: batches of the files the server wants in full, packed into one ustar
// archive in memory whose members are LZ4 frames of the files, closed by a ".vfiles_meta" member
// listing their metadata, and uploaded with one MFull request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/pipeline.h"
#include "backup/run_context.h"
#include "backup/ustar.h"
#include "chunker/sha1.h"
#include "compression/buffer.h"
#include "compression/lz4.h"
#include "engine/stats.h"
#include "protocol/client.h"
#include "util/error.h"
#include "util/waitgroup.h"

namespace backup {

inline constexpr int kFullBatchAttempts = 100;
inline constexpr std::chrono::milliseconds kFullBatchWait{500};
// A batch stops growing once its files add up to more than this.
inline constexpr std::int64_t kFullBatchMaxSize = 104857600;
inline constexpr const char* kVfilesMetaName = ".vfiles_meta";

// Runs until `full` is closed and drained, then calls wg.Done().
void FullfileRunner(const RunContext& ctx, VFileChan& full, util::WaitGroup& wg);

// One batch of entries with file information, and whether the channel is still open.
std::pair<std::vector<engine::VFile>, bool> createMetaBatch(VFileChan& full, const RunContext& ctx);

// What one sender keeps from file to file and from batch to batch.
struct FullfileBuffers {
  std::unique_ptr<compression::Lz4Writer> lz4;  // block max 4 MiB, content checksum, fast mode
  std::string chunk;                            // read buffer
  std::unique_ptr<chunker::rabin::Hash> sha;    // digest of the bytes archived
};

util::Result<std::unique_ptr<compression::Lz4Writer>> NewFileFrameWriter();

// Adds one member per file that could be read whole (named by its position in the batch) and its
// record to metas; returns the summed size of the files stored. sizes, when given, gets the size
// of each file whose record is in metas, in the same order.
std::int64_t creatingArchive(std::vector<engine::VFile>& batch, std::vector<protocol::MetaRequest>& metas,
                             const RunContext& ctx, UstarWriter& tw, FullfileBuffers& bufs,
                             std::vector<std::int64_t>* sizes = nullptr);

// The ".vfiles_meta" member: the JSON array of metas.
util::Status addingMetaToArchive(const std::vector<protocol::MetaRequest>& metas, UstarWriter& tw);

}  // namespace backup
