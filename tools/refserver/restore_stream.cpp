#include "restore_stream.h"

#include "catalog/records.h"

namespace refserver {

namespace {
// Pieces handed from the prefetching thread to the connection: big enough that the hand-over
// costs little, few enough that a restore holds a few MiB.
constexpr std::size_t kPrefetchPiece = 1 << 20;
constexpr std::size_t kPrefetchPieces = 8;
}  // namespace

RestoreStream::RestoreStream(ClientCatalog& cat, const ContentStore& store, std::int8_t codec, FileRow root,
                             std::string bid, bool recursive, int depth)
    : cat_(cat),
      store_(store),
      codec_(codec),
      bid_(std::move(bid)),
      recursive_(recursive),
      depth_(depth),
      sink_(&buf_),
      writer_(sink_) {
  stack_.push_back(Level{{std::move(root)}, 0, 0});
}

util::Result<bool> RestoreStream::Next(std::string& out, std::size_t min_bytes) {
  out.clear();
  if (ended_) return false;
  while (buf_.size() < min_bytes) {
    if (reader_ || object_ < objects_.size()) {
      if (auto st = nextBlock(); !st) return util::Fail(st.error());
      continue;
    }
    auto more = nextEntry();
    if (!more) return util::Fail(more.error());
    if (!*more) {
      if (auto st = writer_.WriteEnd(); !st) return util::Fail(st.error());
      ended_ = true;
      break;
    }
  }
  out.swap(buf_);
  return true;
}

util::Status RestoreStream::nextBlock() {
  if (!reader_) {
    const std::string& sha = objects_[object_++];
    auto info = store_.Stat(sha);
    if (!info) return util::Fail("object " + sha + " is not in the store");
    if (info->raw_size == 0) return {};  // no data block for no content
    if (codec_ == compression::kLz4 && info->single_frame && info->stored_size <= kPassThroughMax) {
      if (auto st = store_.ReadStored(sha, block_); !st) return st;
      return writer_.WriteRawBlock(compression::kLz4, block_);
    }
    auto r = store_.OpenRaw(sha);
    if (!r) return util::Fail(r.error());
    reader_ = std::move(*r);
  }
  // Not zeroed: every byte kept is read into it. (libstdc++ 12 hands the operation the new
  // capacity, not the size asked for: the size is returned explicitly.)
  block_.resize_and_overwrite(kRestoreBlockSize, [](char*, std::size_t) { return kRestoreBlockSize; });
  std::size_t have = 0;
  while (have < kRestoreBlockSize) {
    auto n = reader_->Read(block_.data() + have, kRestoreBlockSize - have);
    if (!n) return util::Fail(n.error());
    if (*n == 0) {
      reader_.reset();
      break;
    }
    have += *n;
  }
  block_.resize(have);
  if (have == 0) return {};
  return writer_.WriteData(codec_, block_);
}

util::Result<bool> RestoreStream::nextEntry() {
  while (!stack_.empty()) {
    Level& lvl = stack_.back();
    if (lvl.next >= lvl.entries.size()) {
      stack_.pop_back();
      continue;
    }
    FileRow e = lvl.entries[lvl.next++];
    const int depth = lvl.depth;
    objects_.clear();
    object_ = 0;

    auto v = cat_.VersionAt(e.Fid, bid_);
    if (!v) return util::Fail(v.error());
    restore::VArchiveEntry h;
    h.Path = e.Path;
    bool dir = false;
    if (*v) {
      if ((*v)->Type == "deleted") continue;  // gone as of this backup
      // The agent's own metadata codec: the same reading, names mapped back to their bytes.
      const protocol::EntryMeta m = protocol::DecodeEntryMeta((*v)->Meta);
      h.Mode = m.Mode;
      h.Size = m.St_size;
      h.Uid = static_cast<std::int32_t>(m.Uid);
      h.Gid = static_cast<std::int32_t>(m.Gid);
      h.Mtime = m.St_mtime;
      h.Ctime = m.St_ctime;
      if ((*v)->Type == "Dir") {
        h.Type = restore::kEntryDir;
        h.Size = 0;
        dir = true;
      } else if ((*v)->Type == "Link") {
        h.Type = restore::kEntryLink;
        h.LinkDest = m.Link_dest;
        h.Size = 0;
      } else {
        h.Type = restore::kEntryFile;
        if ((*v)->Big) {
          auto chunks = cat_.Chunks((*v)->Vid);
          if (!chunks) return util::Fail(chunks.error());
          std::int64_t total = 0;
          for (const auto& c : *chunks) {
            objects_.push_back(c.Sha);
            total += c.End - c.Start;
          }
          h.Size = total;
        } else if (!(*v)->Sha.empty()) {
          objects_.push_back((*v)->Sha);
        }
      }
    } else if (e.Abstract == 1) {
      // An ancestor of the backed-up paths: a directory with no version of its own.
      h.Type = restore::kEntryDir;
      h.Mode = 0755;
      dir = true;
    } else {
      continue;  // not yet backed up as of this backup
    }
    if (auto st = writer_.WriteHeader(h); !st) return util::Fail(st.error());
    if (dir && recursive_ && depth < depth_) {
      auto kids = cat_.Children(e.Fid);
      if (!kids) return util::Fail(kids.error());
      if (!kids->empty()) stack_.push_back(Level{std::move(*kids), 0, depth + 1});
    }
    return true;
  }
  return false;
}

PrefetchedRestore::PrefetchedRestore(std::unique_ptr<RestoreStream> stream)
    : stream_(std::move(stream)), ready_(kPrefetchPieces), spare_(kPrefetchPieces + 4) {
  thread_ = std::jthread([this] { run(); });
}

PrefetchedRestore::~PrefetchedRestore() {
  ready_.close();  // a thread waiting for room gives up
  spare_.close();
}

void PrefetchedRestore::run() {
  while (true) {
    std::string piece = spare_.try_recv().value_or(std::string());
    auto more = stream_->Next(piece, kPrefetchPiece);
    if (!more) {
      error_ = more.error();
      ready_.close();
      return;
    }
    if (!piece.empty() && !ready_.send(std::move(piece))) return;  // the connection went
    if (!*more) {
      ready_.close();
      return;
    }
  }
}

util::Result<std::optional<std::string>> PrefetchedRestore::Next() {
  std::optional<std::string> piece = ready_.recv();
  if (!piece && error_) return util::Fail(*error_);
  return piece;
}

void PrefetchedRestore::Recycle(std::string piece) {
  piece.clear();
  if (!spare_.closed()) spare_.send(std::move(piece));
}

}  // namespace refserver
