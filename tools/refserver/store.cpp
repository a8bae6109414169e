#include "store.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "chunker/sha1.h"
#include "compression/lz4.h"

namespace refserver {

namespace {

constexpr std::size_t kDecodeScratch = 256 << 10;
// Skippable frames: magic numbers 0x184D2A50 to 0x184D2A5F.
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50u;

// The decoded content of one or more LZ4 frames read from a source.
class FrameReader final : public util::Reader {
 public:
  FrameReader(std::unique_ptr<util::Reader> src, bool checksums)
      : src_(std::move(src)),
        dec_(checksums ? compression::FrameDecoder::Checks::kVerify
                       : compression::FrameDecoder::Checks::kSkip) {}

  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kReadSize);  // not zeroed: one per object
    while (true) {
      if (pos_ == len_ && !eof_) {
        auto r = src_->Read(in_.get(), kReadSize);
        if (!r) return util::Fail(r.error());
        pos_ = 0;
        len_ = *r;
        eof_ = *r == 0;
      }
      std::size_t in = len_ - pos_, out = n;
      auto hint = dec_.Decode(buf, &out, in_.get() + pos_, &in);
      if (!hint) return util::Fail(hint.error());
      pos_ += in;
      // A call that took and gave nothing (at the end of the input) would reset the hint to a
      // new frame's header: only calls that moved count.
      if (in > 0 || out > 0) hint_ = *hint;
      if (out > 0) return out;
      if (eof_ && pos_ == len_) {
        if (hint_ != 0) return util::Fail("lz4: truncated frame");
        return std::size_t{0};
      }
    }
  }

 private:
  static constexpr std::size_t kReadSize = 1 << 20;
  std::unique_ptr<util::Reader> src_;
  compression::FrameDecoder dec_;
  std::unique_ptr<char[]> in_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t hint_ = 1;
  bool eof_ = false;
};

}  // namespace

// Allocating a decoder and its buffer per object (megabytes) costs page faults and unmappings
// that every thread of the process pays for: they go back to a small pool.
struct FrameCheck::Scratch {
  compression::FrameDecoder dec;
  std::string out;
};

namespace {

constexpr std::size_t kPoolMax = 16;
std::mutex g_pool_mu;
std::vector<std::unique_ptr<FrameCheck::Scratch>> g_pool;

std::unique_ptr<FrameCheck::Scratch> TakeScratch() {
  {
    std::lock_guard lk(g_pool_mu);
    if (!g_pool.empty()) {
      auto s = std::move(g_pool.back());
      g_pool.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<FrameCheck::Scratch>();
  s->out.resize(kDecodeScratch);
  return s;
}

void GiveScratch(std::unique_ptr<FrameCheck::Scratch> s) {
  if (!s) return;
  s->dec.Reset();
  std::lock_guard lk(g_pool_mu);
  if (g_pool.size() < kPoolMax) g_pool.push_back(std::move(s));
}

}  // namespace

bool IsSha1Hex(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- FrameCheck ----

FrameCheck::FrameCheck() : sha_(chunker::NewSha1()), scratch_(TakeScratch()) {}

FrameCheck::~FrameCheck() { release(); }

void FrameCheck::release() {
  // A small-file archive keeps its finished members until its metadata arrives: the decoder
  // (which holds a block-sized buffer) goes back as soon as a member ends.
  GiveScratch(std::move(scratch_));
}

// Sees the bytes the decoder consumed: the first four of each frame are its magic number.
util::Status FrameCheck::observe(const char* p, std::size_t n) {
  if (magic_len_ >= 4 || n == 0) return {};
  const std::size_t take = std::min<std::size_t>(4 - magic_len_, n);
  std::memcpy(magic_ + magic_len_, p, take);
  magic_len_ += static_cast<int>(take);
  if (magic_len_ < 4) return {};
  const std::uint32_t magic =
      static_cast<std::uint32_t>(magic_[0]) | static_cast<std::uint32_t>(magic_[1]) << 8 |
      static_cast<std::uint32_t>(magic_[2]) << 16 | static_cast<std::uint32_t>(magic_[3]) << 24;
  if ((magic & kSkippableMask) == kSkippableMagic) return util::Fail("lz4: skippable frame refused");
  ++frames_;
  return {};
}

util::Status FrameCheck::decode(const char* p, std::size_t n) {
  if (!scratch_) return util::Fail("lz4: no decompression context");
  compression::FrameDecoder& dec = scratch_->dec;
  std::string& out_buf = scratch_->out;
  while (n > 0) {
    std::size_t in = n, out = out_buf.size();
    auto step = dec.Decode(out_buf.data(), &out, p, &in);
    if (!step) return util::Fail(step.error());
    const std::size_t r = *step;
    if (auto st = observe(p, in); !st) return st;
    if (out > 0) {
      sha_->Write(out_buf.data(), out);
      if (also_) also_->Write(out_buf.data(), out);
      raw_size_ += static_cast<std::int64_t>(out);
    }
    hint_ = r;
    if (r == 0) magic_len_ = 0;  // the decoder stops at the end of a frame: a new one may follow
    p += in;
    n -= in;
    // Output may be pending even when all input was taken.
    if (in == 0 && out == 0) break;
  }
  // Drain what the decoder still holds for this input.
  while (hint_ != 0) {
    std::size_t in = 0, out = out_buf.size();
    auto step = dec.Decode(out_buf.data(), &out, nullptr, &in);
    if (!step) return util::Fail(step.error());
    const std::size_t r = *step;
    hint_ = r;
    if (r == 0) magic_len_ = 0;
    if (out == 0) break;
    sha_->Write(out_buf.data(), out);
    if (also_) also_->Write(out_buf.data(), out);
    raw_size_ += static_cast<std::int64_t>(out);
  }
  return {};
}

util::Status FrameCheck::Write(const char* p, std::size_t n) {
  if (failed_ || finished_) return util::Fail("object: write after failure or end");
  frame_bytes_ += static_cast<std::int64_t>(n);
  if (auto st = decode(p, n); !st) {
    failed_ = true;
    release();
    return st;
  }
  return {};
}

util::Result<std::string> FrameCheck::Finish() {
  if (failed_) return util::Fail("object: failed earlier");
  if (finished_) return util::Fail("object: finished twice");
  finished_ = true;
  release();
  if (frame_bytes_ == 0) return util::Fail("lz4: empty frame");
  if (hint_ != 0 || magic_len_ != 0) return util::Fail("lz4: truncated frame");
  return chunker::Hex(sha_->Sum());
}

// ---- ObjectWriter ----

util::Status ObjectWriter::Commit(const std::string& sha) {
  if (Sha().empty()) return util::Fail("object writer: commit before a good finish");
  if (sha != Sha()) return util::Fail("object writer: " + sha + " is not the content's digest " + Sha());
  return store_.Commit({this});
}

std::unique_ptr<util::Reader> NewFrameReader(std::unique_ptr<util::Reader> src, bool checksums) {
  return std::make_unique<FrameReader>(std::move(src), checksums);
}

}  // namespace refserver
