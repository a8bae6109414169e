/*
 * Turns plain strings into the byte formats the tests send, and restore streams back into strings.
 * SmallArchive joins most of the encoders: each content goes through Lz4Frame, MetaOf supplies its
 * record and Tar wraps the result. ChunkBig runs the agent's chunker, while ReadArchive walks a
 * stream with a bounds-checked Cursor and decodes every data block. The encoders that can fail
 * answer with an empty value, so callers notice by size or content; ReadArchive reports errors
 * through its Result.
 */
#include "refserver_helpers.h"

#include <cstring>
#include <random>
#include <thread>

#include "chunker/sha1.h"
#include "compression/compression.h"
#include "compression/io.h"
#include "compression/lz4.h"
#include "engine/vfile.h"

namespace refservertest {

// Close completes the frame and must come before out is returned. Any failure gives an empty
// string.
std::string Lz4Frame(const std::string& raw) {
  std::string out;
  compression::StringWriter w(&out);
  auto lz = compression::Lz4Writer::New(&w, compression::Lz4Options{});
  if (!lz || !(*lz)->Write(raw.data(), raw.size()) || !(*lz)->Close()) return "";
  return out;
}

std::string Sha1Hex(const std::string& data) { return chunker::Hex(chunker::Sha1Of(data)); }

// The standard fixes the output of mt19937, so the same size and seed give the same bytes in every
// run. Each byte uses up one draw.
std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

namespace {

// Writes width - 1 zero-padded octal digits and a NUL: width 8 and value 0644 give "0000644". A
// value with more digits than fit is cut at its end.
void Octal(char* field, std::size_t width, std::uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

}  // namespace

std::string Tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    char h[512] = {};
    // The zeroed header keeps the 100-byte name field terminated; a name longer than 99 bytes is
    // shortened without notice.
    std::strncpy(h, m.name.c_str(), 99);
    Octal(h + 100, 8, 0644);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, m.content.size());
    Octal(h + 136, 12, 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined with its own field read as eight spaces, so this has to precede the
    // sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned char, since a signed char would subtract for bytes above 127.
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL overwrite seven of the eight spaces; the last one stays.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += m.content;
    // Pads to a full block: 3 bytes get 509 more. The outer modulo keeps content of 0 or 512 bytes
    // from gaining a whole empty block.
    out.append((512 - m.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string MetaJson(const std::string& typ, std::int64_t size, std::int64_t mtime, std::int64_t mode,
                     const std::string& link) {
  nlohmann::ordered_json j = {{"mode", mode},    {"uid", 1000},       {"gid", 100},
                              {"st_size", size}, {"typ", typ},        {"acl", ""},
                              {"st_ctime", 0},   {"st_mtime", mtime}, {"link_dest", link}};
  return j.dump();
}

protocol::MetaRequest MetaOf(const SmallFile& f) {
  return protocol::MetaRequest{"File", f.path,
                          MetaJson("File", static_cast<std::int64_t>(f.content.size()), f.mtime),
                          f.sha_override.empty() ? Sha1Hex(f.content) : f.sha_override};
}

std::string SmallArchive(const std::vector<SmallFile>& files) {
  std::vector<TarMember> members;
  nlohmann::ordered_json meta = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A member's name is its position, which ties it to the record at the same index of the
    // metadata array.
    members.push_back({std::to_string(i), Lz4Frame(files[i].content)});
    auto m = MetaOf(files[i]);
    // m.Meta is already JSON text and goes in as a string, so it is encoded twice.
    meta.push_back({{"type", m.Type}, {"path", m.Path}, {"meta", m.Meta}, {"sha", m.Sha}});
  }
  members.push_back({".vfiles_meta", meta.dump()});
  return Tar(members);
}

// A chunker failure gives an empty list, so callers check the count before they index it.
std::vector<chunker::Chunk> ChunkBig(const std::string& data) {
  compression::StringReader rd(data);
  auto r = chunker::NewRabinMinMax(&rd, chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
  r.WithData();
  r.WithLz4();
  auto chunks = chunker::CollectChunks(r);
  return chunks ? std::move(*chunks) : std::vector<chunker::Chunk>{};
}

namespace {

// Reads fields off a string it only refers to, so the string must outlive it. A Take that would
// pass the end returns false and does not move. Numbers are copied in the host's byte order.
class Cursor {
 public:
  explicit Cursor(const std::string& s) : s_(s) {}
  bool Take(void* dst, std::size_t n) {
    if (pos_ + n > s_.size()) return false;
    std::memcpy(dst, s_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool String(std::string& out) {
    std::int32_t n = 0;
    if (!Take(&n, 4)) return false;
    // A length of zero or less succeeds and leaves out as it was, so callers pass in an empty
    // string.
    if (n <= 0) return true;
    if (pos_ + static_cast<std::size_t>(n) > s_.size()) return false;
    out = s_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

}  // namespace

util::Result<std::vector<ArchiveEntry>> ReadArchive(const std::string& bytes) {
  Cursor c(bytes);
  std::vector<ArchiveEntry> out;
  while (true) {
    std::uint8_t block = 0;
    if (!c.Take(&block, 1)) return util::Fail("archive ends without an end block");
    if (block == 9) {
      // The end block must be the last byte, so trailing data counts as an error.
      if (!c.AtEnd()) return util::Fail("bytes after the end block");
      return out;
    }
    if (block == 0) {
      ArchiveEntry e;
      std::uint8_t type = 0;
      std::int32_t uid = 0, gid = 0;
      std::int64_t ctime = 0;
      // The order of these reads is the layout of the header. The || chain stops at the first
      // field that does not fit.
      if (!c.Take(&type, 1) || !c.String(e.path) || !c.Take(&e.mode, 8) || !c.Take(&e.size, 8) ||
          !c.Take(&uid, 4) || !c.Take(&gid, 4) || !c.Take(&e.mtime, 8) || !c.Take(&ctime, 8) ||
          !c.String(e.link)) {
        return util::Fail("truncated header");
      }
      e.type = type;
      out.push_back(std::move(e));
      continue;
    }
    // Data belongs to the latest header, so a data block before any header is refused along with
    // unknown types.
    if (block != 1 || out.empty()) return util::Fail("unexpected block type " + std::to_string(block));
    std::int8_t codec = 0;
    std::uint32_t len = 0;
    if (!c.Take(&codec, 1) || !c.Take(&len, 4)) return util::Fail("truncated data block");
    std::string payload(len, '\0');
    if (!c.Take(payload.data(), len)) return util::Fail("truncated data block");
    compression::StringReader src(payload);
    auto dec = compression::NewCompressionReader(codec, src);
    if (!dec) return util::Fail(dec.error());
    std::string raw;
    compression::StringWriter w(&raw);
    if (auto st = compression::Copy(w, **dec); !st) return util::Fail(st.error());
    out.back().data += raw;
    // codecs, raw_block_sizes and payloads grow together, so one index describes the same block in
    // all three.
    out.back().codecs.push_back(codec);
    out.back().raw_block_sizes.push_back(raw.size());
    // Moved last, because the decoder reads from payload until the copy above is done.
    out.back().payloads.push_back(std::move(payload));
  }
}

}  // namespace refservertest
