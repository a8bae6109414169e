/*
 * Serializes archive entries into the block layout that VArchiveReader parses. Each block is
 * prepared in the shared buf_ and sent straight to out_. Callers write a header, then that entry's
 * data, and WriteEnd last; the order is not checked here.
 */
#include "restore/varchive_writer.h"

#include <limits>

namespace restore {

namespace {

template <typename T>
void putLE(std::string& b, T v) {
  // Unsigned, so the shifts fill with zeros: 513 as int32_t becomes 01 02 00 00.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void putString(std::string& b, std::string_view s) {
  putLE<std::int32_t>(b, static_cast<std::int32_t>(s.size()));
  b.append(s);
}

}  // namespace

VArchiveWriter::VArchiveWriter(compression::Writer& out) : out_(out) {}

util::Status VArchiveWriter::WriteHeader(const VArchiveEntry& e) {
  // A longer size would turn negative in the int32_t length, which the reader takes for an empty
  // string.
  if (e.Path.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      e.LinkDest.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return util::Fail("varchive: string too long");
  buf_.clear();
  buf_.push_back(0);
  buf_.push_back(static_cast<char>(e.Type));
  putString(buf_, e.Path);
  putLE(buf_, e.Mode);
  putLE(buf_, e.Size);
  putLE(buf_, e.Uid);
  putLE(buf_, e.Gid);
  putLE(buf_, e.Mtime);
  putLE(buf_, e.Ctime);
  putString(buf_, e.LinkDest);
  return out_.Write(buf_.data(), buf_.size());
}

util::Status VArchiveWriter::WriteData(std::int8_t codec, std::string_view raw) {
  std::string payload(raw);
  if (auto st = conv_.Convert(compression::kNone, codec, payload); !st) return st;
  return WriteRawBlock(codec, payload);
}

util::Status VArchiveWriter::WriteRawBlock(std::int8_t codec, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    return util::Fail("varchive: data block too large");
  buf_.clear();
  buf_.push_back(1);
  buf_.push_back(static_cast<char>(codec));
  putLE<std::uint32_t>(buf_, static_cast<std::uint32_t>(payload.size()));
  // Six bytes precede the payload, which goes out separately to avoid copying it into buf_. Codec
  // 9 with 3 bytes gives 01 09 03 00 00 00.
  if (auto st = out_.Write(buf_.data(), buf_.size()); !st) return st;
  return out_.Write(payload.data(), payload.size());
}

util::Status VArchiveWriter::WriteEnd() {
  const char end = 9;
  return out_.Write(&end, 1);
}

}  // namespace restore
