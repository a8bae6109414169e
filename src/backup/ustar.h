// A minimal POSIX ustar writer for archives built in memory: regular-file members only, owner ids
// and modification time 0, no link names. The small-file senders need nothing more, and writing
// the 512-byte headers by hand avoids a library round trip per member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compression/io.h"
#include "util/error.h"

namespace backup {

inline constexpr std::size_t kTarBlockSize = 512;

class UstarWriter {
 public:
  // Appends to dst, which must outlive the writer.
  explicit UstarWriter(std::string& dst) : dst_(dst), content_(&dst) {}

  // Starts a regular-file member of `size` bytes; the previous member must be complete.
  // Either the whole header is written or nothing.
  util::Status WriteHeader(std::string_view name, std::uint32_t mode, std::int64_t size);
  // Content of the current member; more than its declared size is refused.
  util::Status Write(std::string_view data);

  // A member whose size is known only at its end, so that its content can be produced straight
  // into the archive: BeginMember leaves room for the header, the content goes through
  // Content(), EndMember writes the header into the room, DropMember takes the member out again.
  util::Status BeginMember();
  compression::Writer& Content() { return content_; }
  // Fails, leaving the member out, when the name or the size cannot be encoded.
  util::Status EndMember(std::string_view name, std::uint32_t mode);
  void DropMember();

  // Pads the last member and writes the two zero blocks that end the archive.
  util::Status Close();

 private:
  util::Status padMember();

  std::string& dst_;
  compression::StringWriter content_;
  std::int64_t remaining_ = 0;               // content bytes the current member still expects
  std::int64_t written_ = 0;                 // content bytes of the current member so far
  std::size_t open_at_ = std::string::npos;  // header offset of a member begun and not ended
  bool closed_ = false;
};

// The 512-byte ustar header of a regular file (exposed for tests).
util::Result<std::string> UstarHeader(std::string_view name, std::uint32_t mode, std::int64_t size);

}  // namespace backup
