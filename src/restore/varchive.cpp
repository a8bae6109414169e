/*
 * Decodes a varchive stream and either restores its entries below a destination or lists them.
 * Bytes go from src_ through one buffer to the typed reads, and nextBlocType_ holds the type byte
 * of the next unread block, so methods choose their path before consuming anything. Next drops
 * leftover data blocks and reads a header; ReadHeader also sets the byte budget that ReadBloc
 * spends while decoding that entry's blocks. Extract maps each name to components below the
 * destination, hands them to SafeTree for creation, and applies directory attributes at the end. A
 * read error leaves the position inside a block, so reading is not resumed after one.
 */
#include "restore/varchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "compression/compression.h"
#include "platform/log.h"
#include "restore/safe_tree.h"
#include "util/io.h"

namespace restore {

namespace {

constexpr std::size_t kBufferSize = 64 << 10;  // at least the 4096 bytes the format asks for
constexpr std::size_t kKeepPayload = 16 << 20;

util::Error unexpectedEOF(const char* what) {
  return util::Error(std::string("varchive: read ") + what + ": unexpected EOF");
}

// Writes all of every buffer to a descriptor.
class FdWriter final : public compression::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  util::Status Write(const char* p, std::size_t n) override {
    return util::WriteAll(fd_, std::string_view(p, n));
  }

 private:
  int fd_;
};

// Counts what it passes on and passes on at most `limit` bytes: a block that decodes past its
// entry's announced size (a few bytes of gzip can expand to gigabytes) is cut there.
class BoundedWriter final : public compression::Writer {
 public:
  BoundedWriter(compression::Writer& w, std::int64_t limit) : w_(w), limit_(limit) {}
  util::Status Write(const char* p, std::size_t n) override {
    // limit_ - n_ is what the entry may still receive; it must not be negative, or the cast would
    // turn it into a huge allowance. With a limit of 10 and 8 bytes already passed on, a write of
    // 5 passes 2 on and then fails, while a write of exactly 2 succeeds.
    const std::size_t k = std::min(n, static_cast<std::size_t>(limit_ - n_));
    if (k > 0) {
      if (auto st = w_.Write(p, k); !st) return st;
      n_ += static_cast<std::int64_t>(k);
    }
    if (k < n) {
      // Lets ReadBloc tell this cut from a failure of the decoder or of the wrapped writer, as
      // only the cut is reported against the entry's announced size.
      over_ = true;
      return util::Fail("varchive: data past the announced size");
    }
    return {};
  }
  std::int64_t n() const { return n_; }
  bool over() const { return over_; }

 private:
  compression::Writer& w_;
  std::int64_t limit_;
  std::int64_t n_ = 0;
  bool over_ = false;
};

// Key of a directory in Extract's pending map: {"a", "b"} gives "/a/b", and no components give an
// empty string.
std::string relOf(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) out += "/" + c;
  return out;
}

// A directory made by this extraction; its mode and time wait until its content is written.
struct PendingDir {
  std::vector<std::string> comps;
  mode_t mode = 0;
  std::int64_t mtime = 0;
  std::optional<Owner> owner;
};

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  // The lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms of
  // ASCII characters. ASCII itself also yields 0 here, so the caller has to handle bytes below
  // 0x80 first.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    // A smaller second byte after 0xe0 or 0xf0 would be an overlong encoding, and a larger one
    // after 0xf4 would pass U+10FFFF.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // The length test has to come first: it keeps b(1) and the loop below from reading past the end
  // when a sequence is cut short.
  if (i + len > s.size() || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  return len;
}

// A path split into names with "." and ".." resolved lexically. A ".." that climbs above the
// start of a relative path is kept, so it can never match a destination below it.
struct SplitPath {
  bool absolute = false;
  std::vector<std::string> comps;
};

// Works on the text alone, without looking at the file system. "/a/./b//../c" gives the absolute
// path {"a", "c"}, "/../x" gives {"x"} because nothing lies above "/", and the relative "../x"
// keeps {"..", "x"}.
SplitPath splitPath(const std::string& p) {
  SplitPath out;
  out.absolute = !p.empty() && p[0] == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." cancels the name before it, but not another "..": "../../x" must keep both, or it
      // would look like a path at the start.
      if (!out.comps.empty() && out.comps.back() != "..") {
        out.comps.pop_back();
      } else if (!out.absolute) {
        out.comps.push_back(c);
      }
      continue;
    }
    out.comps.push_back(std::move(c));
  }
  return out;
}

// The names of target below dest, or nullopt when target is not dest or below it.
std::optional<std::vector<std::string>> below(const SplitPath& dest, const std::string& target) {
  // Both sides are compared after ".." is resolved, name by name rather than as text. With dest
  // "/r", the target "/r/a/../../etc" becomes {"etc"} and is rejected, "/rx/a" is rejected because
  // "rx" differs from "r", and "/r/a/b" gives {"a", "b"}. The target "/r" itself gives an empty
  // list, which the caller has to handle.
  SplitPath t = splitPath(target);
  if (t.absolute != dest.absolute || t.comps.size() < dest.comps.size()) return std::nullopt;
  for (std::size_t i = 0; i < dest.comps.size(); ++i)
    if (t.comps[i] != dest.comps[i]) return std::nullopt;
  // A NUL would cut the name short in the system calls ("..\0x" would act as "..").
  for (std::size_t i = dest.comps.size(); i < t.comps.size(); ++i)
    if (t.comps[i] == ".." || t.comps[i].find('\0') != std::string::npos) return std::nullopt;
  return std::vector<std::string>(t.comps.begin() + static_cast<std::ptrdiff_t>(dest.comps.size()),
                                  t.comps.end());
}

}  // namespace

std::string EscapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : utf8Len(name, i);
    // C1 controls (U+0080 to U+009F) start escape sequences on some terminals.
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) len = 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (len == 0 || c < 0x20 || c == 0x7f) {
      // Escapes one byte and resumes at the next, so a broken sequence does not swallow valid text
      // after it. A newline becomes \x0a; the pair c2 9b becomes \xc2 and then \x9b, since 9b
      // alone cannot start a sequence.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      len = 1;
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string stripSchemePrefix(const std::string& path) {
  auto i = path.find(':');
  // Index 1 means a single character before the colon, taken as a drive letter. Only the first
  // colon counts, so "pve:/a:b" becomes "/a:b".
  if (i == std::string::npos || i == 1) return path;
  return path.substr(i + 1);
}

VArchiveReader::VArchiveReader(util::Reader& src) : src_(src), buf_(kBufferSize, '\0') {}

std::unique_ptr<VArchiveReader> VArchiveReader::New(util::Reader& src) {
  std::unique_ptr<VArchiveReader> r(new VArchiveReader(src));
  // The first type byte must be loaded here, because Next and ReadHeader test nextBlocType_ before
  // they read anything.
  if (auto st = r->ReadNextBlocType(); !st) {
    logging::Error("NewVArchiveReader: ", st.error());
    return nullptr;
  }
  return r;
}

util::Result<std::size_t> VArchiveReader::fill() {
  // The end is remembered, so src_ is not read again after it has returned 0. Callers come here
  // only when pos_ == end_, as a refill overwrites the whole buffer and would lose unread bytes.
  if (eof_) return 0;
  auto n = src_.Read(buf_.data(), buf_.size());
  if (!n) return util::Fail(n.error());
  if (*n == 0) eof_ = true;
  pos_ = 0;
  end_ = *n;
  return *n;
}

util::Status VArchiveReader::readFull(char* p, std::size_t n, const char* what) {
  while (n > 0) {
    if (pos_ == end_) {
      auto k = fill();
      if (!k) return util::Fail(k.error());
      if (*k == 0) return util::Fail(unexpectedEOF(what));
    }
    // A field may straddle two buffer loads: with 3 bytes left and 8 wanted, this copies 3, then
    // the loop refills and copies the other 5.
    std::size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    p += k;
    n -= k;
  }
  return {};
}

template <typename T>
util::Result<T> VArchiveReader::readLE(const char* what) {
  unsigned char b[sizeof(T)];
  if (auto st = readFull(reinterpret_cast<char*>(b), sizeof(T), what); !st) return util::Fail(st.error());
  // Assembled by shifts in an unsigned type, so the result does not depend on the host's byte
  // order and no sign bit is shifted. The bytes 01 02 00 00 give 513, and ff ff ff ff read as
  // int32_t gives -1.
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
  return static_cast<T>(u);
}

// Has to run once after each header and each data block, when the position is exactly on the next
// type byte. Calling it at another point would take a content byte for a type.
util::Status VArchiveReader::ReadNextBlocType() {
  if (pos_ == end_) {
    auto k = fill();
    if (!k) return util::Fail(k.error());
    if (*k == 0) {
      nextBlocType_ = kBlocEnd;
      return {};
    }
  }
  nextBlocType_ = static_cast<std::uint8_t>(buf_[pos_++]);
  return {};
}

util::Result<std::string> VArchiveReader::readString() {
  auto n = readLE<std::int32_t>("string length");
  if (!n) return util::Fail(n.error());
  // A negative length is read as an empty string, so the cast to size_t below only sees positive
  // values.
  if (*n <= 0) return std::string();
  // Checked before the allocation, so a corrupt length cannot demand up to 2 GiB of memory.
  if (*n > kMaxStringLen)
    return util::Fail("varchive: string of " + std::to_string(*n) + " bytes exceeds the limit of " +
                      std::to_string(kMaxStringLen) + " bytes");
  std::string s(static_cast<std::size_t>(*n), '\0');
  if (auto st = readFull(s.data(), s.size(), "string"); !st) return util::Fail(st.error());
  return s;
}

util::Result<VArchiveEntry> VArchiveReader::ReadHeader() {
  // The fields below have no tags or padding. Their order and widths must match
  // VArchiveWriter::WriteHeader, or each later field is read from the wrong bytes.
  if (nextBlocType_ != kBlocHeader) {
    logging::Error("bloctype = ", static_cast<int>(nextBlocType_));
    return util::Fail("invalid header bloc type");
  }
  VArchiveEntry fs;
  auto type = readLE<std::uint8_t>("entry type");
  if (!type) return util::Fail(type.error());
  fs.Type = *type;
  auto path = readString();
  if (!path) return util::Fail(path.error());
  fs.Path = std::move(*path);
  auto mode = readLE<std::int64_t>("mode");
  if (!mode) return util::Fail(mode.error());
  auto size = readLE<std::int64_t>("size");
  if (!size) return util::Fail(size.error());
  auto uid = readLE<std::int32_t>("uid");
  if (!uid) return util::Fail(uid.error());
  auto gid = readLE<std::int32_t>("gid");
  if (!gid) return util::Fail(gid.error());
  auto mtime = readLE<std::int64_t>("mtime");
  if (!mtime) return util::Fail(mtime.error());
  auto ctime = readLE<std::int64_t>("ctime");
  if (!ctime) return util::Fail(ctime.error());
  auto link = readString();
  if (!link) return util::Fail(link.error());
  fs.Mode = *mode;
  fs.Size = *size;
  fs.Uid = *uid;
  fs.Gid = *gid;
  fs.Mtime = *mtime;
  fs.Ctime = *ctime;
  fs.LinkDest = std::move(*link);
  entry_path_ = fs.Path;
  // A negative size gives a budget of 0, so the first decoded byte of such an entry fails its
  // block; fs.Size still carries the value as read. The budget covers the whole entry, not one
  // block.
  entry_size_ = entry_left_ = std::max<std::int64_t>(*size, 0);
  if (auto st = ReadNextBlocType(); !st) return util::Fail(st.error());
  return fs;
}

util::Result<std::int64_t> VArchiveReader::ReadBloc(compression::Writer* w) {
  if (nextBlocType_ != kBlocData) return util::Fail("invalid data bloc type");
  auto codec = readLE<std::int8_t>("codec");
  if (!codec) return util::Fail(codec.error());
  auto len = readLE<std::uint32_t>("block length");
  if (!len) return util::Fail(len.error());
  if (*len > kMaxBlockLen)
    return util::Fail("varchive: data block of " + std::to_string(*len) + " bytes exceeds the limit of " +
                      std::to_string(kMaxBlockLen) + " bytes");
  payload_.resize(*len);
  if (auto st = readFull(payload_.data(), payload_.size(), "block"); !st) return util::Fail(st.error());
  std::int64_t written = 0;
  // Without a writer the payload has been read, to keep the stream in step, but it is not decoded:
  // the codec is not checked and entry_left_ stays as it was.
  if (w) {
    compression::StringReader src(payload_);
    std::unique_ptr<util::Reader> other;
    util::Reader* dec = nullptr;
    if (*codec == compression::kLz4) {
      if (!lz4_) {
        auto r = compression::Lz4Reader::New(&src);
        if (!r) return util::Fail(r.error());
        lz4_ = std::move(*r);
      }
      // The decoder in lz4_ outlives src, which is local to this call, so it must be pointed at
      // the current block's source before it is used again.
      lz4_->Reset(&src);
      dec = lz4_.get();
    } else {
      auto r = compression::NewCompressionReader(*codec, src);
      if (!r) return util::Fail(r.error());
      other = std::move(*r);
      dec = other.get();
    }
    BoundedWriter bw(*w, entry_left_);
    auto st = compression::Copy(bw, *dec, copy_buf_);
    // Charged before the status is looked at, so that bytes already passed on count even when the
    // block fails. An entry of 100 bytes whose first block gives 60 leaves 40 for the next.
    entry_left_ -= bw.n();
    if (!st && bw.over())
      return util::Fail("varchive: data of " + EscapeName(entry_path_) + " exceeds its announced size of " +
                        std::to_string(entry_size_) + " bytes");
    if (!st) return util::Fail(st.error());
    written = bw.n();
  }
  // Blocks of the usual sizes (up to a few MiB) reuse the buffer; a rare huge one is not kept.
  if (payload_.capacity() > kKeepPayload) std::string().swap(payload_);
  if (auto st = ReadNextBlocType(); !st) return util::Fail(st.error());
  return written;
}

util::Result<std::optional<VArchiveEntry>> VArchiveReader::Next() {
  // Data remains here when the caller did not consume an entry, such as one that Extract refused
  // or any file in List. A type that is neither data nor end goes to ReadHeader, which rejects
  // unknown ones.
  while (nextBlocType_ == kBlocData) {
    if (auto n = ReadBloc(nullptr); !n) return util::Fail(n.error());
  }
  if (nextBlocType_ == kBlocEnd) return std::optional<VArchiveEntry>();
  auto fs = ReadHeader();
  if (!fs) return util::Fail(fs.error());
  return std::optional<VArchiveEntry>(std::move(*fs));
}

util::Status VArchiveReader::Extract(const std::string& prefix, const RenameFn& rename,
                                     const ProgressFn& progress) {
  std::int64_t entries = 0, steps = 0, bytes = 0, seen = 0, failed = 0;
  const SplitPath dest = splitPath(prefix);
  // Rebuilt from the split prefix so that SafeTree's root and the components from below() agree:
  // "/a/../b/" gives "/b". A relative prefix that resolves to nothing becomes ".".
  std::string root = dest.absolute ? "/" : "";
  for (std::size_t i = 0; i < dest.comps.size(); ++i) root += (i ? "/" : "") + dest.comps[i];
  if (root.empty()) root = ".";
  SafeTree tree(root);
  // Only root may give files away; anyone else would fail on every foreign owner.
  const bool set_owner = ::geteuid() == 0;
  const auto ownerOf = [set_owner](const VArchiveEntry& fs) -> std::optional<Owner> {
    if (!set_owner) return std::nullopt;
    return Owner{static_cast<uid_t>(fs.Uid), static_cast<gid_t>(fs.Gid)};
  };
  // Directories are made writable and get their recorded mode and time once their content is in,
  // deepest first, so a read-only or unsearchable directory neither blocks its own content nor
  // loses its time to it.
  std::map<std::string, PendingDir> pending;
  const auto finish = [&](util::Status st) -> util::Status {
    std::vector<const PendingDir*> order;
    for (const auto& [rel, d] : pending) order.push_back(&d);
    // Going by the number of components puts "/a/b" before "/a". In the other order, a recorded
    // mode without search permission on "/a" could make "/a/b" unreachable before its own
    // attributes are set.
    std::stable_sort(order.begin(), order.end(),
                     [](const PendingDir* a, const PendingDir* b) { return a->comps.size() > b->comps.size(); });
    for (const PendingDir* d : order) {
      if (auto e = tree.SetDirAttrs(d->comps, d->mode, d->mtime, d->owner)) {
        logging::Error("chmod err ", e->err);
        ++failed;
      }
    }
    if (failed == 0) return st;
    util::Error summary("Extract: " + std::to_string(failed) + " of " + std::to_string(seen) +
                        " entries could not be restored under " + prefix);
    logging::Error(summary);
    if (!st) return st;  // the stream's own error says more
    return util::Fail(summary);
  };

  while (true) {
    auto next = Next();
    if (!next) {
      logging::Error(next.error());
      return finish(util::Fail(next.error()));
    }
    if (!*next) return finish({});
    const VArchiveEntry& fs = **next;
    ++seen;
    const std::string name = rename ? rename(fs.Path) : fs.Path;
    // A name without a leading "/" (a module's relative name) still goes below the prefix.
    const std::string rel = stripSchemePrefix(name);
    // Prefix "/dst" and name "a" need the separator, or the result would be "/dsta". A doubled
    // slash, as from prefix "/" and name "/a", does no harm because splitPath drops empty names.
    const bool sep = !prefix.empty() && !prefix.ends_with('/') && !rel.starts_with('/');
    const std::string target = prefix + (sep ? "/" : "") + rel;
    auto comps = below(dest, target);
    // An empty list stands for the destination itself, which is acceptable for a directory entry
    // but cannot be created as a file or link.
    if (!comps || (!fs.IsDir() && comps->empty())) {
      logging::Error("Extract: entry outside of destination ", prefix, ", skipped: ", EscapeName(target));
      ++failed;
      // The entry's data blocks are still unread at this point; Next discards them at the top of
      // the loop.
      continue;
    }

    logging::Info("Extracting ", EscapeName(target), " ", EntryTypeName(fs.Type), " in ", prefix);
    entries += 1;
    // Headers report only when steps is a multiple of 10, so an archive of directories alone
    // reports at its 1st, 11th and 21st entry. Data blocks advance steps too, and each of them
    // reports.
    if (steps % 10 == 0 && progress) progress(entries, bytes, steps, target);
    steps += 1;

    if (fs.IsDir()) {
      if (auto e = tree.MkdirAll(*comps, 0700)) {
        logging::Error(e->err);
        ++failed;
      } else if (!comps->empty() && tree.CreatedDir(*comps)) {
        // Recorded only for directories this extraction made, so one that existed before keeps its
        // attributes, as does the destination itself. A directory listed twice gets the values of
        // its last header.
        pending[relOf(*comps)] =
            PendingDir{*comps, static_cast<mode_t>(fs.Mode & 0777), fs.Mtime, ownerOf(fs)};
      }
      continue;
    }
    if (fs.IsLink()) {
      std::optional<util::Error> parent_err;
      auto e = tree.Symlink(*comps, fs.LinkDest, ownerOf(fs), &parent_err);
      if (parent_err) logging::Warning("mkdir ", target, " ", *parent_err);
      if (e) {
        logging::Error(e->err);
        ++failed;
      }
      continue;
    }

    std::optional<util::Error> parent_err;
    auto [fd, err] = tree.CreateFile(*comps, &parent_err);
    if (parent_err) logging::Warning("mkdir ", target, " ", *parent_err);
    if (err) {
      if (err->refused) {
        logging::Error("Extract: ", err->err);
      } else {
        logging::Error("create file err ", err->err);
      }
      ++failed;
      continue;
    }
    FdWriter out(fd.get());
    while (nextBlocType_ == kBlocData) {
      auto n = ReadBloc(&out);
      if (!n) {
        logging::Error("error reading bloc ", n.error());
        // Leaving through finish still gives the directories made so far their recorded attributes
        // instead of the temporary 0700.
        return finish(util::Fail(n.error()));
      }
      bytes += *n;
      steps += 1;
      if (progress) progress(entries, bytes, steps, target);
    }
    // Owner, mode and times through the descriptor: the path is not looked up a second time. The
    // owner goes first, as a change of owner clears the set-id bits.
    if (const auto owner = ownerOf(fs); owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
      logging::Error("chown err ", util::Error("chown " + target + ": " + std::strerror(errno)));
      ++failed;
    }
    // Only the nine permission bits are applied: a recorded 04755 becomes 0755.
    if (::fchmod(fd.get(), static_cast<mode_t>(fs.Mode & 0777)) != 0) {
      util::Error e("chmod " + target + ": " + std::strerror(errno));
      logging::Error("chmod err ", e);
      return finish(util::Fail(e));
    }
    struct timespec times[2] = {{fs.Mtime, 0}, {fs.Mtime, 0}};
    if (::futimens(fd.get(), times) != 0) {
      util::Error e("chtimes " + target + ": " + std::strerror(errno));
      logging::Error("chmod err ", e);
      return finish(util::Fail(e));
    }
    // Closed by hand because a delayed write error may show up only here, and the destructor has
    // no way to report it. release() gives up ownership first, so the descriptor is not closed
    // twice.
    if (::close(fd.release()) != 0) {
      util::Error e("close " + target + ": " + std::strerror(errno));
      logging::Error("close file err ", e);
      return finish(util::Fail(e));
    }
  }
}

util::Status VArchiveReader::List(std::ostream& out) {
  std::int64_t files = 0, dirs = 0, links = 0;
  while (true) {
    auto next = Next();
    // Lines already printed stay in the output, but a broken stream ends without the totals.
    if (!next) return util::Fail(next.error());
    if (!*next) break;
    const VArchiveEntry& fs = **next;
    if (fs.IsDir()) {
      out << "[DIR]\t";
      ++dirs;
    } else if (fs.IsLink()) {
      out << "[LINK]\t";
      ++links;
    } else {
      out << "[FILE]\t";
      ++files;
    }
    out << " " << EscapeName(fs.Path) << "\n";
  }
  out << "TOTAL :\n" << files << "\tFILES\n" << dirs << "\tDIRECTORIES\n" << links << "\tLINKS\n";
  out.flush();
  return {};
}

}  // namespace restore
