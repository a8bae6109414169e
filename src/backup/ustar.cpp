/*
 * Builds tar headers by hand and appends members to a string in memory. A member is written either
 * with its size known, through WriteHeader and Write, or with its size measured at the end,
 * between BeginMember and EndMember. Both ways start with padMember, which checks that the
 * previous member is complete and fills up its last block. Close does the same and then adds the
 * end blocks; after it, new members are refused.
 */
#include "backup/ustar.h"

#include <fmt/format.h>

#include <cstring>

namespace backup {

namespace {

constexpr char kZeros[kTarBlockSize] = {};
// Largest value of a 12-byte octal field (11 digits and a NUL).
constexpr std::int64_t kMaxOctalSize = 077777777777;

// Zero-padded octal of `width - 1` digits followed by a NUL, as tar writers commonly fill fields.
void putOctal(char* field, std::size_t width, std::uint64_t v) {
  // The width is a minimum, so v must fit in width - 1 digits: a longer number would lose its last
  // digits in the copy. Mode 0644 in a field of 8 becomes "0000644" and a NUL.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

}  // namespace

util::Result<std::string> UstarHeader(std::string_view name, std::uint32_t mode, std::int64_t size) {
  // The name field has 100 bytes and may be filled completely, without a closing NUL. Longer names
  // are refused, as the prefix field is not used.
  if (name.empty() || name.size() > 100)
    return util::Fail(fmt::format("tar: cannot encode name \"{}\"", name));
  if (size < 0 || size > kMaxOctalSize) return util::Fail(fmt::format("tar: cannot encode size {}", size));
  std::string h(kTarBlockSize, '\0');
  char* b = h.data();
  std::memcpy(b, name.data(), name.size());  // name[100]
  putOctal(b + 100, 8, mode & 07777);        // mode
  putOctal(b + 108, 8, 0);                   // uid
  putOctal(b + 116, 8, 0);                   // gid
  putOctal(b + 124, 12, static_cast<std::uint64_t>(size));
  putOctal(b + 136, 12, 0);  // mtime: the epoch
  b[156] = '0';              // regular file
  // The literal is split because "\000" in one piece would be read as a single octal escape,
  // losing the two version digits.
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  putOctal(b + 329, 8, 0);  // devmajor
  putOctal(b + 337, 8, 0);  // devminor
  // The checksum is computed with its own field read as spaces.
  std::memset(b + 148, ' ', 8);
  // The bytes are added as unsigned values. Even 512 bytes of 255 give 130560, octal 377000, so
  // six digits always hold the sum.
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(b + 148, chk.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return h;
}

util::Status UstarWriter::padMember() {
  if (open_at_ != std::string::npos) return util::Fail("tar: a member is still open");
  if (remaining_ != 0) return util::Fail("tar: missed writing " + std::to_string(remaining_) + " bytes");
  // Content of 1300 bytes leaves 276 in its last block, so 236 zeros follow. Resetting written_
  // keeps a later call from padding the same member again.
  std::size_t tail = static_cast<std::size_t>(written_ % kTarBlockSize);
  written_ = 0;
  if (tail != 0) dst_.append(kZeros, kTarBlockSize - tail);
  return {};
}

util::Status UstarWriter::WriteHeader(std::string_view name, std::uint32_t mode, std::int64_t size) {
  if (closed_) return util::Fail("tar: write after close");
  // The header is built before the previous member is padded, so a refused name or size leaves the
  // archive as it was.
  auto h = UstarHeader(name, mode, size);
  if (!h) return util::Fail(h.error());
  if (auto st = padMember(); !st) return st;
  dst_.append(*h);
  remaining_ = size;
  return {};
}

util::Status UstarWriter::Write(std::string_view data) {
  if (closed_) return util::Fail("tar: write after close");
  // Between BeginMember and EndMember remaining_ is 0, so content for such a member has to go
  // through Content().
  if (static_cast<std::int64_t>(data.size()) > remaining_) return util::Fail("tar: write too long");
  dst_.append(data);
  remaining_ -= static_cast<std::int64_t>(data.size());
  written_ += static_cast<std::int64_t>(data.size());
  return {};
}

util::Status UstarWriter::BeginMember() {
  if (closed_) return util::Fail("tar: write after close");
  if (auto st = padMember(); !st) return st;
  // An offset is kept instead of a pointer, because appending content may move the string's
  // storage.
  open_at_ = dst_.size();
  dst_.append(kZeros, kTarBlockSize);
  return {};
}

util::Status UstarWriter::EndMember(std::string_view name, std::uint32_t mode) {
  if (open_at_ == std::string::npos) return util::Fail("tar: no member begun");
  // The size is whatever the string grew by after the header room: begun at 1024 and now 1836
  // bytes long, the member holds 300. Anything else appended to the string meanwhile would count
  // as content.
  const auto size = static_cast<std::int64_t>(dst_.size() - open_at_ - kTarBlockSize);
  auto h = UstarHeader(name, mode, size);
  if (!h) {
    DropMember();
    return util::Fail(h.error());
  }
  std::memcpy(dst_.data() + open_at_, h->data(), kTarBlockSize);
  open_at_ = std::string::npos;
  // Tells the next padMember how much of the last block is filled.
  written_ = size;
  return {};
}

void UstarWriter::DropMember() {
  if (open_at_ == std::string::npos) return;
  dst_.resize(open_at_);
  open_at_ = std::string::npos;
}

util::Status UstarWriter::Close() {
  if (closed_) return {};
  // An incomplete member makes Close fail before closed_ is set, so the archive gets no end
  // blocks.
  if (auto st = padMember(); !st) return st;
  closed_ = true;
  dst_.append(kZeros, kTarBlockSize);
  dst_.append(kZeros, kTarBlockSize);
  return {};
}

}  // namespace backup
