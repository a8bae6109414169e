// The content store shared by all clients: one object per SHA-1 of uncompressed content, kept as
// the LZ4 frame it arrived in. An object is verified (decompressed and hashed) while it arrives and
// only then renamed under its final name, so a crash never leaves a half object behind.
#pragma once

#include <lz4frame.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chunker/rabin/chunker.h"
#include "util/error.h"
#include "util/io.h"

namespace refserver {

// 40 lower-case hexadecimal digits.
bool IsSha1Hex(std::string_view s);

// One incoming object: the LZ4 frame goes to a temporary file while it is decoded and hashed.
// Destroying a writer that was not committed removes its temporary file.
class ObjectWriter {
 public:
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The next bytes of the frame. A frame that does not decode fails here or in Finish.
  util::Status Write(const char* p, std::size_t n);
  // Ends the input: the frame must be complete. Returns the SHA-1 (hex) of the decoded content.
  util::Result<std::string> Finish();
  // Decoded bytes so far.
  std::int64_t RawSize() const { return raw_size_; }
  // Keeps the object under sha (which must be what Finish returned). An object already stored
  // under that name is kept as it is and the new copy dropped.
  util::Status Commit(const std::string& sha);

 private:
  friend class ContentStore;
  ObjectWriter(const class ContentStore& store, std::string tmp_path, int fd);
  util::Status flush();
  void releaseBuffers();
  util::Status decode(const char* p, std::size_t n);
  void discard();

  const ContentStore& store_;
  std::string tmp_path_;
  int fd_ = -1;
  std::unique_ptr<chunker::rabin::Hash> sha_;
  std::int64_t raw_size_ = 0;
  std::int64_t frame_bytes_ = 0;
  std::size_t hint_ = 1;  // 0 once a frame has ended and no other has started
  bool failed_ = false;
  bool finished_ = false;
  bool committed_ = false;

 public:
  struct Scratch;  // decoder, decode output, bytes not yet written to the file

 private:
  std::unique_ptr<Scratch> scratch_;
};

class ContentStore {
 public:
  // root/objects holds the objects, root/tmp the temporaries (same file system, for rename).
  // With sync, object files are flushed to disk before they get their final name.
  static util::Result<std::unique_ptr<ContentStore>> Open(const std::string& root, bool sync = true);

  bool Has(std::string_view sha) const;
  std::string ObjectPath(std::string_view sha) const;
  util::Result<std::unique_ptr<ObjectWriter>> NewWriter() const;
  // The decoded content of an object. Without checksums the frames' own checksums are not
  // checked: for readers that hash the content anyway.
  util::Result<std::unique_ptr<util::Reader>> OpenRaw(std::string_view sha, bool checksums = true) const;
  // Number of objects stored (walks the folders; for tests and reports).
  std::size_t Count() const;

  const std::string& root() const { return root_; }
  bool sync() const { return sync_; }

 private:
  ContentStore(std::string root, bool sync) : root_(std::move(root)), sync_(sync) {}
  std::string root_;
  bool sync_;
};

}  // namespace refserver
