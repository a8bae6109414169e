/*
 * Turns a one-byte format code into a stream wrapped around the caller's source or destination,
 * and re-encodes whole strings by chaining such a reader to such a writer. A conversion pulls
 * decoded bytes through one copy loop into a writer that ends in a scratch string. Only after that
 * writer has closed without error are the two strings swapped, which is what keeps the input
 * intact on failure.
 */
#include "compression/compression.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "compression/gzip.h"
#include "compression/lz4.h"

namespace compression {

namespace {

constexpr std::size_t kCopyPiece = 1 << 20;

util::Error UnknownCode(std::int8_t code) {
  return util::Error("unknown compression algorithm: " + std::to_string(static_cast<int>(code)));
}

// Code 9: the destination itself.
class PassWriter final : public WriteCloser {
 public:
  explicit PassWriter(WriteCloser& dst) : dst_(dst) {}
  util::Status Write(const char* p, std::size_t n) override { return dst_.Write(p, n); }
  util::Status Close() override { return dst_.Close(); }

 private:
  WriteCloser& dst_;
};

// Code 9: the source itself.
class PassReader final : public util::Reader {
 public:
  explicit PassReader(util::Reader& src) : src_(src) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override { return src_.Read(buf, n); }

 private:
  util::Reader& src_;
};

util::Status CopyWith(Writer& dst, util::Reader& src, std::string& piece) {
  // Only ever grows: a larger buffer from the caller is used at its full size for each read.
  if (piece.size() < kCopyPiece) piece.resize(kCopyPiece);
  while (true) {
    auto n = src.Read(piece.data(), piece.size());
    if (!n) return util::Fail(n.error());
    if (*n == 0) return {};
    if (auto st = dst.Write(piece.data(), *n); !st) return st;
  }
}

}  // namespace

// Once the data is used up k is 0, which the callers take as the end of the stream.
util::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

util::Status Copy(Writer& dst, util::Reader& src) {
  std::string piece;
  return CopyWith(dst, src, piece);
}

util::Status Copy(Writer& dst, util::Reader& src, std::string& piece) { return CopyWith(dst, src, piece); }

util::Result<std::unique_ptr<WriteCloser>> NewCompressionWriter(std::int8_t code, WriteCloser& dst) {
  switch (code) {
    case kGzip: {
      auto w = GzipWriter::New(&dst, GzipOptions{.level = 1});
      if (!w) return util::Fail(w.error());
      return std::unique_ptr<WriteCloser>(std::move(*w));
    }
    case kLz4: {
      auto w = Lz4Writer::New(&dst, Lz4Options{});
      if (!w) return util::Fail(w.error());
      return std::unique_ptr<WriteCloser>(std::move(*w));
    }
    case kNone:
      return std::unique_ptr<WriteCloser>(new PassWriter(dst));
  }
  return util::Fail(UnknownCode(code));
}

util::Result<std::unique_ptr<util::Reader>> NewCompressionReader(std::int8_t code, util::Reader& src) {
  switch (code) {
    case kGzip: {
      auto r = GzipReader::New(&src);
      if (!r) return util::Fail(r.error());
      return std::unique_ptr<util::Reader>(std::move(*r));
    }
    case kLz4: {
      auto r = Lz4Reader::New(&src);
      if (!r) return util::Fail(r.error());
      return std::unique_ptr<util::Reader>(std::move(*r));
    }
    case kNone:
      return std::unique_ptr<util::Reader>(new PassReader(src));
  }
  return util::Fail(UnknownCode(code));
}

util::Status Converter::Convert(std::int8_t from, std::int8_t to, std::string& buf) {
  // Comes before any codec is built, so equal codes are not checked: 5 to 5 succeeds.
  if (from == to) return {};
  // Also drops the partial output of a conversion that failed midway.
  scratch_.clear();
  // A view of buf, not a copy: buf must stay unchanged until the copy loop has ended.
  StringReader src(buf);
  auto reader = NewCompressionReader(from, src);
  if (!reader) return util::Wrapf("failed to create decompression reader", reader.error());
  // The writer for code 9 passes Close on to its destination, so it needs one that can be closed.
  // Declared before `owned`, so that it outlives the writer that refers to it.
  NopCloser dst(sink_);
  std::unique_ptr<WriteCloser> owned;
  WriteCloser* writer = nullptr;
  if (to == kLz4) {
    if (!lz4_) {
      // Two blocks at once builds the frame here, the same bytes as liblz4's frame compressor,
      // which clears a whole block's buffer at every frame start: costly for small buffers.
      auto w = Lz4Writer::New(&sink_, Lz4Options{.concurrency = 2});
      if (!w) return util::Wrapf("failed to create compression writer", w.error());
      lz4_ = std::move(*w);
    }
    // A closed writer refuses further writes, and a failed conversion can leave a frame half
    // built; the reset clears both states.
    lz4_->Reset(&sink_);
    writer = lz4_.get();
  } else {
    auto w = NewCompressionWriter(to, dst);
    if (!w) return util::Wrapf("failed to create compression writer", w.error());
    owned = std::move(*w);
    writer = owned.get();
  }
  if (auto st = CopyWith(*writer, **reader, copy_buf_); !st) return st;
  // Must precede the swap: closing is what writes out the pending data and the end of the stream.
  if (auto st = writer->Close(); !st) return util::Wrapf("failed to close compression writer", st.error());
  buf.swap(scratch_);  // the old contents become the next conversion's scratch
  return {};
}

}  // namespace compression
