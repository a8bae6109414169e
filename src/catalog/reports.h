// The three console reports of a job's catalog: backups, entries under a path, versions of one
// entry. Each is a block of aligned columns; colours only when asked for (a terminal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/localdb.h"

namespace catalog {

// One text line per row: every column but the last padded with spaces to its widest cell
// (counted in characters, colour codes included), columns joined by two spaces.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

// Date (as stored, UTC), bid, "status: Finalized" or "status: Failed"; newest first.
std::string getHumanizedBackups(LocalDb& db, bool color);
// Path, fid and type of every entry whose path starts with prefix, in path order.
std::string getHumanizedFiles(LocalDb& db, std::string_view prefix, bool color);
// Date, size and status of each version of the entry at path, or "file not found".
std::string getHumanizedVersions(LocalDb& db, std::string_view path, bool color);

// Whether standard output is a terminal, which is when the reports use colours.
bool ColorOutputEnabled();

}  // namespace catalog
