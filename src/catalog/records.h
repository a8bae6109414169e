// The records read from a job's catalog, the catalog's date type and the display formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/vfile.h"
#include "protocol/entry_meta.h"
#include "util/error.h"

namespace catalog {

namespace sql {
class Statement;
}

// One row of the entries table.
struct DbFile {
  std::string FID;
  engine::BackupPath Path;
  engine::BackupPath LabelPath;
  std::string Type;
  std::int64_t Virtual = 0;
  std::string StrMeta;
  std::optional<std::int64_t> Mtime;
  bool Checked = false;
  std::string Pfid;
  std::int64_t Abstract = 0;
  bool HasChildren = false;

  // Never fails: empty StrMeta gives zeros; bad JSON is logged and the readable part returned.
  // The "meta" column: the record a backup sends as the entry's metadata.
  protocol::EntryMeta GetMeta() const;
  std::int64_t ModTime() const { return GetMeta().St_mtime; }
  // The record with its field names, the way the logs show it.
  std::string String() const;
  bool operator==(const DbFile&) const = default;
};

// One version of an entry.
struct VersionInfo {
  std::string Fullpath;  // fullpath
  std::string Bid;       // bid
  std::string Path;      // path (left empty by the catalog)
  std::string Date;      // date
  std::uint64_t Size = 0;
  std::string State;   // state (left empty by the catalog)
  std::string Status;  // status

  std::string ToJson() const;
};

// A date/time column. Scan accepts only a text value "YYYY-MM-DD HH:MM:SS" (what SQLite's
// datetime() returns) and reads it as UTC.
struct MyTime {
  std::chrono::sys_seconds Time{};

  util::Status Scan(const sql::Statement& st, int col);
  static util::Result<MyTime> Parse(std::string_view text);
};

struct DbBackup {
  std::string Bid;
  std::chrono::sys_seconds Date{};
  std::string FormatedDate;  // local time, display format
  std::int64_t Status = 0;
};

struct DbStat {
  std::string Uid;  // uid
  std::chrono::sys_seconds StartDate{};
  std::chrono::sys_seconds EndDate{};
  std::uint64_t ElapsedTime = 0;  // seconds
  std::uint64_t SourceFiles = 0;
  std::uint64_t SourceFileSize = 0;
  std::uint64_t SendTarFileSize = 0;
  std::string Ratio;                     // ratio
  std::string FormattedStartDate;        // start_date
  std::string FormattedEndDate;          // end_date
  std::string FormattedElapsedTime;      // formatted_elapsed_time
  std::string FormattedSendTarFileSize;  // formatted_send_tar_file_size
  std::string FormattedSourceFileSize;   // formatted_source_file_size
  std::string FormattedSourceFiles;      // source_files

  // The serialised members only, in the order above.
  std::string ToJson() const;
};

// Fills the display members of s from its values.
void humanizeDbStat(DbStat& s);

// DD/MM/YYYY HH:MM:SS of t as stored (UTC), and converted to the local time zone.
std::string FormatDisplayUTC(std::chrono::sys_seconds t);
std::string FormatDisplayLocal(std::chrono::sys_seconds t);

// Seconds as h, m and s, largest unit first, leading zero units left out: 1h2m3s, 4m0s, 45s, 0s.
std::string FormatElapsed(std::uint64_t seconds);

// The st_size member of a JSON object; 0 when the text is not an object, or st_size is missing,
// not a number or outside the 64-bit range.
std::int64_t GetFileSize(std::string_view meta_json);

}  // namespace catalog
