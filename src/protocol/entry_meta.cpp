#include "protocol/entry_meta.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/names.h"

namespace protocol {

namespace {

using nlohmann::json;

}  // namespace

std::string EncodeEntryMeta(const EntryMeta& m) {
  nlohmann::ordered_json j;
  j["mode"] = m.Mode;
  j["uid"] = m.Uid;
  j["gid"] = m.Gid;
  j["st_size"] = m.St_size;
  j["typ"] = m.Typ;
  j["acl"] = m.Acl;
  j["st_ctime"] = m.St_ctime;
  j["st_mtime"] = m.St_mtime;
  j["link_dest"] = EncodeName(m.Link_dest);
  if (!m.IconHint.empty()) j["icon_hint"] = m.IconHint;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The members DecodeEntryMeta reads, in the order their problems are reported.
enum Member { kCtime, kMtime, kUid, kGid, kSize, kMode, kTyp, kAcl, kLinkDest, kIconHint, kMembers };

constexpr const char* kKeys[kMembers] = {"st_ctime", "st_mtime", "uid", "gid",       "st_size",
                                         "mode",     "typ",      "acl", "link_dest", "icon_hint"};

Member MemberOf(std::string_view key) {
  for (int i = 0; i < kMembers; ++i) {
    if (kKeys[i] == key) return static_cast<Member>(i);
  }
  return kMembers;
}

// One JSON value as the record sees it: its kind (by nlohmann's type names) and, for numbers and
// strings, the value.
struct Seen {
  const char* kind = nullptr;  // nullptr: absent
  bool exact = false;          // an integer that fits 64 signed bits
  std::int64_t number = 0;
  std::string text;
};

// Streams the JSON once, keeping the last value of each known top-level member (as a parsed
// document would), without building the document: catalog listings decode one record per row.
class MetaSax {
 public:
  using json = nlohmann::json;
  const char* top = nullptr;  // kind of the top-level value
  Seen seen[kMembers];

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (Seen* s = target("number")) {
      s->exact = true;
      s->number = v;
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (Seen* s = target("number")) {
      s->exact = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      s->number = s->exact ? static_cast<std::int64_t>(v) : 0;
    }
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number"); }
  bool string(json::string_t& v) {
    if (Seen* s = target("string")) s->text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return scalar("binary"); }
  bool start_object(std::size_t) { return open("object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) member_ = MemberOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The record of the value that starts now, when it is a known member's; else nullptr.
  Seen* target(const char* kind) {
    if (depth_ == 0) top = kind;
    if (depth_ != 1 || member_ == kMembers) return nullptr;
    Seen& s = seen[member_];
    s = Seen{kind};
    return &s;
  }
  bool scalar(const char* kind) {
    target(kind);
    return true;
  }
  bool open(const char* kind) {
    target(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Member member_ = kMembers;
};

}  // namespace

EntryMeta DecodeEntryMeta(std::string_view text, std::optional<util::Error>* err) {
  EntryMeta m;
  auto note = [&](std::string msg) {
    if (err && !*err) *err = util::Error(std::move(msg));
  };
  MetaSax sax;
  if (!json::sax_parse(text, &sax)) {
    note("invalid JSON");
    return m;
  }
  if (std::string_view(sax.top) == "null") return m;
  if (std::string_view(sax.top) != "object") {
    note(std::string("cannot read JSON ") + sax.top + " into a metadata record");
    return m;
  }
  auto num = [&](Member k, std::int64_t& out) {
    const Seen& s = sax.seen[k];
    if (!s.kind || std::string_view(s.kind) == "null") return;
    if (s.exact) {
      out = s.number;
    } else {
      note(std::string("cannot read JSON ") + s.kind + " into the 64-bit integer " + kKeys[k]);
    }
  };
  auto text_member = [&](Member k, std::string& out) {
    Seen& s = sax.seen[k];
    if (!s.kind || std::string_view(s.kind) == "null") return;
    if (std::string_view(s.kind) == "string") {
      out = std::move(s.text);
    } else {
      note(std::string("cannot read JSON ") + s.kind + " into the text " + kKeys[k]);
    }
  };
  num(kCtime, m.St_ctime);
  num(kMtime, m.St_mtime);
  num(kUid, m.Uid);
  num(kGid, m.Gid);
  num(kSize, m.St_size);
  num(kMode, m.Mode);
  text_member(kTyp, m.Typ);
  text_member(kAcl, m.Acl);
  text_member(kLinkDest, m.Link_dest);
  text_member(kIconHint, m.IconHint);
  m.Link_dest = DecodeName(m.Link_dest);
  return m;
}

}  // namespace protocol
