// The read-ahead of cold disks: which ranges the window hands out for a reader's offsets, the task
// that advises them (bounded ahead of the reader, in pieces, stopped for good by Stop), and the
// host files it takes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modules/vm/readahead.h"
#include "open_files.h"
#include "support/test_support.h"

namespace {

using namespace modules::vm;
namespace fs = std::filesystem;
using Range = std::pair<std::uint64_t, std::uint64_t>;

TEST(ReadAheadWindow, HandsOutWholeStepsBoundedAheadOfTheReader) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t size, ahead, step;
    std::vector<std::uint64_t> offsets;  // the reader's, in order
    std::vector<Range> want;
    bool done;
  };
  // Take the second case, size 100, window 32, step 8. Offset 0 gives steps up to 32. At 4 the
  // limit is 36, too little for the step ending at 40, so nothing comes. At 8 the limit is 40 and
  // {32, 40} follows; at 20 it is 52, which allows {40, 48} but not 56.
  const std::vector<Case> cases = {
      {"fills the window from the start", 100, 32, 8, {0}, {{0, 8}, {8, 16}, {16, 24}, {24, 32}}, false},
      {"follows the reader a whole step at a time",
       100,
       32,
       8,
       {0, 4, 8, 20},
       {{0, 8}, {8, 16}, {16, 24}, {24, 32}, {32, 40}, {40, 48}},
       false},
      {"the last step ends short at the end of the file",
       100,
       32,
       8,
       {0, 70},
       {{0, 8}, {8, 16}, {16, 24}, {24, 32}, {70, 78}, {78, 86}, {86, 94}, {94, 100}},
       true},
      {"bytes the reader has passed are not advised",
       100,
       16,
       8,
       {0, 50},
       {{0, 8}, {8, 16}, {50, 58}, {58, 66}},
       false},
      {"a file smaller than the window", 20, 32, 8, {0}, {{0, 8}, {8, 16}, {16, 20}}, true},
      {"an empty file", 0, 32, 8, {0}, {}, true},
      {"a reader at the end", 100, 32, 8, {100}, {}, true},
      {"a step wider than the window is cut to it", 100, 10, 64, {0, 5, 10}, {{0, 10}, {10, 20}}, false},
      {"a window larger than any offset", 100, kMax, 50, {0, 60}, {{0, 50}, {50, 100}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadWindow w(c.size, c.ahead, c.step);
    std::vector<Range> got;
    for (std::uint64_t off : c.offsets) {
      // Next is called until it has nothing more for this offset. The bound keeps a window that
      // never runs dry from hanging the test.
      for (int i = 0; i < 1000; ++i) {
        auto r = w.Next(off);
        if (!r) break;
        EXPECT_LT(r->first, r->second);
        EXPECT_GE(r->first, off) << "advised what the reader has passed";
        EXPECT_LE(r->second, c.size) << "advised past the end";
        // Written as a difference because off + ahead would overflow in the case with the largest
        // possible window.
        EXPECT_LE(r->second - off, c.ahead) << "advised beyond the window";
        got.push_back(*r);
      }
    }
    EXPECT_EQ(got, c.want);
    // Done means that no later offset can yield a range: the file's end is handed out, or there
    // was nothing left from the start.
    EXPECT_EQ(w.Done(), c.done);
  }
}

// Records what the task advises, merging adjacent pieces into runs.
class Recorder {
 public:
  explicit Recorder(bool ok = true) : ok_(ok) {}
  // The function holds a pointer to this Recorder, so the Recorder must outlive the ReadAhead that
  // calls it; the tests declare it first for that reason.
  ReadAhead::Advise Fn() {
    return [this](std::uint64_t off, std::uint64_t len) {
      std::lock_guard lk(mu_);
      ++calls_;
      longest_ = std::max(longest_, len);
      // Pieces that touch become one run: 0-4, 4-8 and 8-10 are kept as {0, 10}. A jump of the
      // reader starts a new run.
      if (!runs_.empty() && runs_.back().second == off) {
        runs_.back().second = off + len;
      } else {
        runs_.push_back({off, off + len});
      }
      return ok_;
    };
  }
  // Waits (bounded) until a run ends at `end`.
  bool WaitForEnd(std::uint64_t end) {
    // Polls for about 10 seconds (2000 times 5 ms) and looks at the latest run only.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (!runs_.empty() && runs_.back().second >= end) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<Range> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::uint64_t Longest() {
    std::lock_guard lk(mu_);
    return longest_;
  }

 private:
  std::mutex mu_;
  bool ok_;
  std::vector<Range> runs_;
  int calls_ = 0;
  std::uint64_t longest_ = 0;
};

TEST(ReadAhead, AdvisesAheadOfTheReaderInPiecesUntilStopped) {
  Recorder rec;
  ReadAhead ra(1000, {.ahead = 100, .step = 10, .piece = 4}, rec.Fn());
  // Each wait lets the task fill its window before the reader moves on. Without it, Advance(500)
  // could cut the first run short and the runs would vary.
  ASSERT_TRUE(rec.WaitForEnd(100));
  ra.Advance(500);
  ASSERT_TRUE(rec.WaitForEnd(600));
  // The window would reach 1050, so the run ends at the file's size of 1000.
  ra.Advance(950);
  ASSERT_TRUE(rec.WaitForEnd(1000));
  ra.Stop();
  // Counted once Stop has returned, so a later call to the advice function would show as a
  // difference. The second Stop checks that repeating it does no harm.
  const int calls = rec.Calls();
  ra.Advance(990);
  ra.Stop();
  EXPECT_EQ(rec.Calls(), calls) << "advised after Stop";
  EXPECT_EQ(rec.Runs(), (std::vector<Range>{{0, 100}, {500, 600}, {950, 1000}}));
  // A step of 10 is advised as 4, 4 and 2 bytes, never more than the piece size.
  EXPECT_LE(rec.Longest(), 4u);
}

TEST(ReadAhead, StopEndsATaskThatWaitsForTheReader) {
  Recorder rec;
  {
    // The window is full at 64, so the task can only wait. Leaving the block must wake and end it,
    // or the test would hang here.
    ReadAhead ra(1 << 20, {.ahead = 64, .step = 16, .piece = 64}, rec.Fn());
    ASSERT_TRUE(rec.WaitForEnd(64));
  }  // destroyed while waiting for an Advance that never comes
  EXPECT_EQ(rec.Runs(), (std::vector<Range>{{0, 64}}));
}

TEST(ReadAhead, AFailedAdviceEndsTheTask) {
  Recorder rec(false);
  ReadAhead ra(1000, {.ahead = 100, .step = 10, .piece = 4}, rec.Fn());
  ASSERT_TRUE(rec.WaitForEnd(4));
  ra.Advance(500);
  // Stop comes before the count so that no call can still be on its way. The single call is the
  // first piece, 0 to 4, which was answered with false.
  ra.Stop();
  EXPECT_EQ(rec.Calls(), 1);
}

TEST(ReadAhead, OnlyRawImagesAreLinear) {
  struct Case {
    std::string head;
    bool linear;
  };
  // A plain literal ends at its first zero byte, so "KDMV\1\0\0\0" is tested as five bytes.
  // Entries that need their zeros kept are built with an explicit length.
  const std::vector<Case> cases = {
      {"", true},
      {std::string(512, '\0'), true},
      {"\xeb\x63\x90\x10\x8e\xd0\xbc\x00", true},  // a boot sector
      {"QFI", true},                               // too short for a header
      {std::string("QFI\xfb\0\0\0\3", 8), false},
      {std::string("QED\0", 4), false},
      {"KDMV\1\0\0\0", false},
      {"COWD\1\0\0\0", false},
      {"# Disk DescriptorFile\nversion=1\n", false},
      {"vhdxfile", false},
      {"conectix\0\0\0\2", false},
      {"<<< Oracle VM VirtualBox Disk Image >>>\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    EXPECT_EQ(LinearImage(c.head), c.linear);
  }
}

TEST(ReadAhead, TakesOnlyRawHostFilesAndClosesThemAtStop) {
  testsupport::TempDir dir;
  const fs::path raw = dir.path() / "disk.raw", qcow2 = dir.path() / "disk.qcow2";
  testsupport::WriteFile(raw, std::string(1 << 20, 'r'));
  testsupport::WriteFile(qcow2, std::string("QFI\xfb\0\0\0\3", 8) + std::string(1 << 20, '\0'));

  // A file that cannot be taken gives a null pointer and not an error, so callers must check for
  // null before using the result.
  EXPECT_EQ(ReadAhead::Start((dir.path() / "missing.raw").string(), 1 << 20), nullptr);
  EXPECT_EQ(ReadAhead::Start(qcow2.string(), 1 << 20), nullptr);
  // The image has to be opened to look at its head, so refusing it must also close it.
  EXPECT_EQ(vmtest::OpenCount(qcow2), 0);

  auto ra = ReadAhead::Start(raw.string(), 1 << 20);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(vmtest::OpenCount(raw), 1);
  ra->Advance(1 << 19);
  ra->Stop();
  // ra still exists here, so it is Stop that closes the file and not the destructor.
  EXPECT_EQ(vmtest::OpenCount(raw), 0);
}

}  // namespace
