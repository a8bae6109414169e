/*
 * Checks the text reports made from a job's catalog, first through the functions that return
 * strings and then through the commands that print them. The tests write a catalog file at
 * CatalogPath, open it by the job name j1 and compare report text, so row order and column widths
 * are part of the contract. The command tests add a configuration file, capture standard output
 * and turn a fatal log into an exception.
 */
#include "catalog/reports.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/reports.h"
#include "catalog_fixture.h"
#include "config/config.h"

namespace {

using catalogtest::BuildStandardCatalog;
using catalogtest::CatalogBuilder;

// Two spaces part the columns, and the last cell of a row gets no padding, so no line ends in
// filler blanks. A short row's last cell still widens its column: "long" pads the "a" above it to
// four characters.
TEST(AlignColumns, PadsEveryColumnButTheLastToItsWidestCell) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"one row", {{"a", "b", "c"}}, "a  b  c"},
      {"widest cell per column",
       {{"x", "long-bid", "s"}, {"yy", "b", "status"}},
       "x   long-bid  s\n"
       "yy  b         status"},
      {"characters, not bytes", {{"é", "1"}, {"ab", "2"}}, "é   1\nab  2"},
      {"colour codes count",
       {{"\x1b[1mA\x1b[0m", "1"}, {"abc", "2"}},
       "\x1b[1mA\x1b[0m  1\nabc        2"},  // the cell is 9 characters wide
      {"short row", {{"a", "b", "c"}, {"long"}}, "a     b  c\nlong"},
      {"cells keep their own spaces and bars", {{"a|b ", "c"}, {"d", "e"}}, "a|b   c\nd     e"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::AlignColumns(c.rows), c.want) << c.name;
}

class ReportTest : public catalogtest::CatalogTest {
 protected:
  // ASSERT can't be used in a function that returns a value, so a failure is recorded here and
  // null is returned; callers must stop on null themselves. The streamed db.error() is evaluated
  // only when the check fails.
  catalog::LocalDbPtr Open() {
    auto db = catalog::NewRODB("j1");
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
};

TEST_F(ReportTest, BackupsNewestFirstWithStoredDates) {
  BuildStandardCatalog(CatalogPath());
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(catalog::getHumanizedBackups(*db, false),
            "03/03/2024 23:50:30  b3  status: Finalized\n"
            "02/03/2024 22:45:00  b2  status: Failed\n"
            "01/03/2024 10:00:00  b1  status: Finalized");
  // Colour wraps the date and the status word but not the "status: " label. Only the first line is
  // compared in full.
  std::string colored = catalog::getHumanizedBackups(*db, true);
  EXPECT_EQ(colored.substr(0, colored.find('\n')),
            "\x1b[1m03/03/2024 23:50:30\x1b[0m  b3  status: \x1b[32mFinalized\x1b[0m");
  EXPECT_NE(colored.find("status: \x1b[31mFailed\x1b[0m"), std::string::npos);
}

TEST_F(ReportTest, ALongerBidWidensItsColumnAndAnEmptyCatalogGivesNothing) {
  {
    CatalogBuilder b(CatalogPath());
    // The dates carry their own SQL quotes. The last argument selects the status text: 1 prints as
    // Finalized and 7 as Failed. The stored 08:00:00 is printed unchanged, without a shift to
    // local time.
    b.Backup("65f0a1b2c3d4e5f601234567", "'2024-03-02 08:00:00'", 1).Backup("b1", "'2024-03-01 08:00:00'", 7);
    b.Close();
  }
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(catalog::getHumanizedBackups(*db, false),
            "02/03/2024 08:00:00  65f0a1b2c3d4e5f601234567  status: Finalized\n"
            "01/03/2024 08:00:00  b1                        status: Failed");
  EXPECT_EQ(catalog::getHumanizedFiles(*db, "/", false), "");

  // The new catalog gets its own file under the same path, so the second Open can't see the
  // backups written above.
  std::filesystem::remove(CatalogPath());
  CatalogBuilder(CatalogPath()).Close();
  auto empty = Open();
  ASSERT_TRUE(empty);
  EXPECT_EQ(catalog::getHumanizedBackups(*empty, false), "");
}

TEST_F(ReportTest, FilesUnderAPrefixWithModuleEntriesInRed) {
  BuildStandardCatalog(CatalogPath());
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(catalog::getHumanizedFiles(*db, "/home/my_dir", false),
            "/home/my_dir    20  Dir\n"
            "/home/my_dir/f  21  File");
  // Escape codes count toward the width. The red cell has 15 visible characters plus 9 for its
  // codes, which makes 24, the same as the plain path below it, so both rows are followed by just
  // two spaces.
  EXPECT_EQ(catalog::getHumanizedFiles(*db, "proxmox:", true),
            "\x1b[31mproxmox:/vm/100\x1b[0m  30  Dir\n"
            "proxmox:/vm/100/disk.raw  31  File");
}

TEST_F(ReportTest, VersionsOfAFileOrFileNotFound) {
  BuildStandardCatalog(CatalogPath());
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(catalog::getHumanizedVersions(*db, "/home/me/nothing", false), "file not found");
  // In an SQL LIKE pattern, _ matches any one character. The catalog holds /home/me/b%c, so
  // finding nothing here shows that the path is compared literally.
  EXPECT_EQ(catalog::getHumanizedVersions(*db, "/home/me/b_c", false), "file not found");
  catalogtest::LogCapture log;
  // Versions run from oldest to newest, the reverse of the backups report.
  EXPECT_EQ(catalog::getHumanizedVersions(*db, "/home/me/b%c", false),
            "01/03/2024 10:00:00  20 B  status: Finalized\n"
            "02/03/2024 22:45:00  0 B   status: Failed\n"
            "03/03/2024 23:50:30  25 B  status: Finalized");
  EXPECT_TRUE(log.Has("FID:13 Path:/home/me/b%c"));
  // Two rows and not three: a backup without the file adds no line.
  EXPECT_EQ(catalog::getHumanizedVersions(*db, "/home/me/a.txt", false),
            "01/03/2024 10:00:00  1.0 kB  status: Finalized\n"
            "02/03/2024 22:45:00  1.5 kB  status: Failed");
}

// The commands, with a configuration file naming job j1 and the output captured.
class ReportCommandTest : public ReportTest {
 protected:
  // The environment variable, the two handlers and the log level belong to the whole process.
  // Whatever is set here must be undone in TearDown, or later tests would inherit it.
  void SetUp() override {
    ReportTest::SetUp();
    conf_ = (dir_.path() / "vexo.conf").string();
    testsupport::WriteFile(conf_, "j1:\n  key: j1\n  label: test\n");
    ::setenv("VEXO_CONFIG_FILE", conf_.c_str(), 1);
    config::SetRescheduleLauncher([] {});
    // Throwing lets a test observe a fatal log with EXPECT_THROW and carry on afterwards.
    logging::SetFatalHandler([](const std::string& m) { throw logging::FatalExit{m}; });
    prev_level_ = logging::GetLevel();
    // The backups report is written as an INFO line, so a stricter level would hide it from the
    // capture.
    logging::SetLevel(logging::Level::Info);
  }
  void TearDown() override {
    logging::SetLevel(prev_level_);
    logging::SetFatalHandler(nullptr);
    config::SetRescheduleLauncher(nullptr);
    ::unsetenv("VEXO_CONFIG_FILE");
    ReportTest::TearDown();
  }
  // Returns what f prints to standard output. f must not throw, because the capture would then
  // stay open.
  template <typename F>
  std::string Output(F&& f) {
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  app::VApp app_;
  std::string conf_;
  logging::Level prev_level_ = logging::Level::Info;
};

TEST_F(ReportCommandTest, ShowFilesWithTwoArgumentsListsEverythingUnderRoot) {
  BuildStandardCatalog(CatalogPath());
  // With two paths neither one filters: /home/me/a.txt is listed though it lies under neither. The
  // proxmox: entries don't begin with / and so stay out.
  std::string two = Output([&] { app::RunShowFiles(app_, "j1", {"/home/my_dir", "/abstract"}); });
  EXPECT_NE(two.find("/abstract"), std::string::npos) << two;
  EXPECT_NE(two.find("/home/me/a.txt  "), std::string::npos) << two;
  EXPECT_EQ(two.find("proxmox:"), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("/home/w\\x        24  File\n")) << two;

  std::string one = Output([&] { app::RunShowFiles(app_, "j1", {"/home/my_dir"}); });
  // ends_with allows for text printed ahead of the report.
  EXPECT_TRUE(one.ends_with("/home/my_dir    20  Dir\n/home/my_dir/f  21  File\n")) << one;
  EXPECT_EQ(one.find("/abstract"), std::string::npos) << one;
}

TEST_F(ReportCommandTest, BackupsAndVersionsPrintThroughTheLog) {
  BuildStandardCatalog(CatalogPath());
  std::string backups = Output([&] { app::RunShowBackups(app_, "j1"); });
  EXPECT_NE(backups.find("INFO\x1b[0m 03/03/2024 23:50:30  b3  status: Finalized\n"), std::string::npos)
      << backups;
  std::string versions = Output([&] { app::RunShowVersions(app_, "j1", {"/home/nothing"}); });
  EXPECT_NE(versions.find("file not found"), std::string::npos) << versions;
  std::string no_path = Output([&] { app::RunShowVersions(app_, "j1", {}); });
  EXPECT_NE(no_path.find("a path is needed"), std::string::npos) << no_path;
}

TEST_F(ReportCommandTest, NoCatalogOrNoJobGivesNoReport) {
  // No catalog was built, so opening fails. That is logged and the command returns normally,
  // whereas an unknown job is fatal.
  std::string out = Output([&] { app::RunShowFiles(app_, "j1", {}); });
  EXPECT_NE(out.find("RunShowFiles: cannot open the local DB - "), std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;  // no empty report printed
  // Captured by hand, so that EXPECT_THROW takes the exception before the text is fetched.
  testing::internal::CaptureStdout();
  EXPECT_THROW(app::RunShowBackups(app_, "other"), logging::FatalExit);
  std::string fatal = testing::internal::GetCapturedStdout();
  EXPECT_NE(fatal.find("other job doesn't seem to have been configured yet"), std::string::npos) << fatal;
}

}  // namespace
