#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "chunker/sha1.h"
#include "util/io.h"

namespace refserver {

namespace {

// Writes go to the file in pieces of this size: the network hands over a few KiB at a time.
constexpr std::size_t kFlushSize = 1 << 20;
constexpr std::size_t kDecodeScratch = 256 << 10;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

util::Status WriteAll(int fd, const char* p, std::size_t n, const std::string& path) {
  if (auto st = util::WriteAll(fd, std::string_view(p, n)); !st) return util::Wrapf(path, st.error());
  return {};
}

// The decoded content of one stored object (one or more LZ4 frames in a file).
class ObjectReader final : public util::Reader {
 public:
  ObjectReader(int fd, LZ4F_dctx* dctx, bool checksums) : fd_(fd), dctx_(dctx) {
    opts_.skipChecksums = checksums ? 0 : 1;
  }
  ~ObjectReader() override {
    ::close(fd_);
    LZ4F_freeDecompressionContext(dctx_);
  }

  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kReadSize);  // not zeroed: one per object
    while (true) {
      if (pos_ == len_ && !eof_) {
        ssize_t r = ::read(fd_, in_.get(), kReadSize);
        if (r < 0) {
          if (errno == EINTR) continue;
          return util::Fail(Errno("read object"));
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
        eof_ = r == 0;
      }
      std::size_t in = len_ - pos_, out = n;
      std::size_t hint = LZ4F_decompress(dctx_, buf, &out, in_.get() + pos_, &in, &opts_);
      if (LZ4F_isError(hint)) return util::Fail(std::string("lz4: ") + LZ4F_getErrorName(hint));
      pos_ += in;
      // A call that took and gave nothing (at the end of the file) would reset the hint to a
      // new frame's header: only calls that moved count.
      if (in > 0 || out > 0) hint_ = hint;
      if (out > 0) return out;
      if (eof_ && pos_ == len_) {
        if (hint_ != 0) return util::Fail("lz4: truncated frame");
        return std::size_t{0};
      }
    }
  }

 private:
  static constexpr std::size_t kReadSize = 1 << 20;
  int fd_;
  LZ4F_dctx* dctx_;
  LZ4F_decompressOptions_t opts_{};
  std::unique_ptr<char[]> in_;
  std::size_t pos_ = 0, len_ = 0;
  std::size_t hint_ = 1;
  bool eof_ = false;
};

}  // namespace

// Decoder and buffers of one object writer, kept for the next one: allocating them per object
// (megabytes each) costs page faults and unmappings that every thread of the process pays for.
struct ObjectWriter::Scratch {
  LZ4F_dctx* dctx = nullptr;
  std::string out, pending;
  ~Scratch() {
    if (dctx) LZ4F_freeDecompressionContext(dctx);
  }
};

namespace {

constexpr std::size_t kPoolMax = 16;
std::mutex g_pool_mu;
std::vector<std::unique_ptr<ObjectWriter::Scratch>> g_pool;

std::unique_ptr<ObjectWriter::Scratch> TakeScratch() {
  {
    std::lock_guard lk(g_pool_mu);
    if (!g_pool.empty()) {
      auto s = std::move(g_pool.back());
      g_pool.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<ObjectWriter::Scratch>();
  if (LZ4F_isError(LZ4F_createDecompressionContext(&s->dctx, LZ4F_VERSION))) s->dctx = nullptr;
  s->out.resize(kDecodeScratch);
  s->pending.reserve(kFlushSize + (64 << 10));
  return s;
}

void GiveScratch(std::unique_ptr<ObjectWriter::Scratch> s) {
  if (!s || !s->dctx) return;
  LZ4F_resetDecompressionContext(s->dctx);
  s->pending.clear();
  std::lock_guard lk(g_pool_mu);
  if (g_pool.size() < kPoolMax) g_pool.push_back(std::move(s));
}

}  // namespace

bool IsSha1Hex(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- ObjectWriter ----

ObjectWriter::ObjectWriter(const ContentStore& store, std::string tmp_path, int fd)
    : store_(store),
      tmp_path_(std::move(tmp_path)),
      fd_(fd),
      sha_(chunker::NewSha1()),
      scratch_(TakeScratch()) {}

ObjectWriter::~ObjectWriter() {
  if (!committed_) discard();
  releaseBuffers();
}

void ObjectWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
  tmp_path_.clear();
}

util::Status ObjectWriter::decode(const char* p, std::size_t n) {
  if (!scratch_ || scratch_->dctx == nullptr) return util::Fail("lz4: no decompression context");
  LZ4F_dctx* dctx_ = scratch_->dctx;
  std::string& out_ = scratch_->out;
  while (n > 0) {
    std::size_t in = n, out = out_.size();
    std::size_t r = LZ4F_decompress(dctx_, out_.data(), &out, p, &in, nullptr);
    if (LZ4F_isError(r)) return util::Fail(std::string("lz4: ") + LZ4F_getErrorName(r));
    if (out > 0) {
      sha_->Write(out_.data(), out);
      raw_size_ += static_cast<std::int64_t>(out);
    }
    hint_ = r;
    p += in;
    n -= in;
    // Output may be pending even when all input was taken.
    if (in == 0 && out == 0) break;
  }
  // Drain what the context still holds for this input.
  while (hint_ != 0) {
    std::size_t in = 0, out = out_.size();
    std::size_t r = LZ4F_decompress(dctx_, out_.data(), &out, nullptr, &in, nullptr);
    if (LZ4F_isError(r)) return util::Fail(std::string("lz4: ") + LZ4F_getErrorName(r));
    hint_ = r;
    if (out == 0) break;
    sha_->Write(out_.data(), out);
    raw_size_ += static_cast<std::int64_t>(out);
  }
  return {};
}

util::Status ObjectWriter::Write(const char* p, std::size_t n) {
  if (failed_ || finished_) return util::Fail("object writer: write after failure or end");
  frame_bytes_ += static_cast<std::int64_t>(n);
  if (auto st = decode(p, n); !st) {
    failed_ = true;
    releaseBuffers();
    return st;
  }
  scratch_->pending.append(p, n);
  if (scratch_->pending.size() >= kFlushSize) {
    if (auto st = flush(); !st) {
      failed_ = true;
      return st;
    }
  }
  return {};
}

void ObjectWriter::releaseBuffers() {
  // An archive keeps its finished members until its metadata arrives: a decoder holds a block
  // sized buffer (4 MiB for the agent's frames), so it goes back as soon as the member ends.
  GiveScratch(std::move(scratch_));
}

util::Status ObjectWriter::flush() {
  if (!scratch_ || scratch_->pending.empty()) return {};
  auto st = WriteAll(fd_, scratch_->pending.data(), scratch_->pending.size(), tmp_path_);
  scratch_->pending.clear();
  return st;
}

util::Result<std::string> ObjectWriter::Finish() {
  if (failed_) return util::Fail("object writer: failed earlier");
  finished_ = true;
  if (frame_bytes_ == 0 || hint_ != 0) {
    releaseBuffers();
    return util::Fail(frame_bytes_ == 0 ? "lz4: empty frame" : "lz4: truncated frame");
  }
  auto flushed = flush();
  releaseBuffers();
  if (!flushed) return util::Fail(flushed.error());
  if (store_.sync() && ::fdatasync(fd_) != 0) return util::Fail(Errno("fsync " + tmp_path_));
  if (::close(fd_) != 0) {
    fd_ = -1;
    return util::Fail(Errno("close " + tmp_path_));
  }
  fd_ = -1;
  return chunker::Hex(sha_->Sum());
}

util::Status ObjectWriter::Commit(const std::string& sha) {
  if (!finished_ || failed_ || fd_ >= 0) return util::Fail("object writer: commit before a good finish");
  if (!IsSha1Hex(sha)) return util::Fail("object writer: bad digest " + sha);
  std::string final_path = store_.ObjectPath(sha);
  if (::access(final_path.c_str(), F_OK) == 0) {
    discard();  // same content already stored
    committed_ = true;
    return {};
  }
  std::string dir = final_path.substr(0, final_path.rfind('/'));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return util::Fail(Errno("mkdir " + dir));
  if (::rename(tmp_path_.c_str(), final_path.c_str()) != 0) return util::Fail(Errno("rename " + final_path));
  tmp_path_.clear();
  committed_ = true;
  return {};
}

// ---- ContentStore ----

util::Result<std::unique_ptr<ContentStore>> ContentStore::Open(const std::string& root, bool sync) {
  std::error_code ec;
  for (const char* sub : {"objects", "tmp"}) {
    std::filesystem::create_directories(std::filesystem::path(root) / sub, ec);
    if (ec) return util::Fail("create " + root + "/" + sub + ": " + ec.message());
  }
  // Temporaries of an earlier run are half objects: never used again.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root) / "tmp", ec)) {
    std::filesystem::remove(e.path(), ec);
  }
  return std::unique_ptr<ContentStore>(new ContentStore(root, sync));
}

std::string ContentStore::ObjectPath(std::string_view sha) const {
  std::string p = root_ + "/objects/";
  p.append(sha.substr(0, 2));
  p += '/';
  p.append(sha);
  return p;
}

bool ContentStore::Has(std::string_view sha) const {
  if (!IsSha1Hex(sha)) return false;
  return ::access(ObjectPath(sha).c_str(), F_OK) == 0;
}

util::Result<std::unique_ptr<ObjectWriter>> ContentStore::NewWriter() const {
  static std::atomic<std::uint64_t> seq{0};
  std::string path = root_ + "/tmp/obj-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(Errno("create " + path));
  return std::unique_ptr<ObjectWriter>(new ObjectWriter(*this, path, fd));
}

util::Result<std::unique_ptr<util::Reader>> ContentStore::OpenRaw(std::string_view sha,
                                                                  bool checksums) const {
  if (!IsSha1Hex(sha)) return util::Fail("bad object name " + std::string(sha));
  std::string path = ObjectPath(sha);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(Errno("open " + path));
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
    ::close(fd);
    return util::Fail("lz4: no decompression context");
  }
  return std::unique_ptr<util::Reader>(new ObjectReader(fd, dctx, checksums));
}

std::size_t ContentStore::Count() const {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/objects", ec)) {
    if (e.is_regular_file(ec)) ++n;
  }
  return n;
}

}  // namespace refserver
