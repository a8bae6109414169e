// The server's data folder holds every client's files and catalogs: only the server's own user may
// read it.
#pragma once

#include <string>

#include "util/error.h"

namespace refserver {

// Creates dir (and its parents) when missing and makes it 0700; folders below it become 0700 and
// files lose their group and other permissions (0644 -> 0600), for folders an older server made.
// Symbolic links are left alone, never followed.
util::Status MakePrivate(const std::string& dir);

}  // namespace refserver
