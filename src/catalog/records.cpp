/*
 * Turns catalog values into records and display text: dates, sizes, elapsed times, and the JSON of
 * versions and statistics. Stored dates come in through MyTime, which accepts one exact text shape
 * and yields UTC seconds, and the display functions print such seconds either in UTC or in the
 * local zone. humanizeDbStat must run before DbStat::ToJson, because the JSON holds only the uid
 * and the strings filled there. Unreadable metadata gives defaults instead of an error, while a
 * bad date is returned as a failure.
 */
#include "catalog/records.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "catalog/sqlite.h"
#include "engine/stats.h"
#include "platform/log.h"
#include "protocol/entry_meta.h"
#include "protocol/wire.h"

namespace catalog {

namespace {

using nlohmann::json;

// Bad syntax comes back as a discarded value instead of an exception. The text "null" is valid
// JSON and passes, so the caller still has to check the type.
std::optional<json> ParseJson(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Compact, on one line. Bytes that are not valid UTF-8, possible in file paths, become the
// replacement character; the default handler would throw on them.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- DbFile ----

protocol::EntryMeta DbFile::GetMeta() const {
  if (StrMeta.empty()) return {};
  std::optional<util::Error> err;
  protocol::EntryMeta m = protocol::DecodeEntryMeta(StrMeta, &err);
  if (err) logging::Error("DbFile GetMeta: cannot read the metadata of ", String(), " - ", *err);
  return m;
}

std::string DbFile::String() const {
  return fmt::format(
      "{{FID:{} Path:{} LabelPath:{} Type:{} Virtual:{} StrMeta:{} Mtime:{} Checked:{} Pfid:{} Abstract:{} "
      "HasChildren:{}}}",
      FID, Path, LabelPath, Type, Virtual, StrMeta, Mtime ? std::to_string(*Mtime) : "<nil>", Checked, Pfid,
      Abstract, HasChildren);
}

// ---- VersionInfo ----

std::string VersionInfo::ToJson() const {
  // The ordered type writes keys in the order they are assigned; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["fullpath"] = Fullpath;
  j["bid"] = Bid;
  j["path"] = Path;
  j["date"] = Date;
  j["size"] = Size;
  j["state"] = State;
  j["status"] = Status;
  return Dump(j);
}

// ---- MyTime ----

util::Result<MyTime> MyTime::Parse(std::string_view s) {
  auto bad = [&] { return util::Fail(fmt::format("cannot parse datetime \"{}\"", s)); };
  // A "d" stands for one digit and every other character must match itself, so signs, a "T"
  // separator and fractions of a second are refused.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != kShape.size()) return bad();
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return bad();
  }
  // Needs no checks of its own because the shape test has already proved these positions are
  // digits: "03" gives 0 * 10 + 3 = 3.
  auto field = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{field(0, 4)}, month{static_cast<unsigned>(field(5, 2))},
                     day{static_cast<unsigned>(field(8, 2))}};
  int h = field(11, 2), mi = field(14, 2), sec = field(17, 2);
  // The shape alone lets through dates such as 2023-02-29, which ok() refuses. A leap second
  // written as :60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  MyTime t;
  t.Time = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  return t;
}

util::Status MyTime::Scan(const sql::Statement& st, int col) {
  // Checked before reading because SQLite would convert a number to text on request. NULL fails
  // here as well, and on any failure Time keeps its old value.
  if (st.Type(col) != sql::ColumnType::Text) return util::Fail("a string value is needed to scan datetime");
  auto t = Parse(st.TextView(col));
  if (!t) return util::Fail(t.error());
  *this = *t;
  return {};
}

// ---- display ----

std::string FormatDisplayUTC(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor, not a cast that rounds toward zero, keeps the time of day positive before 1970: -1
  // second becomes day -1 at 23:59:59.
  auto d = floor<days>(t);
  year_month_day ymd{d};
  hh_mm_ss hms{t - d};
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string FormatDisplayLocal(std::chrono::sys_seconds t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  // Fills the caller's own tm, so threads do not share the static buffer of localtime.
  localtime_r(&tt, &tm);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatElapsed(std::uint64_t secs) {
  // 3723 gives h = 1, m = 62 % 60 = 2 and s = 3. Hours are not folded into days, so 90000 gives
  // 25h0m0s.
  std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// ---- DbStat ----

std::string DbStat::ToJson() const {
  nlohmann::ordered_json j;
  j["uid"] = Uid;
  j["ratio"] = Ratio;
  j["start_date"] = FormattedStartDate;
  j["end_date"] = FormattedEndDate;
  j["formatted_elapsed_time"] = FormattedElapsedTime;
  j["formatted_send_tar_file_size"] = FormattedSendTarFileSize;
  j["formatted_source_file_size"] = FormattedSourceFileSize;
  j["source_files"] = FormattedSourceFiles;
  return Dump(j);
}

void humanizeDbStat(DbStat& s) {
  s.FormattedStartDate = FormatDisplayLocal(s.StartDate);
  s.FormattedEndDate = FormatDisplayLocal(s.EndDate);
  s.FormattedSourceFiles = std::to_string(s.SourceFiles);
  // Stays at 100 for an empty source, which also avoids dividing by zero. Otherwise 250 bytes sent
  // for 1000 read gives "25.00".
  double ratio = 100;
  if (s.SourceFileSize != 0) {
    ratio = static_cast<double>(s.SendTarFileSize) / static_cast<double>(s.SourceFileSize) * 100;
  }
  s.Ratio = fmt::format("{:02.2f}", ratio);
  s.FormattedElapsedTime = FormatElapsed(s.ElapsedTime);
  s.FormattedSendTarFileSize = engine::HumanBytes(s.SendTarFileSize);
  s.FormattedSourceFileSize = engine::HumanBytes(s.SourceFileSize);
}

// ---- GetFileSize ----

std::int64_t GetFileSize(std::string_view meta_json) {
  auto parsed = ParseJson(meta_json);
  if (!parsed || !parsed->is_object()) return 0;
  auto it = parsed->find("st_size");
  if (it == parsed->end() || !it->is_number()) return 0;
  // Tried before the floating-point path, since a double cannot hold every integer above 2^53.
  if (auto v = protocol::ExactInt64(*it)) return *v;
  if (it->is_number_float()) {
    // Drops the fraction toward zero: 12.9 gives 12.
    double d = std::trunc(it->get<double>());
    // 2^63 is the first value past the range; a cast beyond it would be undefined.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace catalog
