// The local content store: objects appended to pack files, found through an append-only index.
//
// Under root:
//   packs/NNNNNNNN.pack   "VXPACK1\n", then objects' LZ4 frames back to back; written only at
//                         its end, by one writer at a time
//   index                 fixed 64-byte records: put (digest -> pack, offset, length, decoded
//                         size, single frame) or delete (digest), each with a CRC-32 of its own
//
// A put appends the object's bytes to a pack while they are verified; the commit of a request
// flushes each pack it wrote to once, then appends the request's index records with one write and
// one flush (shared with commits that wait at the same moment), and only then makes the objects
// reachable. A crash before the records are durable leaves unreferenced bytes at the end of a pack
// (dead space), never a reachable half object. On open, records whose CRC does not match, or that
// point past the end of their pack, are ignored, and a torn last record is cut off.
//
// An older store with one file per object (objects/xx/<sha1>) is moved into packs on open, each
// object verified again on the way.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace refserver {

class PackStore final : public ContentStore {
 public:
  static util::Result<std::unique_ptr<PackStore>> Open(const std::string& root, bool sync);
  ~PackStore() override;

  util::Result<std::unique_ptr<ObjectWriter>> NewWriter() override;
  util::Status Commit(const std::vector<ObjectWriter*>& writers) override;
  bool Has(std::string_view sha) const override;
  std::optional<ObjectInfo> Stat(std::string_view sha) const override;
  util::Result<std::unique_ptr<util::Reader>> OpenRaw(std::string_view sha,
                                                      bool checksums = true) const override;
  util::Status ReadStored(std::string_view sha, std::string& out) const override;
  std::vector<ObjectInfo> List() const override;
  util::Status Delete(std::string_view sha) override;
  std::size_t Count() const override;

  const std::string& root() const { return root_; }

  struct Pack;
  using Key = std::array<unsigned char, 20>;
  struct Loc {
    std::uint32_t pack = 0;
    std::uint64_t offset = 0, length = 0;
    std::int64_t raw = 0;
    bool single = false;
  };

 private:
  friend class PackWriter;
  PackStore(std::string root, bool sync) : ContentStore(sync), root_(std::move(root)) {}

  util::Status load();
  util::Status migrate(const std::string& objects_dir);
  util::Result<std::shared_ptr<Pack>> takePack();
  void givePack(std::shared_ptr<Pack> p);
  util::Result<std::shared_ptr<Pack>> packFor(std::uint32_t id) const;
  util::Status appendIndex(const std::string& records);
  std::optional<Loc> find(std::string_view sha) const;

  std::string root_;

  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  mutable std::shared_mutex map_mu_;
  std::unordered_map<Key, Loc, KeyHash> map_;

  // Packs open for appending and not held by a writer; every pack opened so far, by id.
  mutable std::mutex packs_mu_;
  std::vector<std::shared_ptr<Pack>> free_;
  mutable std::map<std::uint32_t, std::shared_ptr<Pack>> open_;
  std::uint32_t next_pack_ = 1;
  int packs_dir_fd_ = -1;

  // The index and its group flush.
  std::mutex index_mu_;
  std::condition_variable index_cv_;
  int index_fd_ = -1;
  std::uint64_t index_size_ = 0;
  std::uint64_t written_seq_ = 0, synced_seq_ = 0;
  bool syncing_ = false;
  bool broken_ = false;  // a failed flush: what the disk holds is unknown, so nothing more is added
};

}  // namespace refserver
