/*
 * Stores content objects by SHA-1 in large pack files, with an index log of fixed-size records
 * that is replayed into a map in memory at opening. A writer borrows a pack, checks and appends
 * its bytes, and gives the pack back in Finish. The object becomes readable only after Commit has
 * flushed the pack, appended the index record and entered it in the map, in that order. Reads copy
 * the location out of the map and use a shared pack descriptor. Packs, index and map have a mutex
 * each, and none is taken while another is held.
 */
#include "pack_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "util/strings.h"

namespace refserver {

namespace {

constexpr char kPackMagic[8] = {'V', 'X', 'P', 'A', 'C', 'K', '1', '\n'};
// Also the offset of the first object in a pack: load rejects a put record that points below it.
constexpr std::uint64_t kPackHeader = sizeof kPackMagic;
// A pack takes no new object once it is this large (the last one may end past it).
constexpr std::uint64_t kPackTarget = 256ull << 20;
constexpr std::size_t kRecordSize = 64;
constexpr std::uint8_t kPut = 1, kDelete = 2;
constexpr std::uint8_t kFlagSingleFrame = 1;
// The network hands over a few KiB at a time: bytes go to the pack in pieces of this size.
constexpr std::size_t kFlushSize = 1 << 20;
constexpr std::size_t kMaxOpenPacks = 128;
// Objects per migration commit. A larger batch needs fewer flushes but keeps more finished writers
// and old files waiting.
constexpr std::size_t kMigrateBatch = 256;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops because pwrite may take fewer bytes than asked. The explicit offset leaves the
// descriptor's file position out of play, so threads can share one descriptor.
util::Status PWriteAll(int fd, const char* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Reads exactly n bytes, or fails (a file shorter than that included).
util::Status PReadAll(int fd, char* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::Fail(std::strerror(errno));
    }
    if (r == 0) return util::Fail("unexpected end of file");
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return {};
}

// Leaves k untouched when the name is refused. The digit arithmetic covers 0-9 and a-f only, so
// the check has to come first; "a7" gives 10 << 4 | 7 = 167.
bool HexToKey(std::string_view hex, PackStore::Key& k) {
  if (!IsSha1Hex(hex)) return false;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<unsigned char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return true;
}

std::string KeyToHex(const PackStore::Key& k) {
  return util::Hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Lowest byte first, whatever the machine's own order: 0x1234 in 4 bytes becomes 34 12 00 00.
void PutLE(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t GetLE(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Record: "VXI", kind, pack (4), offset (8), length (8), decoded size (8), digest (20), flags (1),
// zeros (7), CRC-32 of the 60 bytes before it (4); little-endian.
std::string EncodeRecord(std::uint8_t kind, const PackStore::Key& k, const PackStore::Loc& loc) {
  // The initializer zeroes the rest of the array, so the unused bytes 53 to 59 have a defined
  // value when the CRC is taken over them.
  unsigned char r[kRecordSize] = {'V', 'X', 'I', kind};
  PutLE(r + 4, loc.pack, 4);
  PutLE(r + 8, loc.offset, 8);
  PutLE(r + 16, loc.length, 8);
  PutLE(r + 24, static_cast<std::uint64_t>(loc.raw), 8);
  std::memcpy(r + 32, k.data(), k.size());
  r[52] = loc.single ? kFlagSingleFrame : 0;
  PutLE(r + 60, ::crc32(0L, r, 60), 4);
  return std::string(reinterpret_cast<const char*>(r), kRecordSize);
}

// The kind of a good record (0 for a damaged one).
std::uint8_t DecodeRecord(const unsigned char* r, PackStore::Key& k, PackStore::Loc& loc) {
  // The fields are read only once the CRC matches. An unknown kind also gives 0 but leaves k and
  // loc filled, so callers test the kind before using them.
  if (r[0] != 'V' || r[1] != 'X' || r[2] != 'I') return 0;
  if (GetLE(r + 60, 4) != ::crc32(0L, r, 60)) return 0;
  loc.pack = static_cast<std::uint32_t>(GetLE(r + 4, 4));
  loc.offset = GetLE(r + 8, 8);
  loc.length = GetLE(r + 16, 8);
  loc.raw = static_cast<std::int64_t>(GetLE(r + 24, 8));
  std::memcpy(k.data(), r + 32, k.size());
  loc.single = (r[52] & kFlagSingleFrame) != 0;
  return r[3] == kPut || r[3] == kDelete ? r[3] : 0;
}

std::string PackName(std::uint32_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "%08u.pack", id);
  return name;
}

// The id of a pack file name, 0 for any other name.
std::uint32_t PackId(const std::string& name) {
  // Eight digits and the suffix make 13 characters: "00000012.pack" gives 12. Since 0 means no
  // pack, "00000000.pack" is ignored too.
  if (name.size() != 13 || !name.ends_with(".pack")) return 0;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    id = id * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  return id;
}

util::Status FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail(Errno("open " + dir));
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the value that fsync left is put back for the message.
  const int err = errno;
  ::close(fd);
  errno = err;
  if (rc != 0) return util::Fail(Errno("fsync " + dir));
  return {};
}

}  // namespace

// Shared by its writer, its readers and the open_ table. The descriptor closes when the last of
// them lets go, so dropping a pack from open_ never cuts off a read under way. In a pack that
// packFor opened for reading, size stays 0.
struct PackStore::Pack {
  std::uint32_t id = 0;
  int fd = -1;
  // The end of its bytes; changed only by the writer that holds the pack.
  std::uint64_t size = 0;
  ~Pack() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t PackStore::KeyHash::operator()(const Key& k) const noexcept {
  // The leading bytes of the digest serve as the hash; memcpy copes with a key that is not aligned
  // for size_t.
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);  // digests are uniform already
  return h;
}

namespace {

// A range of a pack file.
class PackRange final : public util::Reader {
 public:
  PackRange(std::shared_ptr<PackStore::Pack> pack, std::uint64_t off, std::uint64_t len)
      : pack_(std::move(pack)), off_(off), left_(len) {}
  // Delivers what one pread returns, possibly less than n, and 0 only at the end of the range.
  // Each reader keeps its own offset, so several can read one pack while a writer extends it.
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ == 0) return std::size_t{0};
    // Capped at the object's end: with 100 bytes left and a buffer of 4096 only 100 are asked for,
    // never bytes of the next object.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    while (true) {
      ssize_t r = ::pread(pack_->fd, buf, k, static_cast<off_t>(off_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return util::Fail(Errno("read pack " + std::to_string(pack_->id)));
      if (r == 0) return util::Fail("pack " + std::to_string(pack_->id) + " ends inside an object");
      off_ += static_cast<std::uint64_t>(r);
      left_ -= static_cast<std::uint64_t>(r);
      return static_cast<std::size_t>(r);
    }
  }

 private:
  std::shared_ptr<PackStore::Pack> pack_;
  std::uint64_t off_, left_;
};

}  // namespace

// One object being appended to a pack, which it holds alone from its first byte to Finish.
class PackWriter final : public ObjectWriter {
 public:
  // The object starts where the last finished one ended. The pack's size stays as it is until
  // Finish, so a dropped object leaves no trace in it.
  PackWriter(PackStore& store, std::shared_ptr<PackStore::Pack> pack)
      : ObjectWriter(store), store_(store), pack_(std::move(pack)), start_(pack_->size) {}
  ~PackWriter() override { drop(); }

  util::Status Write(const char* p, std::size_t n) override {
    if (!held_) return util::Fail("object writer: write after failure or end");
    // The check sees the bytes before they are buffered, so a piece it refuses never reaches the
    // pack; what earlier flushes wrote is cut off by drop.
    if (auto st = check_.Write(p, n); !st) {
      drop();
      return st;
    }
    pending_.append(p, n);
    if (pending_.size() >= kFlushSize) {
      if (auto st = flush(); !st) {
        drop();
        return st;
      }
    }
    return {};
  }

  // Gives the pack back before Commit, so another writer can append while this object still waits
  // for its index record. A non-empty sha_ is the mark of success that Commit looks for. Bytes
  // finished but never committed stay in the pack with no record pointing at them.
  util::Result<std::string> Finish() override {
    if (!held_) return util::Fail("object writer: finish after failure or end");
    auto sha = check_.Finish();
    if (!sha) {
      drop();
      return util::Fail(sha.error());
    }
    if (auto st = flush(); !st) {
      drop();
      return util::Fail(st.error());
    }
    // A small-file archive keeps its members' writers until its metadata arrives: their
    // buffers go now.
    std::string().swap(pending_);
    // Must come before givePack, which compares the size with the target, and before the next
    // writer, which starts from it: after a first object of 300 bytes it is 8 + 300 = 308.
    pack_->size = start_ + written_;
    held_ = false;
    store_.givePack(pack_);
    sha_ = *sha;
    return sha_;
  }

  std::int64_t RawSize() const override { return check_.RawSize(); }
  const std::string& Sha() const override { return sha_; }
  bool AlsoHash(chunker::rabin::Hash* h) override {
    check_.AlsoHash(h);
    return true;
  }

  const PackStore* owner() const { return &store_; }
  PackStore::Pack& pack() const { return *pack_; }
  // Meaningful only after Finish, when written_ is the whole stored length.
  PackStore::Loc loc() const {
    return PackStore::Loc{pack_->id, start_, written_, check_.RawSize(), check_.Frames() == 1};
  }

 private:
  util::Status flush() {
    if (pending_.empty()) return {};
    if (auto st = PWriteAll(pack_->fd, pending_.data(), pending_.size(), start_ + written_); !st)
      return util::Wrapf("write pack " + std::to_string(pack_->id), st.error());
    // Advances only after a complete write, so start_ + written_ is always the place of the next
    // piece.
    written_ += pending_.size();
    pending_.clear();
    return {};
  }

  // Gives the pack back without this object's bytes (the next object overwrites them anyway).
  void drop() {
    // After Finish the pack may already belong to another writer, and truncating it would destroy
    // that one's bytes; held_ turns the destructor's call into nothing.
    if (!held_) return;
    held_ = false;
    std::string().swap(pending_);
    if (written_ > 0) (void)::ftruncate(pack_->fd, static_cast<off_t>(start_));
    store_.givePack(pack_);
  }

  PackStore& store_;
  std::shared_ptr<PackStore::Pack> pack_;
  // Has to be declared after pack_: the constructor sets it from pack_->size, and members are
  // initialized in order of declaration.
  const std::uint64_t start_;
  std::uint64_t written_ = 0;
  bool held_ = true;
  FrameCheck check_;
  std::string pending_;
  std::string sha_;
};

// ---- opening ----

util::Result<std::unique_ptr<ContentStore>> ContentStore::Open(const std::string& root, bool sync) {
  auto s = PackStore::Open(root, sync);
  if (!s) return util::Fail(s.error());
  return std::unique_ptr<ContentStore>(std::move(*s));
}

util::Result<std::unique_ptr<PackStore>> PackStore::Open(const std::string& root, bool sync) {
  std::unique_ptr<PackStore> s(new PackStore(root, sync));
  // On failure the store is destroyed here, and its destructor closes the descriptors opened so
  // far.
  if (auto st = s->load(); !st) return util::Fail(st.error());
  return s;
}

PackStore::~PackStore() {
  if (index_fd_ >= 0) ::close(index_fd_);
  if (packs_dir_fd_ >= 0) ::close(packs_dir_fd_);
}

// The order matters: pack sizes first, because index records are checked against them; then the
// index; then the old layout, whose migration needs the filled map and an index ready for
// appending.
util::Status PackStore::load() {
  const std::string packs = root_ + "/packs";
  std::error_code ec;
  std::filesystem::create_directories(packs, ec);
  if (ec) return util::Fail("create " + packs + ": " + ec.message());
  for (const std::string& d : {root_, packs}) {
    if (::chmod(d.c_str(), 0700) != 0) return util::Fail(Errno("chmod " + d));
  }
  packs_dir_fd_ = ::open(packs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (packs_dir_fd_ < 0) return util::Fail(Errno("open " + packs));

  // The packs on disk and how far each goes; one whose header is damaged holds nothing.
  std::map<std::uint32_t, std::uint64_t> sizes;
  for (const auto& e : std::filesystem::directory_iterator(packs, ec)) {
    const std::uint32_t id = PackId(e.path().filename().string());
    if (id == 0) continue;
    // Damaged packs count too: takePack creates its file with O_EXCL and would fail on a name in
    // use.
    next_pack_ = std::max(next_pack_, id + 1);
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::Fail(Errno("open " + e.path().string()));
    struct stat st {};
    char head[kPackHeader];
    const bool good = ::fstat(fd, &st) == 0 && PReadAll(fd, head, sizeof head, 0) &&
                      std::memcmp(head, kPackMagic, sizeof head) == 0;
    ::close(fd);
    sizes[id] = good ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  if (ec) return util::Fail("list " + packs + ": " + ec.message());

  const std::string index = root_ + "/index";
  const bool created = ::access(index.c_str(), F_OK) != 0;
  index_fd_ = ::open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (index_fd_ < 0) return util::Fail(Errno("open " + index));
  if (::fchmod(index_fd_, 0600) != 0) return util::Fail(Errno("chmod " + index));
  struct stat ist {};
  if (::fstat(index_fd_, &ist) != 0) return util::Fail(Errno("stat " + index));
  const std::uint64_t size = static_cast<std::uint64_t>(ist.st_size);
  // Whole records only: a size of 200 gives 200 - 200 % 64 = 192, which is three records, with 8
  // torn bytes left over.
  const std::uint64_t whole = size - size % kRecordSize;
  std::string buf;
  // Replays in file order, up to 1 MiB at a time, so the last valid record of a digest decides:
  // put, delete, put leaves it stored. A damaged record is passed over alone, since the fixed size
  // keeps the following ones aligned.
  for (std::uint64_t off = 0; off < whole;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(whole - off, kRecordSize * 16384));
    buf.resize(n);
    if (auto st = PReadAll(index_fd_, buf.data(), n, off); !st)
      return util::Wrapf("read " + index, st.error());
    for (std::size_t i = 0; i < n; i += kRecordSize) {
      Key k;
      Loc loc;
      const std::uint8_t kind = DecodeRecord(reinterpret_cast<const unsigned char*>(buf.data() + i), k, loc);
      // A new pack never takes the number of one that records name, even a pack now gone: those
      // records would point into it at the next opening.
      if (kind == kPut && loc.pack < UINT32_MAX) next_pack_ = std::max(next_pack_, loc.pack + 1);
      if (kind == kDelete) {
        map_.erase(k);
      } else if (kind == kPut) {
        auto it = sizes.find(loc.pack);
        // The last test catches a sum that wraps around 64 bits and so looks small enough. A pack
        // with a damaged header has size 0 here, which makes each of its records fail.
        if (it == sizes.end() || loc.offset < kPackHeader || loc.offset + loc.length > it->second ||
            loc.offset + loc.length < loc.offset)
          continue;  // its bytes are not there: never reachable
        map_.insert_or_assign(k, loc);
      }
    }
    off += n;
  }
  // A torn last record: cut off, so that the next ones are whole.
  if (whole != size && ::ftruncate(index_fd_, static_cast<off_t>(whole)) != 0)
    return util::Fail(Errno("truncate " + index));
  // appendIndex writes at this offset and moves it on; it does not ask the file for its end.
  index_size_ = whole;
  // A new file's name is durable only once its folder is flushed; otherwise a crash could lose the
  // index with all its records.
  if (created && sync()) {
    if (auto st = FsyncDir(root_); !st) return st;
  }

  // Leftovers of the one-file-per-object layout: temporaries (half objects) and objects.
  std::filesystem::remove_all(root_ + "/tmp", ec);
  if (std::filesystem::exists(root_ + "/objects", ec)) return migrate(root_ + "/objects");
  return {};
}

// Can be interrupted and run again: an old file is removed only after the commit that stored its
// content. A crash between the two leaves a file that the next opening finds through Has and
// simply deletes.
util::Status PackStore::migrate(const std::string& objects_dir) {
  std::vector<std::unique_ptr<ObjectWriter>> batch;
  std::vector<std::string> files;
  std::size_t left = 0;
  auto commit = [&]() -> util::Status {
    std::vector<ObjectWriter*> ws;
    for (auto& w : batch) ws.push_back(w.get());
    if (auto st = Commit(ws); !st) return st;
    std::error_code ec;
    for (const auto& f : files) std::filesystem::remove(f, ec);
    batch.clear();
    files.clear();
    return {};
  };
  std::error_code ec;
  std::string buf(1 << 20, '\0');
  for (const auto& e : std::filesystem::recursive_directory_iterator(objects_dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    if (!IsSha1Hex(name)) {
      ++left;
      continue;
    }
    if (Has(name)) {
      std::filesystem::remove(e.path(), ec);
      continue;
    }
    auto in = util::FileReader::Open(e.path().string());
    if (!in) return util::Wrapf("migrate", in.error());
    auto w = NewWriter();
    if (!w) return util::Fail(w.error());
    util::Status st;
    while (st) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return util::Wrapf("migrate " + e.path().string(), n.error());
      if (*n == 0) break;
      st = (*w)->Write(buf.data(), *n);
    }
    // After a failed Write the writer has already given its pack back, so Finish is skipped and
    // the first error is kept for the message.
    auto sha = st ? (*w)->Finish() : util::Result<std::string>(util::Fail(st.error()));
    if (!sha || *sha != name) {
      // Not the content its name says: left where it is, never reachable.
      std::fprintf(stderr, "pack store: %s not migrated: %s\n", e.path().c_str(),
                   sha ? ("content is " + *sha).c_str() : sha.error().message().c_str());
      ++left;
      continue;
    }
    batch.push_back(std::move(*w));
    files.push_back(e.path().string());
    // Each writer finishes before the next one is created, so a batch tends to fill the same pack
    // and costs few flushes.
    if (batch.size() >= kMigrateBatch) {
      if (auto cst = commit(); !cst) return cst;
    }
  }
  if (ec) return util::Fail("list " + objects_dir + ": " + ec.message());
  if (auto cst = commit(); !cst) return cst;
  // A single file kept back keeps the folder, and the next opening tries it again.
  if (left == 0) std::filesystem::remove_all(objects_dir, ec);
  return {};
}

// ---- packs ----

util::Result<std::shared_ptr<PackStore::Pack>> PackStore::takePack() {
  // A pack taken from free_ is the caller's alone until givePack. free_ is empty after opening, so
  // packs of earlier runs are only read and the first writer starts a new file.
  std::lock_guard lk(packs_mu_);
  if (!free_.empty()) {
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  const std::uint32_t id = next_pack_++;
  const std::string path = root_ + "/packs/" + PackName(id);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(Errno("create " + path));
  auto p = std::make_shared<Pack>();
  p->id = id;
  p->fd = fd;
  if (auto st = PWriteAll(fd, kPackMagic, sizeof kPackMagic, 0); !st) {
    ::unlink(path.c_str());
    return util::Wrapf("write " + path, st.error());
  }
  p->size = kPackHeader;
  // Its name must survive a crash before an index record points into it.
  if (sync() && ::fsync(packs_dir_fd_) != 0) return util::Fail(Errno("fsync " + root_ + "/packs"));
  // Readers of objects in this pack find this descriptor in packFor, which is why it is opened for
  // reading as well as writing.
  open_[id] = p;
  return p;
}

void PackStore::givePack(std::shared_ptr<Pack> p) {
  std::lock_guard lk(packs_mu_);
  // A full pack is not offered again, but open_ still holds it for readers.
  if (p->size < kPackTarget) free_.push_back(std::move(p));
}

util::Result<std::shared_ptr<PackStore::Pack>> PackStore::packFor(std::uint32_t id) const {
  std::lock_guard lk(packs_mu_);
  if (auto it = open_.find(id); it != open_.end()) return it->second;
  // A soft limit: packs in free_, with a writer or with a reader have a second reference and stay,
  // so the table can grow past it. The mutex keeps anyone from picking up a pack from open_ during
  // the sweep.
  if (open_.size() >= kMaxOpenPacks) {
    // Nobody holds these: not being written, not being read.
    std::erase_if(open_, [](const auto& kv) { return kv.second.use_count() == 1; });
  }
  const std::string path = root_ + "/packs/" + PackName(id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(Errno("open " + path));
  auto p = std::make_shared<Pack>();
  p->id = id;
  p->fd = fd;
  open_[id] = p;
  return p;
}

// ---- index ----

util::Status PackStore::appendIndex(const std::string& records) {
  // Succeeds only when the records are written and, with sync on, flushed; callers change the map
  // after that, so memory never shows what the index lacks.
  std::unique_lock lk(index_mu_);
  if (broken_) return util::Fail("pack store: an index write or flush failed earlier; restart the server");
  if (auto st = PWriteAll(index_fd_, records.data(), records.size(), index_size_); !st) {
    // What was written of them goes, so that later records stay whole.
    if (::ftruncate(index_fd_, static_cast<off_t>(index_size_)) != 0) broken_ = true;
    return util::Wrapf("write " + root_ + "/index", st.error());
  }
  index_size_ += records.size();
  if (!sync()) return {};
  // One flush for every commit that waits at the same moment.
  const std::uint64_t mine = ++written_seq_;
  while (synced_seq_ < mine) {
    if (broken_) return util::Fail("pack store: index flush failed");
    if (syncing_) {
      index_cv_.wait(lk);
      continue;
    }
    syncing_ = true;
    // Taken before the lock is released: records written during the flush may not be covered by it
    // and have to wait for the next one.
    const std::uint64_t upto = written_seq_;
    lk.unlock();
    const int rc = ::fdatasync(index_fd_);
    const int err = errno;
    lk.lock();
    syncing_ = false;
    // On Linux a failed flush can leave the lost pages marked clean, so a later success would
    // prove nothing. From here on index writes are refused, and the waiters are woken to fail as
    // well.
    if (rc != 0)
      broken_ = true;
    else
      synced_seq_ = upto;
    index_cv_.notify_all();
    if (rc != 0) {
      errno = err;
      return util::Fail(Errno("flush " + root_ + "/index"));
    }
  }
  return {};
}

// ---- the interface ----

util::Result<std::unique_ptr<ObjectWriter>> PackStore::NewWriter() {
  auto p = takePack();
  if (!p) return util::Fail(p.error());
  return std::unique_ptr<ObjectWriter>(new PackWriter(*this, std::move(*p)));
}

// Checks each writer before anything is flushed or recorded. The records go to the index in one
// append, and the objects then become visible together under one exclusive lock; after an error
// none of this call's objects is in the map.
util::Status PackStore::Commit(const std::vector<ObjectWriter*>& writers) {
  std::vector<PackWriter*> ws;
  for (ObjectWriter* w : writers) {
    auto* pw = dynamic_cast<PackWriter*>(w);
    if (!pw || pw->owner() != this) return util::Fail("pack store: a writer of another store");
    if (pw->Sha().empty()) return util::Fail("pack store: commit before a good finish");
    ws.push_back(pw);
  }
  std::vector<std::pair<Key, Loc>> add;
  std::vector<const Pack*> packs;
  {
    std::shared_lock lk(map_mu_);
    for (const PackWriter* w : ws) {
      Key k;
      HexToKey(w->Sha(), k);
      const bool dup = std::any_of(add.begin(), add.end(), [&](const auto& a) { return a.first == k; });
      if (dup || map_.contains(k)) continue;  // stored already: these bytes stay dead space
      add.emplace_back(k, w->loc());
      // Each pack is listed once, so ten new objects in one pack need a single flush.
      if (std::find(packs.begin(), packs.end(), &w->pack()) == packs.end()) packs.push_back(&w->pack());
    }
  }
  // The bytes first: a record never points at bytes a crash can take back. (Copies of stored
  // objects, common among small files, cost no flush.)
  if (sync()) {
    for (const Pack* p : packs) {
      if (::fdatasync(p->fd) != 0) return util::Fail(Errno("flush pack " + std::to_string(p->id)));
    }
  }
  if (add.empty()) return {};
  std::string records;
  records.reserve(add.size() * kRecordSize);
  for (const auto& [k, loc] : add) records += EncodeRecord(kPut, k, loc);
  if (auto st = appendIndex(records); !st) return st;
  std::unique_lock lk(map_mu_);
  // The map was unlocked during the flushes, so another commit may have stored the same digest
  // meanwhile. The location already there is kept; both copies have the same content.
  for (const auto& [k, loc] : add) map_.try_emplace(k, loc);
  return {};
}

// Returns a copy, so callers read from disk without the map lock. A Delete that comes after does
// not disturb them, because it leaves the pack's bytes in place.
std::optional<PackStore::Loc> PackStore::find(std::string_view sha) const {
  Key k;
  if (!HexToKey(sha, k)) return std::nullopt;
  std::shared_lock lk(map_mu_);
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool PackStore::Has(std::string_view sha) const { return find(sha).has_value(); }

std::optional<ObjectInfo> PackStore::Stat(std::string_view sha) const {
  auto loc = find(sha);
  if (!loc) return std::nullopt;
  return ObjectInfo{std::string(sha), loc->raw, static_cast<std::int64_t>(loc->length), loc->single};
}

util::Result<std::unique_ptr<util::Reader>> PackStore::OpenRaw(std::string_view sha, bool checksums) const {
  auto loc = find(sha);
  if (!loc) return util::Fail("no object " + std::string(sha));
  auto p = packFor(loc->pack);
  if (!p) return util::Fail(p.error());
  // PackRange confines the frame reader to this object's bytes and keeps the pack open for as long
  // as the reader lives.
  auto r = NewFrameReader(std::make_unique<PackRange>(std::move(*p), loc->offset, loc->length), checksums);
  if (!r) return util::Fail("lz4: no decompression context");
  return r;
}

// Gives the bytes as they are stored, not decoded as OpenRaw does. After a failed read out already
// has its full size, so its content counts only on success.
util::Status PackStore::ReadStored(std::string_view sha, std::string& out) const {
  auto loc = find(sha);
  if (!loc) return util::Fail("no object " + std::string(sha));
  auto p = packFor(loc->pack);
  if (!p) return util::Fail(p.error());
  // Every byte is read. libstdc++ 12 hands the operation the new capacity, not the size asked
  // for: the size is returned explicitly.
  const std::size_t len = static_cast<std::size_t>(loc->length);
  out.resize_and_overwrite(len, [len](char*, std::size_t) { return len; });
  if (auto st = PReadAll((*p)->fd, out.data(), out.size(), loc->offset); !st)
    return util::Wrapf("read pack " + std::to_string(loc->pack), st.error());
  return {};
}

std::vector<ObjectInfo> PackStore::List() const {
  // Held while the whole list is built: the result is a snapshot, and commits and deletions wait
  // for it at the map.
  std::shared_lock lk(map_mu_);
  std::vector<ObjectInfo> out;
  out.reserve(map_.size());
  for (const auto& [k, loc] : map_)
    out.push_back(ObjectInfo{KeyToHex(k), loc.raw, static_cast<std::int64_t>(loc.length), loc.single});
  return out;
}

util::Status PackStore::Delete(std::string_view sha) {
  Key k;
  if (!HexToKey(sha, k)) return util::Fail("bad object name " + std::string(sha));
  if (!Has(sha)) return util::Fail("no object " + std::string(sha));
  // The record comes before the map change: if the append fails the object stays readable, and
  // once it succeeds a replay at the next opening drops the object too. The bytes remain in the
  // pack as dead space.
  if (auto st = appendIndex(EncodeRecord(kDelete, k, Loc{})); !st) return st;
  std::unique_lock lk(map_mu_);
  map_.erase(k);
  return {};
}

std::size_t PackStore::Count() const {
  std::shared_lock lk(map_mu_);
  return map_.size();
}

}  // namespace refserver
