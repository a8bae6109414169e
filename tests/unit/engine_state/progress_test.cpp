/*
 * Checks the progress record of a job: how its percentages come about, which JSON members it has,
 * and how it is stored and read back. A record starts in newProgressInfo, is updated from a Stats
 * object or from plain counts, and goes through WriteProgress to a file named after the job, where
 * ReadProgress finds it. ReadProgress returns a record even for a missing or broken file, so the
 * tests look at the log to see what went wrong. Tests that touch files use ProgressFile, which
 * redirects the process-wide data folder for their duration.
 */
#include "engine/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A data folder of its own for every test.
class ProgressFile : public ::testing::Test {
 protected:
  // The data folder setting is global and the record's path is derived from it, so it has to point
  // at the temporary folder before a test body runs. The old value is kept for TearDown, or later
  // tests would use a folder that is gone.
  void SetUp() override {
    prev_ = config::GetAltDataDir();
    config::SetAltDataDir(dir_.path().string());
  }
  void TearDown() override { config::SetAltDataDir(prev_); }
  // Spells the file name out by hand, so that engine::ProgressPath can be checked against it.
  std::string PathOf(const std::string& job) const { return (dir_ / (job + "-progress.json")).string(); }
  // Directory order is unspecified, so the result can be compared as it stands only when at most
  // one file is expected.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::TempDir dir_;
  std::string prev_;
};

// Builds counters with the given number of files, bytes done and source size. The baseline already
// counts the done bytes as source size, so only the difference is added: 400 done and 1500 source
// adds 1100. The casts come before the subtraction, so a source smaller than done gives a negative
// number and does not wrap.
std::shared_ptr<engine::Stats> MakeStats(util::Clock& clock, std::uint64_t files, std::uint64_t done,
                                         std::uint64_t source) {
  auto s = engine::NewStats(clock);
  s->SeedBaseline(files, done)
      .IncSourceSize(static_cast<std::int64_t>(source) - static_cast<std::int64_t>(done));
  return s;
}

// Each share is the value times 100 divided by its expectation, cut to a whole number: 2 of 3
// files give 66. The shown percentage follows the bytes and stops at 99 until the job has ended,
// after which it may pass 100, as with 1500 of 1000 bytes. Without a positive size expectation
// both shares are 100, even if a file count is expected: the row with -5 has 1 file of 10 and
// still wants 100.
TEST(Progress, UpdateShowsPercentagesAgainstTheExpectations) {
  struct Case {
    const char* name;
    // Expected bytes and expected number of entries; zero or less means that nothing is known.
    std::int64_t max_size, max_total;
    // The source size has no part in the percentages; it only feeds BytesHuman.
    std::uint64_t files, done, source;
    bool ended;
    // The shown percentage, then the share of entries, then the share of bytes.
    std::int64_t pct, pct_nb, pct_size;
  } cases[] = {
      {"no expectation, nothing done", 0, 0, 0, 0, 0, false, 99, 100, 100},
      {"no expectation, running", 0, 0, 3, 500, 500, false, 99, 100, 100},
      {"no expectation, ended", 0, 0, 3, 500, 500, true, 100, 100, 100},
      {"negative expectation counts as none", -5, 10, 1, 10, 10, false, 99, 100, 100},
      {"beyond the expectation, running", 1000, 10, 20, 1500, 1500, false, 99, 200, 150},
      {"beyond the expectation, ended", 1000, 10, 20, 1500, 1500, true, 150, 200, 150},
      {"truncated toward zero", 1000, 3, 2, 999, 999, false, 99, 66, 99},
      {"bytes drive the shown percentage", 1000, 4, 1, 250, 2000, false, 25, 25, 25},
      {"exactly complete while running", 1000, 4, 4, 1000, 1000, false, 99, 100, 100},
      {"bytes expected but no entries", 1000, 0, 5, 500, 500, false, 50, 100, 50},
  };
  util::ManualClock clock;
  for (const auto& c : cases) {
    auto stats = MakeStats(clock, c.files, c.done, c.source);
    auto p = engine::newProgressInfo("job1", "backup", c.max_size, c.max_total);
    p.UpdateProgress(*stats, "step", c.ended);
    EXPECT_EQ(p.Percentage, c.pct) << c.name;
    EXPECT_EQ(p.PercentageNb, c.pct_nb) << c.name;
    EXPECT_EQ(p.PercentageSize, c.pct_size) << c.name;
    EXPECT_EQ(p.Total, static_cast<std::int64_t>(c.files)) << c.name;
    EXPECT_EQ(p.TotalSize, static_cast<std::int64_t>(c.done)) << c.name;
    EXPECT_EQ(p.BytesHuman, engine::HumanBytes(c.source)) << c.name;
    EXPECT_EQ(p.End, c.ended) << c.name;
    EXPECT_EQ(p.Label, "step") << c.name;
    EXPECT_EQ(p.MaxSize, c.max_size) << c.name;
    // Depends on the running process, so only its being set can be checked.
    EXPECT_GT(p.MemAlloc, 0u) << c.name;
    EXPECT_EQ(p.MemGc, 0u) << c.name;
  }
}

// The restore percentage is a sign of life, not a share: the count divided by 10, modulo 100. 1234
// files give 123 and so 23, and 1000 files give 0 even though that row ends the job. With zero
// bytes the percentage is left as it was, hence the 7 in the last row.
TEST(Progress, RestoreIndicatorAdvancesPerTenFilesAndWraps) {
  struct Case {
    std::int64_t count, bytes;
    std::int64_t want_pct;  // the record starts at 7
  } cases[] = {{1234, 5000, 23}, {999, 1, 99}, {1000, 1, 0}, {2019, 10, 1}, {1234, 0, 7}};
  for (const auto& c : cases) {
    auto p = engine::newProgressInfo("job1", "restore", 0, 0);
    // Values that the update would not produce by itself, so that a field left alone can be told
    // from one that was reset.
    p.Percentage = 7;
    p.PercentageSize = 42;
    p.UpdateRestoreProgress(c.count, c.bytes, "Restoring", c.count == 1000);
    EXPECT_EQ(p.Percentage, c.want_pct) << c.count << " " << c.bytes;
    EXPECT_EQ(p.Total, c.count);
    EXPECT_EQ(p.TotalSize, c.bytes);
    EXPECT_EQ(p.BytesHuman, engine::HumanBytes(static_cast<std::uint64_t>(c.bytes)));
    EXPECT_EQ(p.Label, "Restoring");
    EXPECT_EQ(p.End, c.count == 1000);
    // Everything else keeps its value.
    EXPECT_EQ(p.PercentageSize, 42);
    EXPECT_EQ(p.Operation, "restore");
    EXPECT_EQ(p.JobId, "job1");
  }
}

// A backup that could not store or read everything says how much in its record; a clean one
// keeps the usual members only.
TEST_F(ProgressFile, FailuresAreNamedInTheRecord) {
  util::ManualClock clock;
  auto stats = engine::NewStats(clock);
  auto p = engine::newProgressInfo("job1", "backup", 0, 0);
  p.UpdateProgress(*stats, "Backup OK", true);
  EXPECT_EQ(p.ToJson().find("failed_files"), std::string::npos);
  EXPECT_EQ(p.ToJson().find("scan_errors"), std::string::npos);

  stats->IncFailedFiles(2).IncFailedFiles().IncScanErrors();
  // The record holds copies of the counters, so the new failures appear only after another update.
  // Two and the default step of one make three.
  p.UpdateProgress(*stats, "Backup OK", true);
  const auto j = nlohmann::json::parse(p.ToJson());
  EXPECT_EQ(j["failed_files"], 3);
  EXPECT_EQ(j["scan_errors"], 1);
  p.WriteProgress();
  const auto back = engine::ReadProgress("job1");
  EXPECT_EQ(back.FailedFiles, 3);
  EXPECT_EQ(back.ScanErrors, 1);
}

TEST(Progress, JsonHasItsMembersInOrderAndNoExpectations) {
  // The idle record counts as ended and already carries this process's id. The whole string is
  // compared, which fixes the order of the members and the absence of spaces.
  auto idle = engine::NewProgressInfoInitialized("job1");
  EXPECT_EQ(idle.ToJson(),
            "{\"end\":true,\"error\":\"\",\"operation\":\"\",\"total\":0,\"totalSize\":0,\"label\":\"\","
            "\"bytes_human\":\"\",\"percentage_nb\":0,\"percentage\":0,\"percentage_size\":0,\"pid\":" +
                std::to_string(::getpid()) +
                ",\"jobId\":\"job1\",\"mem_alloc\":0,\"mem_total\":0,\"mem_gc\":0}");

  util::ManualClock clock;
  auto p = engine::newProgressInfo("job2", "calc", 1000, 10);
  p.UpdateProgress(*MakeStats(clock, 5, 400, 1500), "/etc/hosts", false);
  // ordered_json keeps the members as they stand in the text. The plain json type sorts them by
  // name and would hide a change of order.
  auto j = nlohmann::ordered_json::parse(p.ToJson());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"end", "error", "operation", "total", "totalSize", "label",
                                            "bytes_human", "percentage_nb", "percentage", "percentage_size",
                                            "pid", "jobId", "mem_alloc", "mem_total", "mem_gc"}));
  EXPECT_EQ(j["operation"], "calc");
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["totalSize"], 400);
  EXPECT_EQ(j["label"], "/etc/hosts");
  // Taken from the 1500 source bytes, with 1000 bytes to the kilobyte, and not from the 400 bytes
  // done. The shares below are 5 of 10 entries and 400 of 1000 bytes.
  EXPECT_EQ(j["bytes_human"], "1.5 kB");
  EXPECT_EQ(j["percentage_nb"], 50);
  EXPECT_EQ(j["percentage"], 40);
  EXPECT_EQ(j["jobId"], "job2");
  EXPECT_EQ(j["mem_alloc"], p.MemAlloc);
}

TEST_F(ProgressFile, WriteReplacesTheFileWholeWithMode0600AndReadsBack) {
  testsupport::LogCapture log;
  util::ManualClock clock;
  auto p = engine::newProgressInfo("job1", "backup", 2000, 10);
  p.UpdateProgress(*MakeStats(clock, 3, 1000, 1200), "first", false);
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early and pass the changed mask on to later tests.
  mode_t old_mask = ::umask(077);  // the mode must not depend on the umask
  p.WriteProgress();
  // The second write meets an existing file, and the label tells which of the two was read back.
  p.UpdateProgress(*MakeStats(clock, 4, 1500, 1600), "second", false);
  p.WriteProgress();
  ::umask(old_mask);

  EXPECT_EQ(engine::ProgressPath("job1"), PathOf("job1"));
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("job1").c_str(), &st), 0);
  // The mask 07777 covers the set-id and sticky bits as well as the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // owner only, like every file in the data folder
  EXPECT_EQ(Entries(), std::vector<std::string>{"job1-progress.json"});  // no temporary file left
  EXPECT_TRUE(log.Has("Writing progress info to " + PathOf("job1") + "\n"));

  auto back = engine::ReadProgress("job1");
  // Comparing the JSON text leaves out the two expectations, which are not in the file and come
  // back as zero.
  EXPECT_EQ(back.ToJson(), p.ToJson());
  EXPECT_EQ(back.Label, "second");
  EXPECT_EQ(back.MaxSize, 0);  // not serialised
  EXPECT_EQ(back.MaxTotal, 0);
  EXPECT_FALSE(log.Has("Unable to"));
}

TEST_F(ProgressFile, ErrorsAreWrittenAsEndedRecords) {
  auto p = engine::newProgressInfo("job1", "backup", 100, 1);
  // SetError also writes the file: there is no WriteProgress call here, yet the record is read
  // back below. The wrapped error puts its context in front, giving "RunBackup: boom".
  p.SetError(util::Error::Wrap("RunBackup", util::Error("boom")));
  EXPECT_TRUE(p.End);
  // Needs no record from the caller, so it also serves a job that fails before it has one.
  engine::WriteErrorProgress("job2", "restore", util::Error("cannot start"));

  struct Case {
    const char* job;
    const char* operation;
    const char* error;
  } cases[] = {{"job1", "backup", "RunBackup: boom"}, {"job2", "restore", "cannot start"}};
  for (const auto& c : cases) {
    auto r = engine::ReadProgress(c.job);
    EXPECT_TRUE(r.End) << c.job;
    EXPECT_EQ(r.Error, c.error);
    // The error text fills the label too, so a reader that shows only the label still reports it.
    EXPECT_EQ(r.Label, c.error);
    EXPECT_EQ(r.Operation, c.operation);
    EXPECT_EQ(r.JobId, c.job);
    EXPECT_EQ(r.Pid, ::getpid());
    // Ended does not imply 100: a job that failed at once keeps its starting value.
    EXPECT_EQ(r.Percentage, 0);
  }
}

// The text must parse as a whole before any member is used, so the cut record loses its "end" too.
// After that each member stands alone: one of the wrong type keeps its default and is logged,
// while its neighbours are kept. A null counts as absent and is not logged.
TEST_F(ProgressFile, UnreadableFilesReadAsWhatCouldBeDecoded) {
  struct Case {
    const char* name;
    // Tells a missing file from an empty one, as the two give different messages.
    std::optional<std::string> content;  // absent: no file
    // Null where no complaint may be logged.
    const char* log;
    bool end;
    const char* label;
    std::int64_t total;
  } cases[] = {
      {"job that never ran", std::nullopt, "Unable to open progress file", false, "", 0},
      {"cut in the middle", R"({"end":true,"label":"half)", "Unable to deserialize progress file", false, "",
       0},
      {"empty", "", "Unable to deserialize progress file", false, "", 0},
      {"not an object", "[1,2]", "Unable to deserialize progress file", false, "", 0},
      {"members of the wrong type", R"({"end":true,"total":"12","label":"kept","pid":1.5,"mem_gc":-1})",
       "Unable to deserialize progress file", true, "kept", 0},
      {"unknown members and nulls are ignored", R"({"end":true,"total":12,"label":null,"other":[1]})",
       nullptr, true, "", 12},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the previous row wrote, so a row without content really finds no file.
    fs::remove(PathOf("job1"), ec);
    if (c.content) testsupport::WriteFile(PathOf("job1"), *c.content);
    // A fresh capture for each row, so a message from an earlier row cannot satisfy this one.
    testsupport::LogCapture log;
    auto r = engine::ReadProgress("job1");
    EXPECT_EQ(r.End, c.end) << c.name;
    EXPECT_EQ(r.Label, c.label) << c.name;
    EXPECT_EQ(r.Total, c.total) << c.name;
    EXPECT_EQ(r.Error, "") << c.name;
    EXPECT_EQ(r.Operation, "") << c.name;
    // The job name passed to ReadProgress is not filled in; the field comes from the file alone.
    EXPECT_EQ(r.JobId, "") << c.name;
    EXPECT_EQ(r.Pid, 0) << c.name;
    EXPECT_EQ(r.MemGc, 0u) << c.name;
    if (c.log)
      EXPECT_TRUE(log.Has(c.log)) << c.name << ": " << log.Text();
    else
      EXPECT_FALSE(log.Has("Unable to")) << c.name << ": " << log.Text();
  }
}

TEST_F(ProgressFile, ReadersNeverSeeAHalfWrittenFile) {
  constexpr int kWrites = 40;
  auto p = engine::newProgressInfo("job1", "backup", 0, 0);
  // Written once before the thread starts, so the first read cannot hit a missing file and be
  // counted as broken.
  p.WriteProgress();
  std::atomic<bool> done{false};
  // From here until the join only the writer uses the record. The reading loop shares nothing with
  // it but the file and the flag.
  std::jthread writer([&] {
    // The label runs from 100000 to 220000 characters, and its letter changes each time.
    for (int i = 0; i < kWrites; ++i) {
      // Big and changing in size, so that a write in place would be seen in parts.
      p.UpdateRestoreProgress(i, i, std::string(100000 + (i % 7) * 20000, static_cast<char>('a' + i % 26)),
                              false);
      p.WriteProgress();
    }
    done = true;
  });
  int reads = 0, broken = 0;
  // Reads at least once, even if the writer finishes first, and the cap keeps the loop from
  // running on forever.
  do {
    ++reads;
    // accept only reports whether the text is valid JSON and does not throw, so broken reads can
    // be counted.
    if (!nlohmann::json::accept(testsupport::ReadFile(PathOf("job1")))) ++broken;
  } while (!done && reads < 100000);
  writer.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
}

}  // namespace
