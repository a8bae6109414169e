/*
 * Renders catalog listings as aligned text tables for a terminal. Each listing function queries
 * the LocalDb it is given, turns the records into rows of cells and hands them to AlignColumns for
 * padding. Colour is the caller's choice, and ColorOutputEnabled tells whether standard output can
 * show it. A failed query is not passed on to the caller: it yields empty text or "file not
 * found".
 */
#include "catalog/reports.h"

#include <unistd.h>

#include <algorithm>

#include "engine/stats.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The reset at the end keeps the colour from running into the padding and the cells that follow.
std::string Paint(bool color, const char* code, const std::string& text) {
  if (!color) return text;
  return std::string(code) + text + "\x1b[0m";
}
std::string Bold(bool c, const std::string& t) { return Paint(c, "\x1b[1m", t); }
std::string Green(bool c, const std::string& t) { return Paint(c, "\x1b[32m", t); }
std::string Red(bool c, const std::string& t) { return Paint(c, "\x1b[31m", t); }

std::string StatusCell(bool color, bool finalized) {
  return "status: " + (finalized ? Green(color, "Finalized") : Red(color, "Failed"));
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t Width(std::string_view s) {
  // Continuation bytes have the top bits 10, so a two-byte "é" counts once.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Measures every row first, then writes. Rows may differ in length, lines are joined without a
// final newline, and no rows give an empty string. With "a" above "bbb" in the first column, "a"
// gets two spaces of padding plus the two-space gap.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    const auto& row = rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += "  ";
      out += row[i];
      // Cannot wrap below zero, as widths[i] is the maximum over all rows, this one included.
      if (i + 1 < row.size()) out.append(widths[i] - Width(row[i]), ' ');  // no padding after the last cell
    }
  }
  return out;
}

std::string getHumanizedBackups(LocalDb& db, bool color) {
  std::vector<std::vector<std::string>> rows;
  // A catalog that cannot be read shows as empty; GetBackups has logged why.
  for (const DbBackup& b : db.GetBackups().value_or(std::vector<DbBackup>{})) {
    // Prints the date in UTC, not the local-time FormatedDate the record also carries.
    rows.push_back({Bold(color, FormatDisplayUTC(b.Date)), b.Bid, StatusCell(color, b.Status == 1)});
  }
  return AlignColumns(rows);
}

std::string getHumanizedFiles(LocalDb& db, std::string_view prefix, bool color) {
  std::vector<std::vector<std::string>> rows;
  // A failed query and a prefix without matches both end as an empty string.
  for (const DbFile& f : db.GetFilesByPath(prefix).value_or(std::vector<DbFile>{})) {
    rows.push_back({f.Virtual == 2 ? Red(color, f.Path) : f.Path, f.FID, f.Type});
  }
  return AlignColumns(rows);
}

std::string getHumanizedVersions(LocalDb& db, std::string_view path, bool color) {
  auto found = db.GetFileByPath(path);
  if (!found) logging::Error("getHumanizedVersions: ", found.error());
  // The order matters: the first test rules out a query error before the second looks for a
  // missing row.
  if (!found || !*found) return "file not found";
  const DbFile& file = **found;
  logging::Info(file.String());
  std::vector<std::vector<std::string>> rows;
  // If this fails, the result is empty text, as for an entry without versions.
  auto versions = db.GetVersionInfoByFid(file.FID);
  if (versions) {
    for (const VersionInfo& v : *versions) {
      // Status is text in a version, unlike the integer in DbBackup.
      rows.push_back({Bold(color, v.Date), engine::HumanBytes(v.Size), StatusCell(color, v.Status == "1")});
    }
  }
  return AlignColumns(rows);
}

// False when output is piped or redirected, which keeps escape codes out of files.
bool ColorOutputEnabled() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace catalog
