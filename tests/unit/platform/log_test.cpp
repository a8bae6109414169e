/*
 * Checks the logging helpers and the size-limited log file, with temporary directories for the
 * files that get written. The Log tests share process-wide state, the current level and the file
 * hook, so the test that changes them removes the hook and puts the level back to Info before it
 * reads its file. The RotatingFile tests build their own objects and judge them by what is left on
 * disk: names, sizes, contents and ages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/log.h"
#include "platform/rotating_file.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(Log, PiecesJoinLikePlainPrinting) {
  util::Error err("boom");
  EXPECT_EQ(logging::Sprint("Create config file ", "/etc/vexo.conf"), "Create config file /etc/vexo.conf");
  EXPECT_EQ(logging::Sprint("start module error : ", err), "start module error : boom");
  // A space goes between two neighbours only when neither is a string: 1 and 2 are parted, while
  // "x" and "y" stick to what stands beside them. An Error counts as a non-string, hence "1 boom"
  // below.
  EXPECT_EQ(logging::Sprint("x", 1, 2, "y", true), "x1 2ytrue");
  EXPECT_EQ(logging::Sprint(1, err), "1 boom");
  EXPECT_EQ(logging::Sprint("list", std::vector<std::string>{"a", "b"}), "list[a b]");
  EXPECT_EQ(logging::Sprintln("Restore path:", "/a", "bid:", "0"), "Restore path: /a bid: 0");
}

TEST(Log, LevelTexts) {
  struct Case {
    const char* text;
    bool ok;
    logging::Level want;
  } cases[] = {{"warning", true, logging::Level::Warning}, {"WARN", true, logging::Level::Warning},
               {"Info", true, logging::Level::Info},       {"trace", true, logging::Level::Trace},
               {"panic", true, logging::Level::Panic},     {"nonsense", false, logging::Level::Info},
               {"", false, logging::Level::Info}};
  for (auto& c : cases) {
    auto l = logging::ParseLevel(c.text);
    EXPECT_EQ(l.has_value(), c.ok) << c.text;
    // An empty optional must not be dereferenced, so want counts only in the rows that parse.
    if (c.ok) {
      EXPECT_EQ(*l, c.want) << c.text;
    }
  }
  // The environment table takes exact upper-case names only.
  EXPECT_EQ(logging::LevelFromEnv("WARN"), logging::Level::Warning);
  // Unknown text and null fall back to Info instead of failing. "WARNING" gives Info here although
  // ParseLevel accepts "warning".
  EXPECT_EQ(logging::LevelFromEnv("warn"), logging::Level::Info);
  EXPECT_EQ(logging::LevelFromEnv("WARNING"), logging::Level::Info);
  EXPECT_EQ(logging::LevelFromEnv(nullptr), logging::Level::Info);
  EXPECT_EQ(logging::LevelFromEnv("PANIC"), logging::Level::Panic);
}

TEST(Log, FileHookKeepsItsOwnThreshold) {
  testsupport::TempDir dir;
  auto path = (dir / "vexo.log").string();
  logging::AddFileHook(path, logging::Level::Warning);
  logging::SetLevel(logging::Level::Debug);
  // Passes the logger, which is at Debug, but not the hook, which takes Warning and above.
  logging::Info("info entry");
  logging::Warning("warning entry");
  // With the logger at Error the next warning is dropped before the hook can take it: an entry has
  // to pass both thresholds.
  logging::SetLevel(logging::Level::Error);
  logging::Warning("filtered by the logger");
  logging::RemoveFileHook();
  logging::SetLevel(logging::Level::Info);
  std::string content = testsupport::ReadFile(path);
  EXPECT_EQ(content.find("info entry"), std::string::npos);
  EXPECT_EQ(content.find("filtered by the logger"), std::string::npos);
  std::regex line(R"(\[WARNING\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d - warning entry\n)");
  // regex_match must cover the whole content, so this also proves that the file holds exactly one
  // entry.
  EXPECT_TRUE(std::regex_match(content, line)) << content;
}

TEST(RotatingFile, RotatesAtTheLimitWithTimeStampedNamesAndKeepsEveryLine) {
  testsupport::TempDir dir;
  auto path = (dir / "vexo.log").string();
  {
    logging::RotatingFile f(path, 100, 30);
    for (int i = 0; i < 20; ++i)
      f.Write("line " + std::to_string(i) + " xxxxxxxxxxxxxxxxxxxx\n");  // 30 bytes
  }
  std::string all;
  std::vector<fs::path> rotated;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (e.path() != path) rotated.push_back(e.path());
  }
  // Three of these lines fit in 100 bytes and four do not, so twenty lines need at least seven
  // files, six of them rotated.
  ASSERT_GE(rotated.size(), 5u);
  std::sort(rotated.begin(), rotated.end());
  std::regex name(R"(vexo-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  for (auto& r : rotated) {
    EXPECT_TRUE(std::regex_match(r.filename().string(), name)) << r;
    EXPECT_LE(fs::file_size(r), 100u);
    all += testsupport::ReadFile(r);
  }
  EXPECT_LE(fs::file_size(path), 100u);
  all += testsupport::ReadFile(path);
  for (int i = 0; i < 20; ++i) EXPECT_NE(all.find("line " + std::to_string(i) + " "), std::string::npos) << i;
}

TEST(RotatingFile, RotatedFilesOlderThanThirtyDaysArePruned) {
  testsupport::TempDir dir;
  auto path = (dir / "vexo.log").string();
  auto old_file = dir / "vexo-2020-01-01T00-00-00.000.log";
  auto recent = dir / "vexo-2020-01-02T00-00-00.000.log";
  auto other = dir / "other-2020-01-01.log";
  for (auto& p : {old_file, recent, other}) testsupport::WriteFile(p, "x");
  auto now = fs::file_time_type::clock::now();
  // Both rotated names carry dates from 2020, so only the modification time can tell them apart:
  // 31 days is past the limit of 30, 29 is not. The third file is just as old but lacks the
  // "vexo-" start of a rotated name, and must stay.
  fs::last_write_time(old_file, now - std::chrono::hours(24 * 31));
  fs::last_write_time(other, now - std::chrono::hours(24 * 31));
  fs::last_write_time(recent, now - std::chrono::hours(24 * 29));
  logging::RotatingFile f(path, 1000, 30);
  f.Write("open\n");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));
}

TEST(RotatingFile, UnwritablePathIsNotAnError) {
  // /proc takes no new directories, so the file cannot be opened. The test passes when
  // construction and Write both return normally.
  logging::RotatingFile f("/proc/definitely/not/here.log", 100, 30);
  f.Write("nothing happens\n");
  SUCCEED();
}

}  // namespace
