#include "protocol/entry_meta.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/names.h"
#include "protocol/wire.h"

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

EntryMeta DecodeEntryMeta(std::string_view text, std::optional<util::Error>* err) {
  EntryMeta m;
  auto note = [&](std::string msg) {
    if (err && !*err) *err = util::Error(std::move(msg));
  };
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    note("invalid JSON");
    return m;
  }
  if (j.is_null()) return m;
  if (!j.is_object()) {
    note(std::string("cannot read JSON ") + j.type_name() + " into a metadata record");
    return m;
  }
  auto num = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (auto v = ExactInt64(*it)) {
      out = *v;
    } else {
      note(std::string("cannot read JSON ") + it->type_name() + " into the 64-bit integer " + key);
    }
  };
  auto text_member = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      note(std::string("cannot read JSON ") + it->type_name() + " into the text " + key);
    }
  };
  num("st_ctime", m.St_ctime);
  num("st_mtime", m.St_mtime);
  num("uid", m.Uid);
  num("gid", m.Gid);
  num("st_size", m.St_size);
  num("mode", m.Mode);
  text_member("typ", m.Typ);
  text_member("acl", m.Acl);
  text_member("link_dest", m.Link_dest);
  text_member("icon_hint", m.IconHint);
  m.Link_dest = DecodeName(m.Link_dest);
  return m;
}

}  // namespace protocol
