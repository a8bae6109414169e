// "/vupdate": the server's queued configuration changes and the records they carry.
#include "protocol/vupdate.h"

#include "platform/log.h"
#include "protocol/wire.h"
#include "transport/text.h"
#include "util/strings.h"

namespace protocol {

namespace {

// A member of a decoded record; keys match case-insensitively, an exact match first.
const nlohmann::json* Member(const nlohmann::json& obj, const char* name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::ToLower(it.key()) == name) return &*it;
  }
  return nullptr;
}

std::string TypeErrorText(const nlohmann::json& got, const std::string& into) {
  return "json: cannot unmarshal " + std::string(got.type_name()) + " into " + into;
}

util::Result<nlohmann::json> ParseWhole(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
}

}  // namespace

util::Result<UpdateAction> DecodeUpdateAction(const std::string& text) {
  auto j = ParseWhole(text);
  if (!j) return util::Fail(j.error());
  UpdateAction a;
  if (j->is_null()) return a;
  if (!j->is_object()) return util::Fail(TypeErrorText(*j, "Go value of type UpdateAction"));
  if (const auto* add = Member(*j, "add"); add && !add->is_null()) {
    if (!add->is_boolean()) return util::Fail(TypeErrorText(*add, "UpdateAction.add of type bool"));
    a.Add = add->get<bool>();
  }
  if (const auto* v = Member(*j, "value"); v && !v->is_null()) {
    if (!v->is_string()) return util::Fail(TypeErrorText(*v, "UpdateAction.value of type string"));
    a.Value = v->get<std::string>();
  }
  return a;
}

config::ConfigGlobalSecurityUser DecodeUpdateUser(const std::string& text, std::optional<util::Error>& err) {
  config::ConfigGlobalSecurityUser u;
  auto j = ParseWhole(text);
  if (!j) {
    err = j.error();
    return u;
  }
  if (j->is_null()) return u;
  if (!j->is_object()) {
    err = util::Error(TypeErrorText(*j, "Go value of type ConfigGlobalSecurityUser"));
    return u;
  }
  auto text_field = [&](const char* name, std::string& dst) {
    const auto* m = Member(*j, name);
    if (!m || m->is_null()) return;
    if (m->is_string()) {
      dst = m->get<std::string>();
    } else if (!err) {
      err =
          util::Error(TypeErrorText(*m, std::string("ConfigGlobalSecurityUser.") + name + " of type string"));
    }
  };
  auto flag_field = [&](const char* name, bool& dst) {
    const auto* m = Member(*j, name);
    if (!m || m->is_null()) return;
    if (m->is_boolean()) {
      dst = m->get<bool>();
    } else if (!err) {
      err = util::Error(TypeErrorText(*m, std::string("ConfigGlobalSecurityUser.") + name + " of type bool"));
    }
  };
  text_field("auth_user", u.AuthUser);
  text_field("auth_pass", u.AuthPass);
  text_field("salt", u.Salt);
  flag_field("allow_config", u.AllowConfig);
  flag_field("allow_restore", u.AllowRestore);
  flag_field("allow_admin", u.AllowAdmin);
  return u;
}


bool ScriptChangesAllowed(std::string_view base_url, bool tls_verified) {
  return (transport::IsHTTPS(base_url) && tls_verified) || transport::IsLoopbackURL(base_url);
}

util::Result<std::vector<Update>> Client::RetrieveVUpdates() {
  HttpRequest req = newRequest("POST", "/vupdate");
  setCredentials(req);
  int status = 0;
  auto body = exchangeBody(req, &status);
  if (!body) return util::Fail(body.error());
  std::vector<Update> out;
  auto decode = [&]() -> util::Status {
    auto j = DecodeJSON(*body);
    if (!j) return util::Fail(j.error());
    if (j->is_null()) return {};
    if (!j->is_object()) return util::Fail(TypeErrorText(*j, "Go value of type ResponseUpdates"));
    const auto* data = Member(*j, "data");
    if (!data || data->is_null()) return {};
    if (!data->is_array()) return util::Fail(TypeErrorText(*data, "ResponseUpdates.data"));
    for (const auto& e : *data) {
      Update u;
      if (e.is_object()) {
        for (auto [name, dst] : {std::pair{"key", &u.Key}, std::pair{"value", &u.Value}}) {
          const auto* m = Member(e, name);
          if (!m || m->is_null()) continue;
          if (!m->is_string())
            return util::Fail(TypeErrorText(*m, std::string("Update.") + name + " of type string"));
          *dst = m->get<std::string>();
        }
      } else if (!e.is_null()) {
        return util::Fail(TypeErrorText(e, "Update"));
      }
      out.push_back(std::move(u));
    }
    return {};
  };
  if (auto st = decode(); !st) {
    logging::Errorf("Error while unmarshalling /vupdate response : {} (HTTP {}, body: {})",
                    st.error().message(), status, Redact(transport::Quote(*body)));
    return util::Fail(st.error());
  }
  return out;
}

}  // namespace protocol
