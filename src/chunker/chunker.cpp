#include "chunker/chunker.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "chunker/sha1.h"
#include "compression/buffer.h"
#include "platform/log.h"

namespace chunker {

namespace {
constexpr const char* kReaderGone = "chunk channel closed by its reader";
}  // namespace

std::string Chunk::ToJson() const {
  nlohmann::ordered_json j = *this;
  return j.dump();
}

Rabin NewRabinMinMax(util::Reader* rd, std::uint64_t min_size, std::uint64_t avg_size,
                     std::uint64_t max_size) {
  return Rabin(rabin::Chunker::New(rd, kPolynomial, NewSha1(), NewSha1(), avg_size, min_size, max_size));
}

void Rabin::SetLz4Level(int n) {
  compressor_.reset();
  if (n <= 0) {
    lz4_level_ = compression::kLz4Fast;
  } else if (n >= 9) {
    lz4_level_ = compression::kLz4Level9;
  } else {
    lz4_level_ = compression::kLz4Level1 << (n - 1);
  }
}

util::Result<std::string> Rabin::compressChunk(std::string_view raw) {
  if (!compressor_) {
    auto made = compression::Lz4Writer::New(
        nullptr, {.level = lz4_level_, .block_size = lz4_block_size_, .concurrency = lz4_concurrency_});
    if (!made) return util::Fail(made.error());
    compressor_ = std::move(*made);
  }
  // An exact-size frame: no regrowth while compressing, and no buffer larger than its frame
  // waiting in the channel.
  return compressor_->Frame(raw);
}

util::Result<std::optional<rabin::Chunk>> Rabin::NextBytes() {
  r_.set_keep_data(true);
  return r_.Next();
}

Chunk Rabin::build(rabin::Chunk&& raw, std::int64_t& offset) const {
  Chunk c;
  c.Start = offset;
  c.Sha = Hex(raw.Digest);
  if (!raw.FullDigest.empty()) c.FullSha = Hex(raw.FullDigest);
  offset += static_cast<std::int64_t>(raw.Length);
  c.End = offset;
  if (with_data_) c.Bytes = std::move(raw.Data);
  return c;
}

util::Status Rabin::ChunkChannel(util::Chan<Chunk>& ch) {
  struct CloseOnExit {
    util::Chan<Chunk>& ch;
    ~CloseOnExit() { ch.close(); }
  } closer{ch};
  if (with_data_) return chunkChannelPiped(ch);

  r_.set_keep_data(false);
  std::int64_t offset = 0;
  while (true) {
    auto next = r_.Next();
    if (!next) {
      logging::Info("ChunkChan NextBytes error - ", next.error());
      return util::Fail(next.error());
    }
    if (!*next) return {};
    if (!ch.send(build(std::move(**next), offset))) return util::Fail(kReaderGone);
  }
}

// With payloads the work is split over two tasks so that both cores work: this one reads, cuts,
// hashes each chunk and copies its bytes; the second carries the stream digest on over the copies,
// compresses them and sends the chunks, in stream order and each complete. The hand-over queue
// holds one chunk; the raw copies made for compression go back to this task for reuse. A zero
// chunk of the same length as the zero chunk before it is neither copied nor compressed again:
// its frame is that chunk's frame.
util::Status Rabin::chunkChannelPiped(util::Chan<Chunk>& ch) {
  struct Raw {
    Chunk chunk;
    compression::LargeBuffer bytes;  // with compression; else the bytes are in chunk.Bytes
    std::size_t size = 0;
    bool zero = false;      // every byte is zero
    bool uncopied = false;  // a zero chunk sent without its bytes
  };
  util::Chan<Raw> cut(1);
  std::mutex spare_mu;
  std::vector<compression::LargeBuffer> spare;  // raw buffers ready for reuse
  std::optional<util::Error> stage_err;         // written by the second task before it closes `cut`
  std::unique_ptr<rabin::Hash> fullh = r_.SwapStreamHash(nullptr);

  std::jthread sender([&] {
    static const std::string kZeros(64 << 10, '\0');
    std::string zero_frame;  // the frame of the last zero chunk compressed
    while (auto raw = cut.recv()) {
      Chunk& c = raw->chunk;
      const std::string_view bytes =
          with_lz4_ ? std::string_view(raw->bytes.data(), raw->size) : std::string_view(c.Bytes);
      if (raw->uncopied) {
        for (auto left = static_cast<std::size_t>(c.End - c.Start); left > 0;) {
          const std::size_t k = std::min(left, kZeros.size());
          fullh->Write(kZeros.data(), k);
          left -= k;
        }
      } else {
        fullh->Write(bytes.data(), bytes.size());
      }
      c.FullSha = Hex(fullh->Sum());
      if (with_lz4_) {
        auto frame = raw->uncopied ? util::Result<std::string>(zero_frame) : compressChunk(bytes);
        if (frame && raw->zero && !raw->uncopied) zero_frame = *frame;
        if (raw->bytes.size() > 0) {
          std::lock_guard lock(spare_mu);
          spare.push_back(std::move(raw->bytes));
        }
        if (!frame) {
          stage_err = frame.error();
          cut.close();
          return;
        }
        c.Bytes = std::move(*frame);
        c.IsL4z = true;
      }
      if ((budget_ && with_lz4_ && !budget_->Acquire(c.Bytes.size())) || !ch.send(std::move(c))) {
        stage_err = util::Error(kReaderGone);
        cut.close();
        return;
      }
    }
  });

  // Payloads are copied here, after the budget lets them in, rather than by the cut itself.
  r_.set_keep_data(false);
  util::Status st;
  std::int64_t offset = 0;
  std::size_t zero_len = 0;  // length of the last zero chunk sent with its bytes
  while (true) {
    auto next = r_.Next();
    if (!next) {
      logging::Info("ChunkChan NextBytes error - ", next.error());
      st = util::Fail(next.error());
      break;
    }
    if (!*next) break;
    Raw raw;
    if (with_lz4_) {
      const std::string_view bytes = r_.LastBytes();
      raw.zero = r_.LastZero();
      raw.uncopied = raw.zero && bytes.size() == zero_len;
      if (!raw.uncopied) {
        {
          std::lock_guard lock(spare_mu);
          if (!spare.empty()) {
            raw.bytes = std::move(spare.back());
            spare.pop_back();
          }
        }
        raw.bytes.Grow(bytes.size(), 0);
        std::memcpy(raw.bytes.data(), bytes.data(), bytes.size());
        raw.size = bytes.size();
        if (raw.zero) zero_len = bytes.size();
      }
      if (auto kept = r_.DropLast(); !kept) {
        st = kept;
        break;
      }
    }
    raw.chunk = build(std::move(**next), offset);
    if (!with_lz4_) {
      // Raw payloads count from their copy on: held by each task and the queue between them
      // before the channel, they would otherwise be up to three chunks over the budget.
      const std::string_view bytes = r_.LastBytes();
      if (budget_ && !budget_->Acquire(bytes.size())) {
        st = util::Fail(kReaderGone);
        break;
      }
      // Room for the frame the payload may become in place, so that it is never moved for it.
      raw.chunk.Bytes.reserve(
          bytes.size() + compression::Lz4FrameRoom(bytes.size(), static_cast<std::size_t>(lz4_block_size_)));
      raw.chunk.Bytes.assign(bytes);
      if (auto kept = r_.DropLast(); !kept) {
        if (budget_) budget_->Release(bytes.size());
        st = kept;
        break;
      }
    }
    if (!cut.send(std::move(raw))) break;  // the second task stopped on an error
  }
  cut.close();
  sender.join();
  r_.SwapStreamHash(std::move(fullh));
  // An error of the second task comes from an earlier chunk than any read error seen after it.
  if (stage_err) return util::Fail(*stage_err);
  return st;
}

util::Result<std::vector<Chunk>> CollectChunks(Rabin& r) {
  util::Chan<Chunk> ch(16);
  std::vector<Chunk> out;
  util::Status st;
  std::thread producer([&] { st = r.ChunkChannel(ch); });
  while (auto c = ch.recv()) out.push_back(std::move(*c));
  producer.join();
  if (!st) return util::Fail(st.error());
  return out;
}

}  // namespace chunker
