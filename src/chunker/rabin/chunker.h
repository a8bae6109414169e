// Content-defined chunking with a rolling Rabin fingerprint over a 16-byte window.
//
// A chunk of n bytes ends at the first n >= MinSize where the fingerprint of the window ending at
// its last byte, ANDed with the size mask, is zero, or at n = MaxSize; the last chunk of a stream
// may be shorter than MinSize. The first MinSize - 16 bytes of a chunk are not fingerprinted (with
// a MinSize under 16, none is skipped).
// Boundaries depend only on the bytes, never on how the input splits its reads. While cutting, the
// chunker hashes each chunk and the whole stream, and hands back a copy of each chunk's bytes.
//
// One chunker serves one stream and one task; only the polynomial tables are shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunker/rabin/polynomials.h"
#include "chunker/rabin/scanner.h"
#include "chunker/rabin/tables.h"
#include "compression/buffer.h"
#include "util/error.h"
#include "util/file_map.h"
#include "util/io.h"

namespace chunker::rabin {

// A running digest. A failing write is fatal.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Write(const char* p, std::size_t n) = 0;
  // The digest of everything written since the last Reset; writing may go on afterwards.
  virtual std::string Sum() const = 0;
  virtual void Reset() = 0;
};

struct Chunk {
  std::uint64_t Start = 0;   // stream offset of the first byte
  std::uint64_t Length = 0;  // bytes
  Pol Cut;                   // fingerprint at the cut
  std::string Digest;        // chunk hash of the chunk's bytes (empty without one)
  std::string FullDigest;    // stream hash of the stream up to the chunk's last byte
  std::string Data;          // the chunk's bytes, the caller's own copy
};

class Chunker {
 public:
  // Read size: the input is read in blocks of this many bytes, each filled completely except at
  // the end of the stream.
  static constexpr std::size_t kReadSize = 512 * 1024;
  // A regular file read from its start is mapped rather than read (no copy out of the page
  // cache), this many bytes at a time; one opened to be read past the cache is read in blocks of
  // kReadSize that land on block boundaries of the buffer.
  static constexpr std::size_t kMapStep = 1 << 20;

  // rd is not owned and must outlive the chunker (or be replaced by Reset). Either hash may be
  // null. The size mask is 2^floor(log2(avg_size)) - 1.
  static Chunker New(util::Reader* rd, Pol pol, std::unique_ptr<Hash> h, std::unique_ptr<Hash> fullh,
                     std::uint64_t avg_size, std::uint64_t min_size, std::uint64_t max_size);

  Chunker(Chunker&&) noexcept = default;
  Chunker& operator=(Chunker&&) noexcept = default;

  // The next chunk; nullopt at the end of the stream, and from then on. Read errors are returned
  // as they are and the chunk in progress is lost; the chunker then keeps returning that error.
  // "polynomial is not set" without a polynomial; a polynomial of degree outside 8..56 is refused
  // too, as the 64-bit window cannot hold it.
  util::Result<std::optional<Chunk>> Next();

  // Starts over on a new stream (stream hash included), keeping buffers and tables.
  void Reset(util::Reader* rd);
  // Whether the stream is read through a mapping (see kMapStep).
  bool mapped() const { return map_ != nullptr; }

  // Leave Data empty: for callers that only want boundaries and digests.
  void set_keep_data(bool keep) { keep_data_ = keep; }
  // The bytes of the chunk Next returned last, without a copy; valid until the next call to Next
  // or Reset.
  std::string_view LastBytes() const { return last_; }
  // Done with LastBytes before the next call to Next: a mapped file lets its pages go now rather
  // than while the caller waits to hand its copy on. An error when the file shrank while the
  // caller read them: what it read must not be used.
  util::Status DropLast();
  // Whether every byte of the chunk Next returned last is zero.
  bool LastZero() const { return last_zero_; }
  // Replaces the stream hash and returns the old one with its state, so that a caller may carry
  // the stream digest on elsewhere (FullDigest stays empty while there is none).
  std::unique_ptr<Hash> SwapStreamHash(std::unique_ptr<Hash> h) {
    std::swap(h, fullh_);
    return h;
  }
  // Chooses the scanner, for tests and benchmarks; impl must be supported.
  void UseScanner(Scanner::Impl impl);

  std::uint64_t size_mask() const { return size_mask_; }
  std::uint64_t min_size() const { return min_size_; }
  std::uint64_t max_size() const { return max_size_; }
  const Tables* tables() const { return tables_; }

 private:
  Chunker() = default;
  void reset();
  void slide(std::uint8_t b);
  void open(util::Reader* rd);
  util::Result<std::size_t> fill();
  util::Result<std::size_t> fillMapped();
  util::Status checkMapped();
  // Byte 0 of the offsets below: the read buffer, or the file's first byte when mapped.
  const char* bytes() const { return map_ ? map_->data() : chunkbuf_.data(); }
  const std::uint8_t* buf() const { return reinterpret_cast<const std::uint8_t*>(bytes()); }
  void feed(std::size_t end);
  std::uint64_t fingerprint() const;
  Chunk take(std::size_t n);

  Pol pol_;
  int pol_shift_ = 0;
  const Tables* tables_ = nullptr;
  util::Reader* rd_ = nullptr;
  bool closed_ = false;
  // Bytes read but not yet returned. The current chunk starts at begin_, and each read block is
  // read straight onto the end, so the chunk's bytes and the window are always contiguous. The
  // rest is moved to the front only before a read, so small chunks do not move it again and again.
  // A mapped file needs neither: offsets are the file's own, and pages before the current chunk
  // are let go of as it moves on.
  compression::LargeBuffer chunkbuf_;
  std::unique_ptr<util::FileMap> map_;
  bool direct_ = false;  // the file is read past the page cache, in aligned blocks
  std::size_t begin_ = 0;
  std::array<std::uint8_t, kWindowSize> window_{};
  int wpos_ = 0;
  // End of the valid bytes from bytes(); the next unprocessed one is at begin_ + count_.
  std::size_t bmax_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t pre_ = 0;
  std::uint64_t digest_ = 0;
  std::unique_ptr<Hash> h_;
  std::unique_ptr<Hash> fullh_;
  std::uint64_t size_mask_ = 0;
  std::uint64_t min_size_ = 0;
  std::uint64_t max_size_ = 0;

  std::uint64_t slid_ = 0;  // bytes slid into the window since the last reset
  std::size_t hashed_ = 0;  // bytes of the current chunk already given to the hashes
  Scanner scanner_;
  bool keep_data_ = true;
  std::string_view last_;
  bool last_zero_ = false;
  // Every byte of the current chunk fed so far is zero, and the chunk hash has not seen them yet:
  // zero regions (unused space of volumes, sparse files) are common, and a zero chunk's digest
  // depends on its length only, so it is computed once per length.
  bool zero_run_ = true;
  std::vector<std::pair<std::uint64_t, std::string>> zero_digests_;
  std::optional<util::Error> err_;
};

}  // namespace chunker::rabin
