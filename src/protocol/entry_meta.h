// The metadata record of one entry: what a backup sends as an entry's "meta" and what the
// catalog keeps in its "meta" columns. The one codec of that JSON, shared by the engine's file
// model, the catalog, the restore and the reference server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace protocol {

struct EntryMeta {
  std::int64_t Mode = 0;  // mode: permission bits
  std::int64_t Uid = 0;   // uid
  std::int64_t Gid = 0;   // gid
  std::int64_t St_size = 0;
  std::string Typ;  // "File", "Dir" or "Link"
  std::string Acl;  // always empty on this platform
  std::int64_t St_ctime = 0;
  std::int64_t St_mtime = 0;  // whole seconds since the epoch
  std::string Link_dest;      // a link's target, as bytes
  std::string IconHint;       // left out of the JSON when empty

  bool operator==(const EntryMeta&) const = default;
};

// Members in this order: mode, uid, gid, st_size, typ, acl, st_ctime, st_mtime, link_dest,
// icon_hint. The link target goes through EncodeName (names.h); never fails.
std::string EncodeEntryMeta(const EntryMeta& m);

// Unknown keys and null values are ignored. A member of the wrong type is skipped and reported
// while the others are still read, so the record always holds what could be read; *err (when
// given) receives the first problem, or stays untouched when there was none.
EntryMeta DecodeEntryMeta(std::string_view json, std::optional<util::Error>* err = nullptr);

}  // namespace protocol
