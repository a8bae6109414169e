#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "util/byte_budget.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/file_map.h"
#include "util/io.h"
#include "util/strings.h"

namespace {

TEST(Error, WrapPrintsContextThenCause) {
  util::Error root("connection refused");
  auto e = util::Error::Wrap("nbd read data", util::Error::Wrap("dial", root));
  EXPECT_EQ(e.message(), "nbd read data: dial: connection refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "dial: connection refused");
}

TEST(Chan, SendBlocksWhenFullAndCloseDrains) {
  util::Chan<int> ch(2);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  std::atomic<bool> third_sent{false};
  std::jthread producer([&] {
    ch.send(3);
    third_sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_sent.load());  // full: the producer waits
  EXPECT_EQ(ch.recv(), 1);
  producer.join();
  EXPECT_TRUE(third_sent.load());
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(ByteBudget, WaitsForRoomLetsAnOversizeItemAloneAndCloseWakes) {
  util::ByteBudget b(10);
  ASSERT_TRUE(b.Acquire(6));
  std::atomic<int> stage{0};
  std::jthread second([&] {
    stage = b.Acquire(6) ? 1 : -1;  // 6 + 6 > 10: waits for a release
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 0);
  b.Release(6);
  second.join();
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(b.used(), 6u);
  b.Release(6);

  ASSERT_TRUE(b.Acquire(25));  // bigger than the budget, but nothing else is held
  EXPECT_EQ(b.used(), 25u);
  std::jthread blocked([&] { stage = b.Acquire(1) ? 2 : -2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);
  b.Close();
  blocked.join();
  EXPECT_EQ(stage.load(), -2);
  EXPECT_FALSE(b.Acquire(0));
}

TEST(Chan, ManyProducersOneConsumerLosesNothing) {
  util::Chan<int> ch(3);
  constexpr int kPer = 2000;
  {
    std::vector<std::jthread> ps;
    for (int p = 0; p < 4; ++p)
      ps.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) ch.send(p * kPer + i);
      });
    long sum = 0;
    for (int i = 0; i < 4 * kPer; ++i) sum += *ch.recv();
    EXPECT_EQ(sum, long(4 * kPer) * (4 * kPer - 1) / 2);
  }
}

TEST(Clock, ManualClockRecordsSleepsAndAdvances) {
  util::ManualClock c;
  auto t0 = c.Now();
  c.SleepFor(std::chrono::seconds(5));
  c.SleepFor(std::chrono::seconds(15));
  EXPECT_EQ(c.Now() - t0, std::chrono::seconds(20));
  ASSERT_EQ(c.Sleeps().size(), 2u);
  EXPECT_EQ(c.Sleeps()[1], std::chrono::seconds(15));
}

TEST(Clock, RealSleepStopsEarlyOnStopRequest) {
  std::stop_source ss;
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ss.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(util::Clock::Real().SleepFor(std::chrono::seconds(20), ss.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Strings, Helpers) {
  EXPECT_EQ(util::Trim("  a b \r\n"), "a b");
  EXPECT_EQ(util::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(util::BracketList({"a", "b"}), "[a b]");
  EXPECT_EQ(util::BracketList({}), "[]");
  EXPECT_EQ(util::ReplaceAll("my job x", " ", "-"), "my-job-x");
  struct {
    std::string in, want;
  } masks[] = {{"abcdefgh", "****efgh"}, {"abcd", "abcd"}, {"", ""}, {"abcde", "*bcde"}};
  for (auto& m : masks) EXPECT_EQ(util::MaskSecret(m.in), m.want) << m.in;
  struct {
    const char *a, *b;
    bool want;
  } folds[] = {{"Content-Length", "content-length", true},
               {"LOCALHOST", "localhost", true},
               {"vkey", "vkeys", false},
               {"a", "b", false},
               {"", "", true},
               {"\xc9", "\xe9", false}};
  for (auto& f : folds) EXPECT_EQ(util::EqualFold(f.a, f.b), f.want) << f.a << " " << f.b;
}

// A pipe takes a few KiB per write call: the loop must carry on after every short write.
TEST(WriteAll, CarriesOnAfterShortWritesAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char buf[1000];  // smaller reads than the writes, so writes come back short
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(util::WriteAll(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  auto bad = util::WriteAll(fds[1], "x");  // closed descriptor
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "write: Bad file descriptor");
  EXPECT_TRUE(util::WriteAll(fds[1], ""));  // nothing to write is never an error
}

// What cannot be mapped is read instead; a file cut short under a mapping reads as zeros and says
// so, while a fault in memory that is not such a mapping still ends the process.
// Reads past the page cache give the file's bytes; a read the mode cannot serve (memory or length
// off the block size, an offset off it after the end) is served from the cache and ends the mode.
TEST(FileReader, UncachedReadsGiveTheFileBytesWhateverTheBuffer) {
  char name[] = "/tmp/vexo-uncached-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string data((1 << 20) + 4097, '\0');  // not a whole number of blocks
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(util::WriteAll(fd, data));
  ::close(fd);
  struct Case {
    const char* what;
    std::size_t shift;  // of the buffer from a block boundary
    std::size_t piece;  // bytes asked per read
  };
  constexpr std::size_t kBlock = util::kDirectAlign;
  for (const Case& c : {Case{"aligned", 0, 64 * kBlock}, Case{"shifted buffer", 512, 64 * kBlock},
                        Case{"odd length", 0, 10000}}) {
    auto f = util::FileReader::Open(name, /*uncached=*/true);
    ASSERT_TRUE(f) << c.what;
    const bool direct = (*f)->direct();  // not every file system has it
    std::unique_ptr<char, decltype(&std::free)> mem(
        static_cast<char*>(std::aligned_alloc(kBlock, (c.piece / kBlock + 2) * kBlock)), &std::free);
    char* buf = mem.get() + c.shift;
    std::string got;
    bool held = false;  // the mode after the first read
    for (int i = 0; i < 1000; ++i) {
      auto n = (*f)->Read(buf, c.piece);
      ASSERT_TRUE(n) << c.what << ": " << n.error().message();
      if (i == 0) held = (*f)->direct();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, data) << c.what;
    if (c.shift == 0 && c.piece % kBlock == 0) {
      EXPECT_EQ(held, direct) << c.what;
    } else {
      EXPECT_FALSE(held) << c.what;
      EXPECT_FALSE((*f)->direct()) << c.what;
    }
  }
  auto cached = util::FileReader::Open(name);
  ASSERT_TRUE(cached);
  EXPECT_FALSE((*cached)->direct());
  ::unlink(name);
}

TEST(FileMap, MapsRegularFilesAndSurvivesTheirShrinking) {
  char name[] = "/tmp/vexo-filemap-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  EXPECT_EQ(util::FileMap::Open(fd), nullptr) << "empty file";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(util::FileMap::Open(fds[0]), nullptr) << "pipe";
  ::close(fds[0]);
  ::close(fds[1]);

  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(1 + i % 251);
  ASSERT_TRUE(util::WriteAll(fd, data));
  auto map = util::FileMap::Open(fd);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), data.size());
  ASSERT_TRUE(map->Fetch(0, 2 << 20));
  EXPECT_EQ(std::string_view(map->data(), 2 << 20), std::string_view(data).substr(0, 2 << 20));
  map->Release(1 << 20);  // pages let go of are not read again
  EXPECT_FALSE(map->Shrunk());

  ASSERT_EQ(::ftruncate(fd, 1536 << 10), 0);
  EXPECT_EQ(map->data()[(1536 << 10) - 1], data[(1536 << 10) - 1]);
  EXPECT_FALSE(map->Shrunk());
  EXPECT_EQ(map->data()[(1536 << 10) + 10], 0);  // a missing page, fetched before
  EXPECT_TRUE(map->Shrunk());
  auto fetched = map->Fetch(2 << 20, 1 << 20);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "the file shrank while it was read");
  map.reset();
  ::close(fd);

  // The guard is in place from here on; a fault elsewhere is not its business.
  EXPECT_DEATH(
      {
        char other[] = "/tmp/vexo-filemap-XXXXXX";
        const int ofd = ::mkstemp(other);
        ::unlink(other);
        if (::ftruncate(ofd, 8192) != 0) std::abort();
        auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, ofd, 0));
        if (::ftruncate(ofd, 0) != 0) std::abort();
        std::fprintf(stderr, "%d\n", p[4096]);
      },
      "");
}

}  // namespace
