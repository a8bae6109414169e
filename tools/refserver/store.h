// The content store shared by all clients: one object per SHA-1 of uncompressed content, kept as
// the LZ4 frames it arrived in. The server sees it through a small interface (put, get, has, list,
// delete by digest) so that another back end (an object store speaking S3) can hold it later; the
// local one is PackStore (pack_store.h).
//
// Guarantees every back end keeps: an object is verified (decoded and hashed) while it arrives; it
// is reachable under its digest only once its bytes are durable (unless the store was opened
// without sync) and verified; a crash never leaves a half object reachable.
#pragma once

#include <lz4frame.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunker/rabin/chunker.h"
#include "util/error.h"
#include "util/io.h"

namespace refserver {

// 40 lower-case hexadecimal digits.
bool IsSha1Hex(std::string_view s);

// Checks an object's bytes as they arrive: they must be one or more complete LZ4 frames, which it
// decodes and hashes. Skippable frames are refused: they would carry bytes that no digest covers
// and that every restore would hand back to the agent.
class FrameCheck {
 public:
  FrameCheck();
  ~FrameCheck();
  FrameCheck(const FrameCheck&) = delete;
  FrameCheck& operator=(const FrameCheck&) = delete;

  util::Status Write(const char* p, std::size_t n);
  // The input must end with the end of a frame. The SHA-1 (hex) of the decoded content.
  util::Result<std::string> Finish();
  std::int64_t RawSize() const { return raw_size_; }
  int Frames() const { return frames_; }
  // Feeds the decoded bytes to h as well, from the next write on.
  void AlsoHash(chunker::rabin::Hash* h) { also_ = h; }

  struct Scratch;  // decoder and its output buffer, reused from object to object

 private:
  util::Status decode(const char* p, std::size_t n);
  util::Status observe(const char* p, std::size_t n);
  void release();

  std::unique_ptr<chunker::rabin::Hash> sha_;
  chunker::rabin::Hash* also_ = nullptr;
  std::unique_ptr<Scratch> scratch_;
  std::int64_t raw_size_ = 0;
  std::int64_t frame_bytes_ = 0;
  std::size_t hint_ = 1;  // 0 once a frame has ended and no other has started
  unsigned char magic_[4] = {};
  int magic_len_ = 0;  // bytes of the current frame's magic number seen so far
  int frames_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// What a store knows of one object.
struct ObjectInfo {
  std::string sha;
  std::int64_t raw_size = 0;     // decoded bytes
  std::int64_t stored_size = 0;  // bytes of the frames as stored
  bool single_frame = false;     // exactly one LZ4 frame: it can travel as it is
};

class ContentStore;

// One object on its way into a store. Destroying a writer that was not committed drops the object.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The next bytes of the frames. Bytes that do not decode fail here or in Finish.
  virtual util::Status Write(const char* p, std::size_t n) = 0;
  // Ends the input. Returns the SHA-1 (hex) of the decoded content.
  virtual util::Result<std::string> Finish() = 0;
  // Decoded bytes so far.
  virtual std::int64_t RawSize() const = 0;
  // The digest Finish returned; empty before a good finish.
  virtual const std::string& Sha() const = 0;
  // Feeds the decoded bytes to h as well, from the next write on; false when this back end
  // cannot.
  virtual bool AlsoHash(chunker::rabin::Hash*) { return false; }

  // Keeps this one object under sha, which must be its digest (ContentStore::Commit).
  util::Status Commit(const std::string& sha);

 protected:
  explicit ObjectWriter(ContentStore& store) : store_(store) {}

 private:
  ContentStore& store_;
};

class ContentStore {
 public:
  // The local pack store under root (the back end the server ships with). With sync, object bytes
  // and index records are flushed to disk before an object becomes reachable.
  static util::Result<std::unique_ptr<ContentStore>> Open(const std::string& root, bool sync = true);

  virtual ~ContentStore() = default;

  // put: a writer per object, then one commit for the finished writers of a request, which makes
  // them durable and reachable together (an object already stored is kept as it is).
  virtual util::Result<std::unique_ptr<ObjectWriter>> NewWriter() = 0;
  virtual util::Status Commit(const std::vector<ObjectWriter*>& writers) = 0;

  // has
  virtual bool Has(std::string_view sha) const = 0;
  virtual std::optional<ObjectInfo> Stat(std::string_view sha) const = 0;

  // get: the decoded content (without checksums the frames' own checksums are not checked: for
  // readers that hash the content anyway), or the frames as stored.
  virtual util::Result<std::unique_ptr<util::Reader>> OpenRaw(std::string_view sha,
                                                              bool checksums = true) const = 0;
  virtual util::Status ReadStored(std::string_view sha, std::string& out) const = 0;

  // list, delete
  virtual std::vector<ObjectInfo> List() const = 0;
  virtual util::Status Delete(std::string_view sha) = 0;
  virtual std::size_t Count() const = 0;

  bool sync() const { return sync_; }

 protected:
  explicit ContentStore(bool sync) : sync_(sync) {}

 private:
  bool sync_;
};

// The decoded content of the LZ4 frames that src gives, for store back ends.
std::unique_ptr<util::Reader> NewFrameReader(std::unique_ptr<util::Reader> src, bool checksums);

}  // namespace refserver
