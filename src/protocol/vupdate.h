// The records of server-pushed configuration changes ("/vupdate") and the rule on which server
// may change the scripts. Applying the changes to a configuration is the application's part
// (app/vupdate.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "protocol/client.h"
#include "util/error.h"

namespace protocol {

// The `value` of an Update: {add, value}.
util::Result<UpdateAction> DecodeUpdateAction(const std::string& text);

// The user record of a "users" update as far as it decodes; *err gets the first decoding error.
config::ConfigGlobalSecurityUser DecodeUpdateUser(const std::string& text, std::optional<util::Error>& err);

// Whether a server at base_url may change the before/after scripts, which run as root on the
// next backup: HTTPS with the certificate verified, or a loopback host.
bool ScriptChangesAllowed(std::string_view base_url, bool tls_verified);

}  // namespace protocol
