// SHA-1 digests through OpenSSL, which uses the CPU's SHA extensions when it has them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chunker/rabin/chunker.h"
#include "util/strings.h"

namespace chunker {

// A fresh SHA-1 state for the chunker.
std::unique_ptr<rabin::Hash> NewSha1();

// SHA-1 of a buffer, as 20 raw bytes.
std::string Sha1Of(std::string_view data);

using util::Hex;

}  // namespace chunker
