// Path helpers of the backup namespace: scheme prefixes ("vm:", "baremetal://") and containment.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

struct SchemeSplit {
  std::string scheme;
  std::string rest;
};

// Reads a leading URL-style scheme. No scheme: empty scheme and the whole text as rest.
// A ':' in first place is the error "missing protocol scheme".
Result<SchemeSplit> getScheme(std::string_view text);

// Lexical clean of a slash-separated path (like Go's path/filepath.Clean).
std::string CleanPath(std::string_view p);

// Relative path from base to target, lexically. Fails when one is absolute and the other not.
Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace util
