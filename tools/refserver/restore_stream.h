// The restore archive of one catalog entry, produced piece by piece as the connection takes it:
// the entry, then (recursively) its descendants as they were in one backup. With LZ4 blocks, an
// object stored as one LZ4 frame travels as it is, one data block, without being decoded and
// encoded again; any other object is decoded and cut into data blocks of at most 1 MiB.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "compression/io.h"
#include "restore/varchive_writer.h"
#include "store.h"
#include "util/chan.h"
#include "util/error.h"

namespace refserver {

inline constexpr std::size_t kRestoreBlockSize = 1 << 20;
// Largest stored frame sent as it is: the agent's frames are at most about 15 MiB (a chunk), and
// readers hold a whole block in memory (the agent accepts up to 64 MiB).
inline constexpr std::int64_t kPassThroughMax = 32 << 20;

class RestoreStream {
 public:
  // bid is a backup id already resolved (never "0"); depth bounds the levels below the root.
  RestoreStream(ClientCatalog& cat, const ContentStore& store, std::int8_t codec, FileRow root,
                std::string bid, bool recursive, int depth);

  // The next piece of the archive in out, whose earlier content is dropped; its memory is used
  // for a later piece (pieces are megabytes: fresh ones would cost a page fault per page). The
  // piece holds at least min_bytes unless the archive ends in it. False once the end block has
  // been given.
  util::Result<bool> Next(std::string& out, std::size_t min_bytes = 1);

 private:
  struct Level {
    std::vector<FileRow> entries;
    std::size_t next = 0;
    int depth = 0;
  };
  util::Result<bool> nextEntry();  // false when no entry is left
  util::Status nextBlock();        // the next data block of the current content, if any

  ClientCatalog& cat_;
  const ContentStore& store_;
  std::int8_t codec_;
  std::string bid_;
  bool recursive_;
  int depth_;
  std::vector<Level> stack_;

  std::string buf_;
  compression::StringWriter sink_;
  restore::VArchiveWriter writer_;
  bool ended_ = false;

  // Content of the file being written.
  std::vector<std::string> objects_;  // content objects still to read, in order
  std::size_t object_ = 0;
  std::unique_ptr<util::Reader> reader_;  // decoded content of the current object
  std::string block_;
};

// Runs a RestoreStream on a thread of its own, a few pieces ahead of the connection, so that
// reading the store (a wait on the disk when its cache is cold) overlaps sending.
class PrefetchedRestore {
 public:
  explicit PrefetchedRestore(std::unique_ptr<RestoreStream> stream);
  ~PrefetchedRestore();
  PrefetchedRestore(const PrefetchedRestore&) = delete;
  PrefetchedRestore& operator=(const PrefetchedRestore&) = delete;

  // The next piece; nullopt at the end of the archive.
  util::Result<std::optional<std::string>> Next();
  // Gives a piece's memory back for a later piece.
  void Recycle(std::string piece);

 private:
  void run();

  std::unique_ptr<RestoreStream> stream_;
  util::Chan<std::string> ready_;
  util::Chan<std::string> spare_;
  std::optional<util::Error> error_;  // written by the thread before it closes ready_
  std::jthread thread_;               // last: joined before the rest goes
};

}  // namespace refserver
