/*
 * Describes entries to back up, reads and hashes their bytes, and writes browse nodes as JSON. A
 * stat record becomes an entry with its metadata filled in. Its size then decides whether it
 * counts as big and whether hashing keeps the bytes for the upload. File reads go through one
 * opening function, while an entry that carries its own reader is streamed from that instead. The
 * digest and kept content are cached in the entry itself; the I/O priority is process-wide and
 * atomic.
 */
#include "engine/vfile.h"

#include <openssl/evp.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/log.h"
#include "protocol/entry_meta.h"
#include "protocol/names.h"
#include "util/strings.h"

namespace engine {

void AppendJsonText(std::string& out, std::string_view s) {
  // Remembers where this text begins, so that a broken sequence found late can discard just this
  // text and leave what the caller had already appended.
  const std::size_t start = out.size();
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++plain;
    }
    // Copies a whole run of ordinary characters in one append; most names are a single run.
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = protocol::ValidUtf8Length(s, i);
      if (n == 0) {
        // Rare: the replacement rules for broken sequences are the library's own.
        out.resize(start);
        // The whole string is encoded again, not just its tail, because what was written so far
        // has been cut off.
        out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out += '"';
}

void BackupNodeInfo::AppendJson(std::string& out) const {
  // The key passed in already holds its comma, quotes and colon, so it is appended without
  // escaping.
  const auto flag = [&](std::string_view key, bool v) {
    out += key;
    out += v ? "true" : "false";
  };
  out += "{\"name\":";
  AppendJsonText(out, Name);
  out += ",\"path\":";
  AppendJsonText(out, Path);
  out += ",\"icon\":";
  AppendJsonText(out, Icon);
  flag(",\"checkable\":", Checkable);
  flag(",\"openable\":", Openable);
  flag(",\"backuped\":", Backuped);
  out += ",\"state\":";
  AppendJsonText(out, State);
  out += '}';
}

std::string BackupNodeInfo::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

util::Result<VFile> NewVFileForOsFile(const std::string& path, const struct stat& info) {
  VFile f;
  // Type stays empty for sockets and pipes. Links are recognised only if info comes from lstat,
  // since stat would describe the target.
  if (S_ISDIR(info.st_mode)) {
    f.Type = "Dir";
  } else if (S_ISREG(info.st_mode)) {
    f.Type = "File";
  } else if (S_ISLNK(info.st_mode)) {
    f.Type = "Link";
  } else if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) {
    f.Type = "Device";
  }
  f.FullPath = path;
  f.Fileinfo = info;
  if (auto st = f.SetMeta(); !st) return util::Fail(st.error());
  return f;
}

util::Status VFile::SetMeta() {
  // An entry without a stat record keeps whatever Meta it already has.
  if (!Fileinfo) return {};
  const struct stat& st = *Fileinfo;
  // Besides the file type, the mask drops the setuid, setgid and sticky bits.
  Meta.Mode = st.st_mode & 0777;
  Meta.St_size = st.st_size;
  Meta.St_mtime = st.st_mtim.tv_sec;
  Meta.Uid = st.st_uid;
  Meta.Gid = st.st_gid;
  if (S_ISDIR(st.st_mode)) {
    Meta.Typ = "Dir";
  } else if (S_ISLNK(st.st_mode)) {
    Meta.Typ = "Link";
    std::string p = GetOsPath();
    std::vector<char> buf(4096);
    while (true) {
      ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) {
        return util::Fail("Error link" + FullPath + " readlink " + p + ": " + std::strerror(errno));
      }
      // readlink cuts a long target silently and adds no terminator, so a result that fills the
      // buffer may be incomplete. It is read again with twice the room, and the length comes from
      // n.
      if (static_cast<size_t>(n) < buf.size()) {
        Meta.Link_dest.assign(buf.data(), n);
        break;
      }
      buf.resize(buf.size() * 2);
    }
  } else {
    // Devices land here too: their Type is "Device" but their metadata says "File".
    Meta.Typ = "File";
  }
  return {};
}

util::Result<std::int64_t> BlockDeviceSize(const struct stat& info) {
  unsigned maj = major(info.st_rdev), min = minor(info.st_rdev);
  std::string path = "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min) + "/size";
  std::ifstream f(path);
  if (!f) return util::Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = util::Trim(ss.str());
  std::uint64_t sectors = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), sectors);
  // The whole text must be a number: from_chars stops at the first other character and reports
  // success for "12x", which the pointer test catches.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) {
    return util::Fail("strconv.ParseUint: parsing \"" + t + "\": invalid syntax");
  }
  // The kernel gives this size in units of 512 bytes whatever the device's own sector size, so
  // 2048 means 1048576 bytes.
  return static_cast<std::int64_t>(sectors * 512);
}

std::int64_t VFile::Size() const {
  if (!Fileinfo) return Meta.St_size;
  // st_size is no use for a device node, so the size comes from sysfs. If that fails, the error is
  // logged and the entry counts as 0 bytes.
  if (Type == "Device") {
    auto s = BlockDeviceSize(*Fileinfo);
    if (!s) {
      logging::Error(s.error());
      return 0;
    }
    return *s;
  }
  return Fileinfo->st_size;
}

bool VFile::IsBigfile() const {
  if (Type == "Dir") return false;
  // The limit itself is not big: 10485760 bytes is an ordinary file, one more is a big one.
  // Testing Reader and Type first spares a device the sysfs lookup.
  return Reader != nullptr || Type == "Device" || Size() > kBigFileThreshold;
}

util::Result<std::string> VFile::Sha() {
  if (Type != "File") return std::string();
  // A second call returns the stored digest without touching the disk, even if the file has
  // changed since.
  if (!_Sha.empty()) return _Sha;
  constexpr auto kKeep = static_cast<std::size_t>(kKeptContentMax);
  // kept is null for larger files and for entries with a reader, which makes ShaFile hash without
  // collecting bytes.
  auto kept = Reader == nullptr && Size() <= kKeptContentMax ? std::make_shared<std::string>() : nullptr;
  // Without a stat record the size is passed as -1, so the read goes on until it returns nothing.
  auto s = ShaFile(GetOsPath(), kept.get(), kKeep, Fileinfo ? Fileinfo->st_size : -1);
  if (!s) return s;
  _Sha = *s;
  // A file that grew past the limit since the scan is read again for its upload.
  if (kept && kept->size() <= kKeep) Content = std::move(kept);
  return _Sha;
}

util::Result<std::shared_ptr<util::ReadCloser>> VFile::Stream(bool uncached) const {
  // Each call hands out the same reader, so a second stream continues where the first one stopped.
  // The uncached flag has no effect here.
  if (Reader) return Reader;
  auto f = OpenForBackup(GetOsPath(), uncached);
  if (!f) return util::Fail(f.error());
  return std::shared_ptr<util::ReadCloser>(std::move(*f));
}

util::Result<std::unique_ptr<util::FileReader>> VFile::FileStream() const {
  return OpenForBackup(GetOsPath());
}

std::string Base64(const std::string& data) {
  // Base64 writes 4 characters per started group of 3 bytes: 4 bytes need 8 characters. The
  // encoder's closing NUL falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

std::string VFile::Base64Path() const { return Base64(FullPath); }

namespace {
std::atomic<IOPriority> g_priority{0};
}

std::string IOPriorityName(IOPriority p) {
  switch (p) {
    case 1:
      return "low";
    case 2:
      return "verylow";
    default:
      return "normal";
  }
}

IOPriority ParseIOPriority(const std::string& text) {
  std::string t = util::ToLower(util::Trim(text));
  if (t.empty() || t == "normal") return 0;
  if (t == "low") return 1;
  if (t == "idle" || t == "verylow" || t == "very-low" || t == "very_low") return 2;
  // A typing mistake in the setting must not stop a backup, so it is only reported.
  logging::Warningf("unknown io_priority \"{}\", falling back to normal", text);
  return 0;
}

void SetIOPriority(IOPriority level) {
  // exchange returns the previous level in the same step, so concurrent callers each compare with
  // the value they replaced, and setting the same level again logs nothing.
  IOPriority old = g_priority.exchange(level);
  if (old != level) logging::Infof("backup I/O priority set to {}", IOPriorityName(level));
}

IOPriority CurrentIOPriority() { return g_priority.load(); }

util::Result<std::unique_ptr<util::FileReader>> OpenForBackup(const std::string& path, bool uncached) {
  return util::FileReader::Open(path, uncached);
}

util::Result<std::string> ShaFile(const std::string& path) { return ShaFile(path, nullptr, 0); }

util::Result<std::string> ShaFile(const std::string& path, std::string* kept, std::size_t keep_max,
                                  std::int64_t size) {
  auto f = OpenForBackup(path);
  if (!f) return util::Fail(f.error());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // One buffer per thread: a fresh zeroed one per small file costs more than hashing it. Small
  // enough that the hashing threads hold little: a read system call per 256 KiB is nothing.
  constexpr std::size_t kShaRead = 256 << 10;
  // Left unzeroed, since only the *n bytes just read are used. It lives as long as its thread and
  // is reused by later calls.
  thread_local const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kShaRead);
  std::int64_t total = 0;
  while (true) {
    auto n = (*f)->Read(buf.get(), kShaRead);
    if (!n) {
      EVP_MD_CTX_free(ctx);
      return util::Fail(n.error());
    }
    if (*n == 0) break;
    EVP_DigestUpdate(ctx, buf.get(), *n);
    // With keep_max 16384, a 20000-byte file leaves 16385 bytes in kept. The caller sees a size
    // above the limit and drops them, while the digest still covers the whole file.
    if (kept != nullptr && kept->size() <= keep_max) {
      // One byte past the limit is enough to tell that the bytes are not kept.
      kept->append(buf.get(), std::min(*n, keep_max + 1 - kept->size()));
    }
    total += static_cast<std::int64_t>(*n);
    // A short read alone does not prove the end, so the total must match too. A file that fills
    // its last buffer exactly needs one more read, and a size of -1 never matches.
    if (*n < kShaRead && total == size) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // A failed close fails the digest as well, although all bytes were read.
  if (auto st = (*f)->Close(); !st) return util::Fail(st.error());
  return util::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace engine
