/*
 * Checks how catalog values are read and shown: a size pulled out of JSON metadata, datetimes
 * parsed from stored text, and times, durations and byte counts turned into display strings.
 * Stored times are UTC, while the backup statistics show local time, so the expected texts hold
 * only when the process runs at UTC+05:30. ScanNeedsATextColumn is the one test that opens a
 * database, and that database lives in memory.
 */
#include "catalog/records.h"

#include <gtest/gtest.h>

#include "catalog/sqlite.h"
#include "catalog_fixture.h"

namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields. sys_days gives midnight of the date and the time of
// day is added to it, so no time zone takes part.
sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// A fraction is cut toward zero, so 12.9 gives 12, and a negative number passes through. Every
// unusable input gives 0, so a caller can't tell a real size of 0 from bad metadata.
TEST(GetFileSize, OnlyANumericStSizeOfAnObjectCounts) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"({"st_size":1500,"typ":"File"})", 1500},
      {R"({"st_size":-3})", -3},
      {R"({"st_size":12.9})", 12},
      {R"({"st_size":9223372036854775807})", 9223372036854775807},
      {R"({"st_size":9223372036854775808})", 0},  // past the 64-bit range
      {R"({"st_size":1e300})", 0},
      {R"({"st_size":"12"})", 0},
      {R"({"st_size":null})", 0},
      {R"({"st_size":true})", 0},
      {R"({"size":5})", 0},
      {"[]", 0},
      {"null", 0},
      {"42", 0},
      {"", 0},
      {"{not json", 0},
      {R"([{"st_size":5}])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::GetFileSize(c.json), c.want) << c.json;
}

TEST(DbFile, GetMetaNeverFailsAndLogsBadJson) {
  catalogtest::LogCapture log;
  catalog::DbFile f;
  f.FID = "7";
  EXPECT_EQ(f.GetMeta(), protocol::EntryMeta{});
  EXPECT_FALSE(log.Has("GetMeta"));  // empty text is not an error

  // One field has the wrong type and the other is good. The bad one is logged with the record's
  // FID, yet ModTime still returns the value that did parse.
  f.StrMeta = R"({"st_mtime":1700000000,"st_size":"x"})";
  EXPECT_EQ(f.ModTime(), 1700000000);
  EXPECT_TRUE(log.Has("ERROR"));
  EXPECT_TRUE(log.Has("FID:7"));
}

// Fields must be zero-padded and the date must exist: 29 February parses for 2024 but not for
// 2023, and hour 24 is refused.
TEST(MyTime, ParsesOnlyTheSqliteDatetimeShape) {
  struct Case {
    const char* text;
    std::optional<sys_seconds> want;
  } cases[] = {
      {"2024-03-03 23:50:30", At(2024, 3, 3, 23, 50, 30)},
      {"2024-02-29 00:00:00", At(2024, 2, 29, 0, 0, 0)},
      {"1970-01-01 00:00:00", sys_seconds{}},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-03-03 24:00:00", std::nullopt},
      {"2024-03-03T23:50:30", std::nullopt},
      {"2024-03-03 23:50:30Z", std::nullopt},
      {"2024-3-3 23:50:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = catalog::MyTime::Parse(c.text);
    // ASSERT keeps the dereferences below valid: once both sides agree, a parsed value means that
    // c.want holds one too.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->Time, *c.want) << c.text;
    }
  }
}

TEST(MyTime, ScanNeedsATextColumn) {
  auto db = catalog::sql::Database::Open(":memory:", catalog::sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db);
  // The integer 1709509830 is the same instant as the text beside it, so column 1 fails for its
  // type and not for its value. Column 3 is text but not a date, so it must fail as well.
  auto st = db->Prepare("SELECT NULL, 1709509830, datetime('2024-03-03 23:50:30'), 'soon'");
  ASSERT_TRUE(st && st->Step().value_or(false));
  catalog::MyTime t;
  for (int col : {0, 1}) {
    auto r = t.Scan(*st, col);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a string value is needed to scan datetime");
  }
  ASSERT_TRUE(t.Scan(*st, 2));
  EXPECT_EQ(t.Time, At(2024, 3, 3, 23, 50, 30));
  EXPECT_FALSE(t.Scan(*st, 3));
}

TEST(DisplayDates, StoredUtcVersusLocalTime) {
  // The tests run in UTC+05:30, so the local text crosses midnight.
  auto t = At(2024, 3, 3, 23, 50, 30);
  EXPECT_EQ(catalog::FormatDisplayUTC(t), "03/03/2024 23:50:30");
  EXPECT_EQ(catalog::FormatDisplayLocal(t), "04/03/2024 05:20:30");
  EXPECT_EQ(catalog::FormatDisplayUTC(At(999, 1, 2, 3, 4, 5)), "02/01/0999 03:04:05");
}

// Once a unit appears, the smaller ones follow even when zero, as in 1h0m0s. Hours are the largest
// unit: 90000 seconds give 25h0m0s, not a day and an hour.
TEST(FormatElapsed, LargestUnitFirstWithoutLeadingZeroUnits) {
  struct Case {
    std::uint64_t s;
    const char* want;
  } cases[] = {{0, "0s"},        {45, "45s"},      {60, "1m0s"},      {240, "4m0s"},
               {3600, "1h0m0s"}, {3723, "1h2m3s"}, {90000, "25h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(catalog::FormatElapsed(c.s), c.want) << c.s;
}

// Ratio is sent bytes as a percentage of source bytes: 1000 of 2000 gives 50.00, and it may pass
// 100. A source size of 0 would mean dividing by zero, so it gives 100.00 even when 500 bytes were
// sent.
TEST(HumanizeDbStat, FillsEveryDisplayField) {
  struct Case {
    std::uint64_t source, sent, files, elapsed;
    const char *ratio, *source_text, *sent_text, *elapsed_text;
  } cases[] = {
      {0, 0, 0, 0, "100.00", "0 B", "0 B", "0s"},
      {0, 500, 1, 45, "100.00", "0 B", "500 B", "45s"},
      {2000, 1000, 10, 3723, "50.00", "2.0 kB", "1.0 kB", "1h2m3s"},
      {3, 1, 2, 240, "33.33", "3 B", "1 B", "4m0s"},
      {12000000, 24000000, 5, 60, "200.00", "12 MB", "24 MB", "1m0s"},
  };
  for (const auto& c : cases) {
    catalog::DbStat s;
    s.Uid = "9";
    s.SourceFileSize = c.source;
    s.SendTarFileSize = c.sent;
    s.SourceFiles = c.files;
    s.ElapsedTime = c.elapsed;
    s.StartDate = At(2024, 3, 1, 10, 0, 0);
    // The dates lie ten hours apart in each case, so the elapsed text must come from ElapsedTime
    // and not from their difference.
    s.EndDate = At(2024, 3, 1, 20, 0, 0);
    catalog::humanizeDbStat(s);
    EXPECT_EQ(s.Ratio, c.ratio);
    EXPECT_EQ(s.FormattedSourceFileSize, c.source_text);
    EXPECT_EQ(s.FormattedSendTarFileSize, c.sent_text);
    EXPECT_EQ(s.FormattedElapsedTime, c.elapsed_text);
    EXPECT_EQ(s.FormattedSourceFiles, std::to_string(c.files));
    EXPECT_EQ(s.FormattedStartDate, "01/03/2024 15:30:00");  // local time
    EXPECT_EQ(s.FormattedEndDate, "02/03/2024 01:30:00");
  }
}

// The dates are left unset and show as the Unix epoch in local time, 05:30. The counts reach the
// JSON only as display strings, so even source_files is a quoted "0".
TEST(RecordsJson, SerialisedMembersOnly) {
  catalog::DbStat s;
  s.Uid = "3";
  s.SourceFileSize = 2000;
  s.SendTarFileSize = 1000;
  s.ElapsedTime = 61;
  catalog::humanizeDbStat(s);
  EXPECT_EQ(
      s.ToJson(),
      R"({"uid":"3","ratio":"50.00","start_date":"01/01/1970 05:30:00","end_date":"01/01/1970 05:30:00",)"
      R"("formatted_elapsed_time":"1m1s","formatted_send_tar_file_size":"1.0 kB",)"
      R"("formatted_source_file_size":"2.0 kB","source_files":"0"})");
  // The braces fill the members by position. Here size stays a JSON number, and empty strings are
  // written out rather than dropped.
  catalog::VersionInfo v{"/a", "b1", "", "01/02/2024 00:00:00", 12, "", "1"};
  EXPECT_EQ(v.ToJson(),
            R"({"fullpath":"/a","bid":"b1","path":"","date":"01/02/2024 00:00:00","size":12,"state":"",)"
            R"("status":"1"})");
}

}  // namespace
