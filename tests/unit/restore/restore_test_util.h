// Archives built in memory for the restore tests.
#pragma once

#include <cstdint>
#include <string>

#include "compression/io.h"
#include "restore/varchive_writer.h"

namespace restoretest {

// Builds an archive with the writer; every call fails the test on a write error.
class Archive {
 public:
  // The writer appends to the sink and the sink to bytes_, so str() shows what has been written so
  // far, with or without End().
  Archive() : sink_(&bytes_), w_(sink_) {}

  Archive& Dir(const std::string& path, std::int64_t mode = 0755) {
    restore::VArchiveEntry e;
    e.Type = restore::kEntryDir;
    e.Path = path;
    e.Mode = mode;
    return Header(e);
  }
  Archive& File(const std::string& path, const std::string& content = "", std::int8_t codec = 9,
                std::int64_t mode = 0644, std::int64_t mtime = 1700000000) {
    restore::VArchiveEntry e;
    e.Type = restore::kEntryFile;
    e.Path = path;
    e.Mode = mode;
    // The header carries the length of the uncompressed content. Empty content gets a header and
    // no data block.
    e.Size = static_cast<std::int64_t>(content.size());
    e.Mtime = mtime;
    Header(e);
    if (!content.empty()) Data(codec, content);
    return *this;
  }
  Archive& Link(const std::string& path, const std::string& dest) {
    restore::VArchiveEntry e;
    e.Type = restore::kEntryLink;
    e.Path = path;
    e.Mode = 0777;
    e.LinkDest = dest;
    return Header(e);
  }
  // Public so that a test can write a header whose fields do not match the data that follows.
  Archive& Header(const restore::VArchiveEntry& e) {
    check(w_.WriteHeader(e));
    return *this;
  }
  Archive& Data(std::int8_t codec, const std::string& raw) {
    check(w_.WriteData(codec, raw));
    return *this;
  }
  Archive& Raw(std::int8_t codec, const std::string& payload) {
    check(w_.WriteRawBlock(codec, payload));
    return *this;
  }
  Archive& Bytes(const std::string& b) {
    // Goes around the writer, straight into the string, so malformed input can be added.
    bytes_ += b;
    return *this;
  }
  Archive& End() {
    check(w_.WriteEnd());
    return *this;
  }
  // A reference into this object: on a temporary Archive, copy it within the same expression.
  const std::string& str() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  static void check(const util::Status& st) {
    // The exception ends the call chain at the failing step, and GoogleTest reports it as a
    // failure.
    if (!st) throw std::runtime_error("archive writer: " + st.error().message());
  }
  // Declared first because the sink and the writer are built on it.
  std::string bytes_;
  compression::StringWriter sink_;
  restore::VArchiveWriter w_;
};

// Little-endian encodings for hand-made headers.
template <typename T>
std::string LE(T v) {
  std::string out;
  // Unsigned, so that shifting a negative value does not drag its sign along.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  // Lowest byte first: a 16-bit 0x0102 gives 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  return out;
}

}  // namespace restoretest
