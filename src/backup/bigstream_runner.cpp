#include "backup/bigstream_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/meta_runner.h"
#include "compression/lz4.h"
#include "platform/log.h"

namespace backup {

namespace {

// The chunk stream's frame settings (level code 512, 1 MiB blocks, four blocks at once): a chunk
// compressed here is byte for byte the frame the stream itself would have made.
constexpr compression::Lz4Options kChunkFrame{
    .level = compression::kLz4Level1, .block_size = 1 << 20, .concurrency = 4};

void drainChunks(util::Chan<chunker::Chunk>& chunks, util::ByteBudget* budget) {
  while (auto c = chunks.recv()) {
    logging::Error("Clear channel. ", c->ToJson());
    if (budget) budget->Release(c->Bytes.size());
  }
}

// The budget bytes the chunks of one list post hold, released chunk by chunk and, for whatever is
// left, on every way out.
class BatchHold {
 public:
  explicit BatchHold(util::ByteBudget* budget) : budget_(budget) {}
  ~BatchHold() { ReleaseAll(); }
  BatchHold(const BatchHold&) = delete;
  BatchHold& operator=(const BatchHold&) = delete;

  void Add(std::size_t n) {
    sizes_.push_back(n);
    total_ += n;
  }
  void Release(std::size_t i) {
    if (budget_ && sizes_[i] > 0) budget_->Release(sizes_[i]);
    sizes_[i] = 0;
  }
  // Before draining: the producer must find room whatever this batch held.
  void ReleaseAll() {
    for (std::size_t i = 0; i < sizes_.size(); ++i) Release(i);
  }
  // Half the budget: the producer fills the other half while this batch is posted and sent.
  bool Full() const { return budget_ && total_ >= budget_->capacity() / 2; }

 private:
  util::ByteBudget* budget_;
  std::vector<std::size_t> sizes_;
  std::size_t total_ = 0;
};

std::string answerText(const protocol::BigFileResponse& r) {
  nlohmann::ordered_json segs = nlohmann::ordered_json::array();
  for (const auto& s : r.Segments) segs.push_back({{"res", s.Res}, {"sha", s.Sha}});
  nlohmann::ordered_json j = {{"fid", r.Fid}, {"segments", segs}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Makes the chunk's payload the LZ4 frame that travels, unless the stream already made it.
util::Status ensureFrame(chunker::Chunk& c, std::unique_ptr<compression::Lz4Writer>& lz4) {
  if (c.IsL4z) return {};
  if (!lz4) {
    auto w = compression::Lz4Writer::New(nullptr, kChunkFrame);
    if (!w) return util::Fail(w.error());
    lz4 = std::move(*w);
  }
  if (auto st = lz4->FrameInPlace(c.Bytes); !st) return st;
  c.IsL4z = true;
  return {};
}

// How the file differs from what the scan saw (size, modification time), or nothing. Entries
// without file information, or with a module's own stream, cannot be checked.
std::optional<std::string> changedSinceScan(const engine::VFile& entry) {
  if (entry.Reader || !entry.Fileinfo) return std::nullopt;
  const std::string path = entry.GetOsPath();
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return fmt::format("{} {}", path, std::strerror(errno));
  const struct stat& then = *entry.Fileinfo;
  if (now.st_size != then.st_size) return fmt::format("{} {} != {}", path, then.st_size, now.st_size);
  if (now.st_mtim.tv_sec != then.st_mtim.tv_sec || now.st_mtim.tv_nsec != then.st_mtim.tv_nsec)
    return fmt::format("{} mtime {} != {}", path, then.st_mtim.tv_sec, now.st_mtim.tv_sec);
  return std::nullopt;
}

}  // namespace

util::Status sendChunks(const RunContext& ctx, const std::string& prefix, util::Chan<chunker::Chunk>& chunks,
                        engine::Stats& stats, engine::VFile& entry, util::ByteBudget* budget,
                        const std::function<util::Status()>& stream_end, std::int64_t* done_counted) {
  protocol::ClientInterface& client = *ctx.Client;
  const std::string& bid = ctx.Bid;
  const std::string path = entry.GetOsPath();
  const std::string meta = entry.MetaStr();
  const int post_size = std::max(1, ctx.Sizes.ChunkPostSize);
  std::vector<chunker::Chunk> complete;  // Start, End and Sha of every chunk
  complete.reserve(1000);
  std::string full_sha;
  std::int64_t sum = 0, zeros = 0;
  std::unique_ptr<compression::Lz4Writer> lz4;

  bool open = true;
  while (open) {
    std::vector<chunker::Chunk> batch;
    batch.reserve(static_cast<std::size_t>(post_size));
    BatchHold hold(budget);
    open = CollectBatch(
        chunks, post_size, kChunkBatchWait,
        [&](chunker::Chunk&& c) {
          complete.push_back(chunker::Chunk{.Start = c.Start, .End = c.End, .Sha = c.Sha});
          full_sha = c.FullSha;
          hold.Add(c.Bytes.size());
          batch.push_back(std::move(c));
        },
        [&] { return hold.Full(); });
    if (batch.empty()) continue;

    logging::Debugf("{} PREPARE vfile {} [ {} chunks ]", prefix, path, batch.size());
    auto answer = client.BigFullPost(bid, entry.FullPath, meta, "", batch);
    if (!answer) {
      logging::Error("BigFullPost ", answer.error());
      hold.ReleaseAll();
      drainChunks(chunks, budget);
      return util::Fail(answer.error());
    }
    if (answer->Segments.size() != batch.size()) {
      // A chunk without its answer would be neither sent nor counted.
      util::Error err(fmt::format("BigFullPost answered {} segments for {} chunks", answer->Segments.size(),
                                  batch.size()));
      logging::Error(err);
      hold.ReleaseAll();
      drainChunks(chunks, budget);
      return util::Fail(err);
    }
    const std::size_t n = batch.size();
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < n; ++i)
      if (answer->Segments[i].Res == "send") wanted.push_back(i);
    // The next wanted chunk is compressed while the current one is uploaded, as the chunk stream
    // would have done ahead of the uploads. One compression at a time, so one writer serves.
    auto frameAsync = [&](std::size_t k) {
      return std::async(std::launch::async, [&c = batch[wanted[k]], &lz4] { return ensureFrame(c, lz4); });
    };
    std::future<util::Status> framing;
    if (!wanted.empty()) framing = frameAsync(0);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      chunker::Chunk& c = batch[i];
      if (k < wanted.size() && wanted[k] == i) {
        util::Status st = framing.get();
        if (st && ++k < wanted.size()) framing = frameAsync(k);
        util::Result<std::int64_t> sent = st ? client.BigFullSegBuffer(c, "", answer->Fid, bid)
                                             : util::Result<std::int64_t>(util::Fail(st.error()));
        if (!sent) {
          logging::Error("Send Segment error ", sent.error());
          if (framing.valid()) framing.wait();
          hold.ReleaseAll();
          drainChunks(chunks, budget);
          return util::Fail(sent.error());
        }
        stats.IncSendTarSize(*sent).IncChangedSize(*sent);
      }
      const std::int64_t len = c.End - c.Start;
      sum += len;
      if (!done_counted) {
        stats.IncDoneSourceSize(len);
      } else if (sum > *done_counted) {
        stats.IncDoneSourceSize(sum - *done_counted);
        *done_counted = sum;
      }
      if (c.IsZeroes()) zeros += len;
      c.Bytes = std::string();  // the payload is no longer needed
      hold.Release(i);
    }
  }

  logging::Info(prefix, " End of chunks list");
  if (stream_end) {
    // A read error also closes the channel: what was read must not be recorded as the file.
    if (auto st = stream_end(); !st) return st;
  }
  protocol::EntryMeta final_meta = entry.Meta;
  final_meta.St_size = sum;
  auto answer =
      client.BigFullPost(bid, entry.FullPath, protocol::EncodeEntryMeta(final_meta), full_sha, complete);
  if (!answer) {
    logging::Error("BigFullPost final ", answer.error());
    return util::Fail(answer.error());
  }
  for (const auto& seg : answer->Segments) {
    if (seg.Res == "ok") continue;
    logging::Error("Segment is not ok ", seg.Sha, " ", seg.Res, " ", answerText(*answer));
    return util::Fail(fmt::format("Segment {} is not ok : seg.Res : {}", seg.Sha, seg.Res));
  }
  if (zeros > 0) {
    logging::Infof("{} {}: {} octets de zéros exclus du volume source ({} au total)", prefix, path, zeros,
                   sum);
  }
  stats.IncSourceSize(sum - zeros);
  return {};
}

void BigstreamRunner(const RunContext& ctx, const std::string& prefix, VFileChan& big, util::WaitGroup& wg) {
  DoneOnExit done(wg);
  engine::Stats& stats = *ctx.Stats;
  api::VLoggerCnx& events = *ctx.Events;
  const auto chan_size = static_cast<std::size_t>(std::max(1, ctx.Sizes.ChunkChannelSize));
  // One chunk stream per sender, started over on each file: its read buffer (a chunk's worth) is
  // made once rather than for every file, while the other senders' chunks come and go around it.
  chunker::Rabin rabin =
      chunker::NewRabinMinMax(nullptr, chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
  // Payloads travel raw: sendChunks compresses only the chunks the server asks for.
  rabin.WithData();
  while (auto entry = big.recv()) {
    const std::string path = entry->GetOsPath();
    std::int64_t done_counted = 0;  // across attempts: the file's bytes count once
    for (int a = 0; a < kBigfileAttempts; ++a) {
      auto stream = entry->Stream(/*uncached=*/true);
      if (!stream) {
        events.Errorf("OpenError", "fail to open file '{}' : {}", path, stream.error());
        stats.IncFailedFiles();
        break;
      }
      logging::Info(prefix, " Bigfile start chunking ", path);
      util::Chan<chunker::Chunk> chunks(chan_size);
      util::ByteBudget budget(kChunkBytesInFlight);
      rabin.ResetReader(stream->get());
      rabin.WithBudget(&budget);
      util::Status produced;
      std::jthread producer([&] {
        produced = rabin.ChunkChannel(chunks);
        if (!produced) logging::Error(prefix, " chunk stream error ", produced.error());
      });

      // A file written to while it was read may hold old and new parts: that version is not
      // recorded, and the next run, seeing the new modification time, takes the file again.
      std::optional<std::string> moved;
      util::Status st = sendChunks(
          ctx, prefix, chunks, stats, *entry, &budget,
          [&]() -> util::Status {
            producer.join();
            if (!produced) return produced;
            moved = changedSinceScan(*entry);
            if (moved) return util::Fail("file changed while it was read: " + *moved);
            return {};
          },
          &done_counted);
      logging::Info(prefix, " Bigfile end sending ", path);
      budget.Close();  // nothing reads any more: a producer still waiting stops
      if (producer.joinable()) producer.join();
      if (st) st = produced;

      if (auto closed = (*stream)->Close(); !closed) {
        logging::Error(prefix, " close error for file ", path, " ", closed.error());
        events.Warningf("SendStreamError", "close error for file '{}' : {}", path, closed.error());
      }

      if (moved) {
        logging::Warning(prefix, " moving big file ", *moved);
        events.Warning("MovingSmallFile", *moved);
        stats.IncFailedFiles();
        break;
      }
      if (!st) {
        if (entry->Reader) {
          events.Errorf("SendStreamError",
                        "send failed for file '{}' : {} (not retryable, stream cannot be reopened)", path,
                        st.error());
          stats.IncFailedFiles();
          break;
        }
        if (a < kBigfileAttempts - 1) {
          events.Infof("SendStreamError", "retry number {} for file '{}' : {}", a, path, st.error());
          continue;
        }
        events.Errorf("SendStreamError", "final retry failed for file '{}' : {}", path, st.error());
        stats.IncFailedFiles();
        break;
      }
      if (a > 0) {
        events.Infof("SendStreamError", "retry number {} for file '{}' has been successfull", a, path);
      }
      break;
    }
  }
}

}  // namespace backup
