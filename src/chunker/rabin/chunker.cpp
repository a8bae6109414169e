#include "chunker/rabin/chunker.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace chunker::rabin {

namespace {
// Room kept up front for chunk bytes; larger chunks grow the buffer.
constexpr std::uint64_t kInitialChunkRoom = 64 << 20;
// Digests of zero chunks kept per chunker: zero regions are cut at the minimum size, so a stream
// has very few lengths of them.
constexpr std::size_t kZeroDigests = 8;

// Whether p[0..n) holds only zeros; stops at the first block with another byte.
bool AllZero(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}
}  // namespace

Chunker Chunker::New(util::Reader* rd, Pol pol, std::unique_ptr<Hash> h, std::unique_ptr<Hash> fullh,
                     std::uint64_t avg_size, std::uint64_t min_size, std::uint64_t max_size) {
  Chunker c;
  c.pol_ = pol;
  c.open(rd);
  c.h_ = std::move(h);
  c.fullh_ = std::move(fullh);
  c.size_mask_ = avg_size == 0 ? 0 : (std::uint64_t{1} << (std::bit_width(avg_size) - 1)) - 1;
  c.min_size_ = min_size;
  c.max_size_ = max_size;
  c.reset();
  if (c.tables_ != nullptr) c.scanner_ = Scanner(*c.tables_, c.size_mask_);
  return c;
}

void Chunker::UseScanner(Scanner::Impl impl) {
  if (tables_ != nullptr) scanner_ = Scanner(*tables_, size_mask_, impl);
}

void Chunker::open(util::Reader* rd) {
  rd_ = rd;
  map_.reset();
  direct_ = false;
  // Only from the start: the mapping covers the file from offset 0, and uncached reads start on
  // a block boundary.
  if (auto* f = dynamic_cast<util::FileReader*>(rd); f && ::lseek(f->fd(), 0, SEEK_CUR) == 0) {
    if (f->direct()) {
      direct_ = true;
    } else {
      map_ = util::FileMap::Open(f->fd());
    }
  }
}

void Chunker::Reset(util::Reader* rd) {
  open(rd);
  last_ = {};
  begin_ = 0;
  bmax_ = 0;
  pos_ = 0;
  err_.reset();
  if (fullh_) fullh_->Reset();
  reset();
}

void Chunker::reset() {
  if (tables_ == nullptr) tables_ = TablesFor(pol_);
  pol_shift_ = pol_.Deg() - 8;
  window_.fill(0);
  closed_ = false;
  digest_ = 0;
  wpos_ = 0;
  count_ = 0;
  if (tables_ != nullptr) slide(1);
  slid_ = 0;
  hashed_ = 0;
  zero_run_ = true;
  start_ = pos_;
  if (h_) h_->Reset();
  // Below 16 bytes of minimum size every byte is fingerprinted.
  pre_ = min_size_ > kWindowSize ? min_size_ - kWindowSize : 0;
}

void Chunker::slide(std::uint8_t b) {
  const std::uint8_t out = window_[wpos_];
  window_[wpos_] = b;
  digest_ ^= tables_->out[out].value();
  wpos_ = (wpos_ + 1) % kWindowSize;
  const std::uint64_t top = digest_ >> pol_shift_;
  digest_ = ((digest_ << 8) | b) ^ tables_->mod[top].value();
}

// The rolling digest now. Once 16 bytes slid through the window it depends on them alone, and the
// fast scan does not keep it, so it is worked out from the last 16 bytes.
std::uint64_t Chunker::fingerprint() const {
  if (slid_ < kWindowSize) return digest_;
  return WindowFingerprint(*tables_, buf() + begin_ + count_ - kWindowSize);
}

namespace {
constexpr const char* kShrunk = "read: the file shrank while it was read";
}  // namespace

// Whether every page read from the mapping so far was there: a chunk is not handed out, nor its
// copy used, if a page of it went missing while it was read.
util::Status Chunker::checkMapped() {
  if (map_ && map_->Shrunk()) {
    if (!err_) err_ = util::Error(kShrunk);
    last_ = {};
    return util::Fail(*err_);
  }
  return {};
}

util::Status Chunker::DropLast() {
  last_ = {};
  if (map_) map_->Release(begin_);
  return checkMapped();
}

util::Result<std::size_t> Chunker::fillMapped() {
  if (bmax_ >= map_->size()) return 0;
  map_->Release(begin_);  // the chunks before this one are done with
  const std::size_t n = std::min<std::uint64_t>(kMapStep, map_->size() - bmax_);
  if (auto st = map_->Fetch(bmax_, n); !st) return util::Fail("read: " + st.error().message());
  return n;
}

util::Result<std::size_t> Chunker::fill() {
  if (map_) return fillMapped();
  if (chunkbuf_.size() == 0) {
    chunkbuf_ =
        compression::LargeBuffer(std::min(max_size_, kInitialChunkRoom) + kReadSize + util::kDirectAlign);
  }
  // Uncached reads land on block boundaries of the buffer: the bytes kept end on one.
  const std::size_t left = bmax_ - begin_;
  const std::size_t front =
      direct_ ? (util::kDirectAlign - left % util::kDirectAlign) % util::kDirectAlign : 0;
  if (begin_ != front) {
    std::memmove(chunkbuf_.data() + front, chunkbuf_.data() + begin_, left);
    begin_ = front;
    bmax_ = front + left;
  }
  chunkbuf_.Grow(bmax_ + kReadSize, bmax_);
  char* dst = chunkbuf_.data() + bmax_;
  std::size_t got = 0;
  while (got < kReadSize) {
    auto n = rd_->Read(dst + got, kReadSize - got);
    if (!n) return util::Fail(n.error());
    if (*n == 0) break;
    if (*n > kReadSize - got) return util::Fail("read: reader returned more bytes than asked for");
    got += *n;
  }
  return got;
}

void Chunker::feed(std::size_t end) {
  if (end <= hashed_) return;
  const char* chunk = bytes() + begin_;
  const char* p = chunk + hashed_;
  const std::size_t n = end - hashed_;
  if (zero_run_ && !AllZero(p, n)) {
    zero_run_ = false;
    if (h_) h_->Write(chunk, hashed_);  // the zeros held back
  }
  if (h_ && !zero_run_) h_->Write(p, n);
  if (fullh_) fullh_->Write(p, n);
  hashed_ = end;
}

Chunk Chunker::take(std::size_t n) {
  Chunk c;
  c.Start = start_;
  c.Length = n;
  c.Cut = Pol(digest_);
  last_ = std::string_view(bytes() + begin_, n);
  last_zero_ = zero_run_;
  if (h_ && zero_run_) {
    auto it =
        std::find_if(zero_digests_.begin(), zero_digests_.end(), [&](const auto& e) { return e.first == n; });
    if (it == zero_digests_.end()) {
      h_->Write(last_.data(), n);  // nothing written since the chunk began
      if (zero_digests_.size() == kZeroDigests) zero_digests_.erase(zero_digests_.begin());
      zero_digests_.emplace_back(n, h_->Sum());
      it = zero_digests_.end() - 1;
    }
    c.Digest = it->second;
  } else if (h_) {
    c.Digest = h_->Sum();
  }
  if (fullh_) c.FullDigest = fullh_->Sum();
  if (keep_data_) {
    c.Data.resize_and_overwrite(n, [&](char* p, std::size_t) {
      std::memcpy(p, bytes() + begin_, n);
      return n;
    });
  }
  return c;
}

util::Result<std::optional<Chunk>> Chunker::Next() {
  // Checked first: a page that went missing while the caller read the last chunk gave it zeros.
  if (auto st = checkMapped(); !st) return util::Fail(st.error());
  if (err_) return util::Fail(*err_);
  if (closed_) return std::nullopt;
  if (tables_ == nullptr) {
    return util::Fail(pol_.value() == 0 ? "polynomial is not set"
                                        : "polynomial degree must be between 8 and 56");
  }
  if (rd_ == nullptr) return util::Fail("no input stream");

  while (true) {
    if (begin_ + count_ >= bmax_) {
      auto n = fill();
      if (!n) {
        err_ = n.error();
        return util::Fail(n.error());
      }
      if (*n == 0) {
        closed_ = true;
        if (count_ == 0) return std::nullopt;
        digest_ = fingerprint();
        pos_ = start_ + count_;
        Chunk c = take(count_);
        if (auto st = checkMapped(); !st) return util::Fail(st.error());
        return c;
      }
      bmax_ += *n;
    }
    // The current chunk: byte i of it is buf[i], and `avail` bytes of it have been read.
    const std::uint8_t* buf = this->buf() + begin_;
    const std::uint64_t avail = bmax_ - begin_;

    // Bytes before the window of the first possible cut are taken without fingerprinting.
    if (pre_ > 0) {
      const std::uint64_t k = std::min<std::uint64_t>(pre_, avail - count_);
      count_ += k;
      pre_ -= k;
      if (count_ == avail) {
        feed(avail);
        continue;
      }
    }

    std::uint64_t cut = 0;  // chunk length at the cut, 0 for none yet
    // The first 16 slides after a reset still carry the reset's window: rolled one by one.
    while (slid_ < kWindowSize && count_ < avail) {
      slide(buf[count_]);
      ++slid_;
      ++count_;
      if (count_ >= min_size_ && ((digest_ & size_mask_) == 0 || count_ >= max_size_)) {
        cut = count_;
        break;
      }
    }
    if (cut == 0 && count_ < avail) {
      // Here count_ >= min_size_, and the window is the 16 bytes before count_. Byte j gives a
      // chunk of j + 1 bytes, so every j >= max_size_ - 1 ends the chunk regardless of the mask.
      const std::uint64_t force = max_size_ > 0 ? max_size_ - 1 : 0;
      const std::uint64_t scan_end = std::min<std::uint64_t>(avail, std::max(force, count_));
      const std::uint64_t j = count_ + scanner_.FindCut(buf + count_, scan_end - count_);
      if (j < scan_end) {
        cut = j + 1;
      } else if (scan_end < avail) {
        cut = scan_end + 1;
      } else {
        count_ = avail;
      }
      if (cut != 0) {
        count_ = cut;
        digest_ = WindowFingerprint(*tables_, buf + cut - kWindowSize);
      }
    }

    if (cut == 0) {
      feed(avail);
      continue;
    }
    feed(cut);
    pos_ = start_ + cut;
    Chunk c = take(cut);
    if (auto st = checkMapped(); !st) return util::Fail(st.error());
    begin_ += cut;
    reset();
    return c;
  }
}

}  // namespace chunker::rabin
