/*
 * Parses a tar stream pushed in pieces of whatever length. Feed gathers 512 bytes in block_,
 * header() turns them into a size, a padding count and the next state, and then data goes to the
 * callbacks and padding is dropped until the next header is due. An error from a callback ends the
 * call and is returned from Feed. Finish is for after the last Feed and tells a complete archive
 * from one cut short.
 */
#include "tar_reader.h"

#include <algorithm>
#include <cstring>

namespace refserver {

namespace {

constexpr std::size_t kBlock = 512;

// An octal field (NUL or space terminated), or a base-256 one (high bit of the first byte set).
util::Result<std::int64_t> Number(const char* f, std::size_t n) {
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (std::size_t i = 1; i < n; ++i) {
      // With v below 2^55, shifting in another byte stays below 2^63, so the cast to a signed
      // value can't turn negative.
      if (v >> 55) return util::Fail("tar: number too large");
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return static_cast<std::int64_t>(v);
  }
  std::size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  std::int64_t v = 0;
  bool any = false;
  for (; i < n && f[i] != '\0' && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '7') return util::Fail("tar: bad number field");
    // The same bound for octal: v below 2^60 times 8 plus 7 still fits. "644" gives 6, 52, then
    // 420.
    if (v >> 60) return util::Fail("tar: number too large");
    v = v * 8 + (f[i] - '0');
    any = true;
  }
  if (!any) return util::Fail("tar: empty number field");
  return v;
}

std::string Field(const char* f, std::size_t n) { return std::string(f, strnlen(f, n)); }

}  // namespace

util::Status TarReader::header() {
  const char* h = block_.data();
  // One zero block is enough to end the archive; Feed then ignores whatever else arrives.
  if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == '\0'; })) {
    state_ = State::Done;  // end of archive; what follows is padding
    return {};
  }
  auto sum = Number(h + 148, 8);
  if (!sum) return util::Fail("tar: bad header checksum field");
  std::int64_t computed = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The sum is defined with the checksum field itself read as eight spaces, since its value
    // isn't known while summing.
    computed += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  if (computed != *sum) return util::Fail("tar: header checksum mismatch");
  auto size = Number(h + 124, 12);
  if (!size || *size < 0) return util::Fail("tar: bad member size");
  char type = h[156];
  std::string name = Field(h, 100);
  if (std::memcmp(h + 257, "ustar", 5) == 0) {
    std::string prefix = Field(h + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  left_ = *size;
  // A size of 1000 leaves 488 bytes in its last block, so 24 of padding; for 1024 the outer modulo
  // turns 512 into 0.
  padding_ = static_cast<std::int64_t>((kBlock - static_cast<std::size_t>(*size % kBlock)) % kBlock);
  switch (type) {
    case '0':
    case '\0':
    case '7':
      notify_ = true;
      // The name is a local string: a callback that needs it later must copy it.
      if (auto st = cb_.Begin(name, *size); !st) return st;
      break;
    case '5':  // directory
    case 'x':  // pax extended header
    case 'g':  // pax global header
    case 'L':  // GNU long name
    case 'K':  // GNU long link name
      // The data of these members is still consumed by its size, to reach the next header, but no
      // callback sees it.
      notify_ = false;
      break;
    default:
      return util::Fail(std::string("tar: unsupported member type '") + type + "'");
  }
  state_ = State::Data;
  // An empty member ends here, with Begin and End but no Data call, without waiting for more
  // input.
  if (left_ == 0) {
    if (notify_) {
      if (auto st = cb_.End(); !st) return st;
    }
    state_ = padding_ > 0 ? State::Padding : State::Header;
  }
  return {};
}

util::Status TarReader::Feed(const char* p, std::size_t n) {
  while (n > 0) {
    switch (state_) {
      case State::Done:
        return {};
      case State::Header: {
        std::size_t take = std::min(n, kBlock - block_.size());
        block_.append(p, take);
        p += take;
        n -= take;
        if (block_.size() == kBlock) {
          auto st = header();
          // Cleared even on failure, and only after header() has finished reading from it.
          block_.clear();
          if (!st) return st;
        }
        break;
      }
      case State::Data:
      case State::Skip: {
        // Takes no more than the member has left, since one piece may also hold padding and
        // further headers.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left_));
        if (notify_) {
          if (auto st = cb_.Data(p, take); !st) return st;
        }
        p += take;
        n -= take;
        left_ -= static_cast<std::int64_t>(take);
        if (left_ == 0) {
          if (notify_) {
            if (auto st = cb_.End(); !st) return st;
          }
          state_ = padding_ > 0 ? State::Padding : State::Header;
        }
        break;
      }
      case State::Padding: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), padding_));
        p += take;
        n -= take;
        padding_ -= static_cast<std::int64_t>(take);
        if (padding_ == 0) state_ = State::Header;
        break;
      }
    }
  }
  return {};
}

util::Status TarReader::Finish() const {
  if (state_ != State::Done) return util::Fail("truncated archive");
  return {};
}

}  // namespace refserver
