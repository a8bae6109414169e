// The three senders of a backup run against a recording fake server client and small real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/bigstream_runner.h"
#include "backup/fullfile_runner.h"
#include "backup/meta_runner.h"
#include "backup/ustar.h"
#include "chunker/sha1.h"
#include "compression/lz4.h"
#include "fake_client.h"
#include "platform/log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using chunker::Chunk;
using engine::VFile;
using json = nlohmann::json;
using testsupport::LogCapture;
using testsupport::TempDir;

// ---- fixtures ----

// Collects the log lines written while it lives. Remote events of a channel without a server are
// logged locally as "No Server to send logs :<code> <text>", which is how the tests read them.

std::string Remote(const std::string& code, const std::string& text) {
  // Several tests pass a text cut short, for instance one ending in "stream : ", where the rest of
  // the logged line is a system error message they do not pin down.
  return "No Server to send logs :" + code + " " + text;
}

// A run's context for the senders; its remote log channel has no server, so events stay local.
backup::RunContext Ctx(protocol::ClientInterface& client, engine::Stats& stats) {
  // The context holds plain pointers, so the client and the stats must outlive the run that uses
  // it. The backup id set here is the one the recording client checks on each call it receives.
  backup::RunContext c;
  c.Client = &client;
  c.Stats = &stats;
  c.Bid = "bid-7";
  return c;
}

// A SplitMix64 generator: a counter advanced by a fixed step, each value then mixed by shifts and
// multiplications. The same size and seed give the same bytes again, so a test can rebuild a
// content instead of keeping it, and two seeds give two different contents of one size.
std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t s = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last word is cut to what is left. With n = 13 the loop copies 8 bytes at offset 0 and 5
    // bytes at offset 8, so it does not write past the string.
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Random 64 KiB blocks alternating with runs of text: compressible, but not trivially.
std::string MixedBytes(std::size_t n, std::uint64_t seed) {
  std::string out = RandomBytes(n, seed);
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again; ";
  // Overwrites every second 64 KiB block with text. For n = 300000 the text covers 65536 to 131071
  // and 196608 to 262143, and the rest stays random.
  for (std::size_t b = 65536; b < n; b += 131072) {
    // The index steps by 7 and shifts by one more every 4096 bytes, so the pattern changes along
    // the run. The min() stops the text at the end of the string when n falls inside a text block.
    for (std::size_t i = b; i < std::min(n, b + 65536); ++i) out[i] = text[(i * 7 + i / 4096) % text.size()];
  }
  return out;
}

// Takes the file's state at the moment of the call, as a scan would. Tests that need a file to
// change or vanish between scan and send build the entry first and touch the file afterwards. The
// checks are EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
// value; on failure the caller gets an empty entry.
VFile FileEntry(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  auto f = engine::NewVFileForOsFile(path, st);
  EXPECT_TRUE(f.has_value()) << path;
  return f ? std::move(*f) : VFile{};
}

// An entry without file information (a module's), its size in the metadata.
VFile Virtual(const std::string& type, const std::string& path, std::int64_t size) {
  VFile f;
  f.Type = type;
  f.FullPath = path;
  f.Meta.St_size = size;
  return f;
}

// Stands in for an entry's own stream, served from memory. Reads hand out the data up to its end
// and then return 0; with a failure offset they hand out the bytes before it and then return an
// error. The closed flag is public so that a test can check that the runner closed the stream.
class MemStream final : public util::ReadCloser {
 public:
  // fail_at: the offset at which reading fails (a bad sector), or none.
  explicit MemStream(std::string data, std::size_t fail_at = std::string::npos)
      : data_(std::move(data)), fail_at_(fail_at) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed) return util::Fail("read on closed stream");
    // Tested before the length is computed, so the subtraction below cannot wrap around. With a
    // failure offset of 0 the very first read fails.
    if (pos_ >= fail_at_) return util::Fail("input/output error");
    // The failure offset also limits the length: a read that would cross it stops exactly there,
    // and the next call reports the error. Without a failure offset, npos leaves this limit far
    // above the other two.
    std::size_t k = std::min({n, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  util::Status Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// Unpacks one LZ4 frame. The reader is built on the address of src, so src is declared first and
// outlives it. On a decoding error the test is marked as failed and the bytes decoded so far are
// returned, so the loop ends instead of reading on.
std::string Decode(const std::string& frame) {
  compression::StringReader src(frame);
  auto rd = compression::Lz4Reader::New(&src);
  EXPECT_TRUE(rd.has_value());
  std::string out;
  char buf[65536];
  while (true) {
    auto n = (*rd)->Read(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << "lz4 decode: " << n.error().message();
      return out;
    }
    // A read of 0 bytes is the end of the frame.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// What ParseTar keeps of a member. The content is as stored in the archive: for a backed-up file
// that is an LZ4 frame to pass through Decode, for .vfiles_meta it is plain JSON.
struct TarMember {
  std::string name;
  std::uint32_t mode = 0;
  std::string content;
};

// Reads a tar number field. It stops at the first character that is not an octal digit, such as
// the closing NUL or space, or at the end of the field: "0000644" followed by NUL gives 0644. A
// field without digits gives 0.
std::uint64_t Octal(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

// Reads a ustar archive the way a tar reader would: header checksums, magic, sizes, padding and
// the two zero blocks at the end.
std::vector<TarMember> ParseTar(const std::string& tar) {
  std::vector<TarMember> out;
  EXPECT_EQ(tar.size() % 512, 0u);
  std::size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    const char* h = tar.data() + pos;
    // A header block of zeros marks the end of the archive. Exactly 1024 bytes must remain from
    // here, this block and one more, so both a missing second block and extra padding are
    // reported.
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
      EXPECT_EQ(tar.size(), pos + 1024) << "end blocks";
      EXPECT_TRUE(std::all_of(tar.begin() + pos, tar.end(), [](char c) { return c == 0; }));
      return out;
    }
    unsigned sum = 0;
    // The checksum is the sum of the 512 header bytes taken as unsigned, with the checksum field
    // itself (bytes 148 to 155) counted as eight spaces, since its value is not known while the
    // sum is made.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(Octal(h + 148, 8), sum) << "checksum";
    // The magic has a NUL as its sixth byte, so both strings are built with an explicit length; a
    // plain C string would stop before it.
    EXPECT_EQ(std::string(h + 257, 6), std::string("ustar\0", 6));
    EXPECT_EQ(std::string(h + 263, 2), "00");
    // Type '0' is a regular file, the one kind of member expected here.
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(Octal(h + 108, 8), 0u);   // uid
    EXPECT_EQ(Octal(h + 136, 12), 0u);  // mtime
    TarMember m;
    // A name of exactly 100 bytes fills its field and has no closing NUL, so the length is capped
    // at 100.
    m.name = std::string(h, strnlen(h, 100));
    m.mode = static_cast<std::uint32_t>(Octal(h + 100, 8));
    std::size_t size = Octal(h + 124, 12);
    pos += 512;
    // Checked before substr, which would silently return a shorter content when the declared size
    // is too large.
    if (pos + size > tar.size()) {
      ADD_FAILURE() << "member " << m.name << " runs past the archive";
      return out;
    }
    m.content = tar.substr(pos, size);
    // Content is padded to whole 512-byte blocks: 700 bytes advance the position by 1024, 512
    // bytes by 512, and an empty member by nothing.
    pos += (size + 511) / 512 * 512;
    out.push_back(std::move(m));
  }
  // Reached when the blocks run out before a zero block was seen; the members read so far are
  // still returned for the checks that follow.
  ADD_FAILURE() << "no end-of-archive blocks";
  return out;
}

std::vector<std::string> Names(const std::vector<TarMember>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

// ---- the recording fake ----

struct Post {
  // An empty sha marks a list post made while the file is being read; a filled one marks the final
  // post, which carries the digest of the whole file. The chunks are kept without their payload.
  std::string path, meta, sha;
  std::vector<Chunk> chunks;
};

// One segment upload, kept with its payload so that tests can decode it and add up the bytes sent.
struct Upload {
  Chunk chunk;  // with the bytes as sent
  std::string fid;
};

// Records what the senders post and answers through replaceable functions, so a test swaps in just
// the answer it is about. The overrides append to the vectors under mu. Tests read the vectors
// without the lock once the runner has returned; while it still runs on another thread they must
// take mu.
class FakeClient final : public backuptest::UnusedClient {
 public:
  std::function<util::Result<std::vector<protocol::MetaAnswer>>(const std::vector<protocol::MetaRequest>&)>
      meta_answer =
          [](const std::vector<protocol::MetaRequest>&) { return std::vector<protocol::MetaAnswer>{}; };
  // The default holds a single "ok" however many files the archive has. The test of the 100 MiB
  // batches relies on this: its first archive has 11 files and they are still expected to count as
  // stored.
  std::function<util::Result<protocol::MFullAnswer>(const std::string& archive)> mfull_answer =
      [](const std::string&) {
        return protocol::MFullAnswer{{"ok"}, {}};
      };
  // Intermediate posts (empty digest) and the final one.
  std::function<util::Result<protocol::BigFileResponse>(const Post&)> post_answer = [](const Post& p) {
    // The default server already holds every chunk: list posts are answered "present", so nothing
    // is uploaded, and the final post is answered "ok". The segments follow the order of the
    // chunks posted.
    protocol::BigFileResponse r{.Fid = "fid-1"};
    for (const auto& c : p.chunks)
      r.Segments.push_back({.Res = p.sha.empty() ? "present" : "ok", .Sha = c.Sha});
    return r;
  };
  std::function<util::Status(const Chunk&)> upload_result = [](const Chunk&) { return util::Status{}; };

  std::mutex mu;
  std::vector<std::vector<protocol::MetaRequest>> metas;
  std::vector<std::string> archives;
  std::vector<Post> posts;
  std::vector<Upload> uploads;

  util::Result<std::vector<protocol::MetaAnswer>> Meta(
      const std::string& bid, const std::vector<protocol::MetaRequest>& batch) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(bid, "bid-7");
    metas.push_back(batch);
    // The answer function runs with mu held. It must not lock mu itself, and one that waits holds
    // back other calls to this client; in return it may change captured variables without a lock
    // of its own.
    return meta_answer(batch);
  }
  util::Result<protocol::MFullAnswer> MFull(const std::string& bid,
                                            std::shared_ptr<const std::string> archive) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(bid, "bid-7");
    // A null archive is recorded as an empty string instead of being dereferenced.
    const std::string body = archive ? *archive : std::string();
    archives.push_back(body);
    return mfull_answer(body);
  }
  util::Result<protocol::BigFileResponse> BigFullPost(const std::string& bid, const engine::BackupPath& path,
                                                      const std::string& meta, const std::string& sha,
                                                      const std::vector<Chunk>& chunks) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(bid, "bid-7");
    Post p{.path = path, .meta = meta, .sha = sha};
    // Copies just the range and digest of each chunk. The payloads would otherwise be kept for
    // every post of a 40 MiB file, and the comparisons on posts do not need them.
    for (const auto& c : chunks) p.chunks.push_back(Chunk{.Start = c.Start, .End = c.End, .Sha = c.Sha});
    posts.push_back(p);
    return post_answer(p);
  }
  util::Result<std::int64_t> BigFullSegBuffer(const Chunk& chunk, const std::string& file_sha,
                                              const std::string& fid, const std::string& bid) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(bid, "bid-7");
    // Segments are expected without a file digest; the digest is checked on the final post.
    EXPECT_EQ(file_sha, "");
    // Recorded before the result is decided, so a refused upload is still counted among the
    // uploads.
    uploads.push_back({.chunk = chunk, .fid = fid});
    if (auto st = upload_result(chunk); !st) return util::Fail(st.error());
    // Reports the payload size as sent, that is the compressed size for a compressed chunk. The
    // tests compare the sum of these sizes with SendTarFileSize.
    return static_cast<std::int64_t>(chunk.Bytes.size());
  }
};

// Empties what is queued at this moment. It is called after the runner has returned, so no later
// entry can be missed.
std::vector<VFile> Drain(backup::VFileChan& ch) {
  std::vector<VFile> out;
  while (auto v = ch.try_recv()) out.push_back(std::move(*v));
  return out;
}

// ---- metadata sender ----

struct MetaBatchCase {
  std::string name;
  std::function<std::vector<VFile>()> entries;
  std::vector<std::size_t> batches;  // sizes of the Meta calls
  std::vector<std::string> to_big;   // paths routed to the big-file channel
  // Entries whose digest cannot be computed. They are left out of the request, and a batch left
  // empty by them makes no Meta call at all.
  int sha_errors = 0;
};

class MetaBatching : public ::testing::TestWithParam<MetaBatchCase> {};

// Directories have no content to digest, so these entries build valid requests although nothing
// exists at their paths.
std::vector<VFile> Dirs(const std::string& prefix, int n) {
  std::vector<VFile> out;
  for (int i = 0; i < n; ++i) out.push_back(Virtual("Dir", prefix + std::to_string(i), 4096));
  return out;
}

// The channel is filled and closed before the sender starts, so the sender finds the entries
// waiting and the batch sizes do not depend on timing. Its capacity of 400 is above the largest
// case, 250 entries; a smaller one could block the sends below, as nothing is receiving yet.
TEST_P(MetaBatching, BatchesAndRouting) {
  const auto& tc = GetParam();
  LogCapture logs;
  backup::VFileChan meta(400), full(400), big(10);
  for (auto& f : tc.entries()) ASSERT_TRUE(meta.send(std::move(f)));
  meta.close();
  FakeClient client;
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  // Runs on the test's own thread and returns once the closed channel is empty. If it ended
  // without calling Done, the Wait below would hang.
  backup::MetaRunner(Ctx(client, stats), meta, full, big, wg);
  wg.Wait();  // Done was called

  std::vector<std::size_t> sizes;
  for (const auto& b : client.metas) sizes.push_back(b.size());
  EXPECT_EQ(sizes, tc.batches);
  std::vector<std::string> bigs;
  for (const auto& f : Drain(big)) bigs.push_back(f.FullPath);
  EXPECT_EQ(bigs, tc.to_big);
  // The string stops at the opening quote of the path, so it counts the digest errors of whatever
  // file.
  EXPECT_EQ(logs.Count("No Server to send logs :ShaError BuildMetaRequest failed for file '"), tc.sha_errors);
  // A file that cannot be read is a scan error too: counted, and reported as such.
  EXPECT_EQ(logs.Count("No Server to send logs :ScanError "), tc.sha_errors);
  EXPECT_EQ(stats.Values().ScanErrors, static_cast<std::uint64_t>(tc.sha_errors));
  // The default answer names no entry, so nothing may be passed on to the small-file sender.
  EXPECT_TRUE(Drain(full).empty());
}

// The first case shows the batch limit: 250 waiting entries go out as 100, 100 and 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetaBatching,
    ::testing::Values(MetaBatchCase{"QueuedAtOnce", [] { return Dirs("/d/", 250); }, {100, 100, 50}, {}},
                      // The big entry still uses one of the 100 poll attempts of its batch.
                      MetaBatchCase{"BigInTheMiddle",
                                    [] {
                                      auto v = Dirs("/a/", 50);
                                      // One byte over the threshold, so it is big. There are 50 +
                                      // 1 + 60 = 111 entries: the first 100 polls take 50 of /a/,
                                      // the big one and 49 of /b/, which makes 99 requests and
                                      // leaves 11 for the second batch.
                                      v.push_back(Virtual("File", "/big", engine::kBigFileThreshold + 1));
                                      for (auto& f : Dirs("/b/", 60)) v.push_back(f);
                                      return v;
                                    },
                                    {99, 11},
                                    {"/big"}},
                      MetaBatchCase{"DeviceAndOwnStreamAreBig",
                                    [] {
                                      auto v = Dirs("/a/", 3);
                                      // A device is routed by its type, even with a size of 0.
                                      v.push_back(Virtual("Device", "/dev/x", 0));
                                      VFile s = Virtual("File", "vm:1/disk0", 5);
                                      // An entry with its own stream is routed as big whatever its
                                      // size, here 5 bytes.
                                      s.Reader = std::make_shared<MemStream>("hello");
                                      v.push_back(s);
                                      v.push_back(
                                          Virtual("File", "/exact", engine::kBigFileThreshold));  // not big
                                      return v;
                                    },
                                    {3},  // /exact fails its digest: it names no file
                                    {"/dev/x", "vm:1/disk0"},
                                    1},
                      MetaBatchCase{"EveryDigestFails",
                                    [] {
                                      std::vector<VFile> v;
                                      // These paths do not exist, so each digest fails and no
                                      // request is left to post.
                                      for (int i = 0; i < 3; ++i)
                                        v.push_back(Virtual("File", "/missing/" + std::to_string(i), 3));
                                      return v;
                                    },
                                    {},
                                    {},
                                    3}),
    [](const auto& info) { return info.param.name; });

// The server's answer about one entry, and what must follow: either the entry is passed on for its
// content to be sent, or its size is added to the source volume.
struct AnswerCase {
  std::string name;
  protocol::MetaAnswer element;
  bool forwarded;
  std::uint64_t source_size;
};

class MetaAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Two entries are posted and the server names at most one. The sizes 7 and 1000 are chosen so that
// the total tells which entry was counted: 7 means /e, and anything from 1000 up would mean that
// the unnamed /f was counted as well.
TEST_P(MetaAnswer, RoutesTheNamedEntry) {
  const auto& tc = GetParam();
  backup::VFileChan meta(10), full(10), big(10);
  ASSERT_TRUE(meta.send(Virtual("Dir", "/e", 7)));
  ASSERT_TRUE(meta.send(Virtual("Dir", "/f", 1000)));  // never named
  meta.close();
  FakeClient client;
  client.meta_answer = [&](const std::vector<protocol::MetaRequest>&) {
    return std::vector<protocol::MetaAnswer>{tc.element};
  };
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  backup::MetaRunner(Ctx(client, stats), meta, full, big, wg);

  auto forwarded = Drain(full);
  ASSERT_EQ(forwarded.size(), tc.forwarded ? 1u : 0u);
  if (tc.forwarded) {
    EXPECT_EQ(forwarded[0].FullPath, "/e");
  }
  EXPECT_EQ(stats.Values().SourceFileSize, tc.source_size);
}

// Only "ok" together with "full" passes the entry on, and its size then stays at 0 here because
// the small-file sender counts it once stored. Another action or another result adds the 7 bytes
// at once. An answer for a path that was not posted changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, MetaAnswer,
                         ::testing::Values(AnswerCase{"OkFull", {"ok", "full", "/e"}, true, 0},
                                           AnswerCase{"OkOtherAction", {"ok", "exists", "/e"}, false, 7},
                                           AnswerCase{"KoFull", {"ko", "full", "/e"}, false, 7},
                                           AnswerCase{"UnknownPath", {"ok", "full", "/nope"}, false, 0}),
                         [](const auto& info) { return info.param.name; });

// A failed Meta call is not repeated: one call is recorded, and the three entries are neither
// passed on nor counted. The error goes to the log.
TEST(MetaRunner, FailedMetaDropsTheBatch) {
  LogCapture logs;
  backup::VFileChan meta(10), full(10), big(10);
  for (auto& f : Dirs("/d/", 3)) ASSERT_TRUE(meta.send(std::move(f)));
  meta.close();
  FakeClient client;
  client.meta_answer =
      [](const std::vector<protocol::MetaRequest>&) -> util::Result<std::vector<protocol::MetaAnswer>> {
    return util::Fail("server down");
  };
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  backup::MetaRunner(Ctx(client, stats), meta, full, big, wg);
  EXPECT_EQ(client.metas.size(), 1u);
  EXPECT_TRUE(Drain(full).empty());
  EXPECT_EQ(stats.Values().SourceFileSize, 0u);
  EXPECT_EQ(logs.Count("Meta:server down"), 1);
}

// An entry that arrives while the sender waits on an empty channel is sent without waiting for
// more, and the sender ends once the channel is closed.
TEST(MetaRunner, EntriesTrickleThroughAnOpenChannel) {
  backup::VFileChan meta(10), full(10), big(10);
  FakeClient client;
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  // The sender needs its own thread here: the channel stays open, so the call would not return on
  // this one.
  std::thread runner([&] { backup::MetaRunner(Ctx(client, stats), meta, full, big, wg); });
  // Takes the client's mutex because the sender thread may be appending to the list at the same
  // time.
  auto calls = [&] {
    std::lock_guard lk(client.mu);
    return client.metas.size();
  };
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(meta.send(Virtual("Dir", "/t/" + std::to_string(n), 1)));
    // Waits up to 10 seconds for the n-th call. The next entry is sent after that, so two entries
    // cannot end up in one batch and each batch holds exactly one.
    for (int i = 0; i < 1000 && calls() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(calls(), n);
  }
  meta.close();
  runner.join();
  for (const auto& b : client.metas) EXPECT_EQ(b.size(), 1u);
}

// The next batch is taken (and its files read) while the previous one is on the wire, so disk
// reads and the server's answers overlap.
TEST(MetaRunner, NextBatchIsTakenWhileOneIsPosted) {
  // 150 entries make one full batch of 100 and a second one of 50.
  backup::VFileChan meta(300), full(300), big(10);
  for (auto& f : Dirs("/d/", 150)) ASSERT_TRUE(meta.send(std::move(f)));
  meta.close();
  FakeClient client;
  std::size_t left_during_first = 0;
  bool first = true;
  client.meta_answer = [&](const std::vector<protocol::MetaRequest>&) {
    if (first) {
      first = false;
      // Holds the first answer back until the queue is empty, for at most 5 seconds. The 50
      // entries left can disappear only if the sender takes the second batch while this call is
      // pending; a sender that worked in strict turn would leave them queued and the count below
      // would not be 0.
      for (int i = 0; i < 500 && meta.size() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left_during_first = meta.size();
    }
    return util::Result<std::vector<protocol::MetaAnswer>>(std::vector<protocol::MetaAnswer>{});
  };
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  backup::MetaRunner(Ctx(client, stats), meta, full, big, wg);
  EXPECT_EQ(left_during_first, 0u);
  ASSERT_EQ(client.metas.size(), 2u);
  EXPECT_EQ(client.metas[0].size(), 100u);
  EXPECT_EQ(client.metas[1].size(), 50u);
}

// A big entry scanned after many small ones goes to its sender while the first batch is still on
// the wire, not once every batch before it has been read and posted.
TEST(MetaRunner, BigEntryBehindManySmallOnesGoesOnAtOnce) {
  // The big entry comes after 500 small ones, so a sender that read and posted in strict order
  // would reach it after five batches.
  backup::VFileChan meta(600), full(600), big(10);
  for (auto& f : Dirs("/d/", 500)) ASSERT_TRUE(meta.send(std::move(f)));
  ASSERT_TRUE(meta.send(Virtual("File", "/big", engine::kBigFileThreshold + 1)));
  meta.close();
  FakeClient client;
  std::optional<VFile> routed;  // what reached the big-file channel during the first post
  bool first = true;
  client.meta_answer = [&](const std::vector<protocol::MetaRequest>&) {
    if (first) {
      first = false;
      // Receives on the big-file channel from inside the first post. If the entry were routed
      // later, this would time out after 10 seconds and leave routed empty.
      routed = big.recv_for(std::chrono::seconds(10));
    }
    return util::Result<std::vector<protocol::MetaAnswer>>(std::vector<protocol::MetaAnswer>{});
  };
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  backup::MetaRunner(Ctx(client, stats), meta, full, big, wg);
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->FullPath, "/big");
  std::vector<std::size_t> sizes;
  for (const auto& b : client.metas) sizes.push_back(b.size());
  // The big entry stands behind the 500th directory, so it takes no place in the five full
  // batches.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 100, 100, 100}));
}

// Digests are computed by several threads; each request still carries its own file's digest.
TEST(MetaRunner, DigestsOfABatchMatchTheirFiles) {
  TempDir dir;
  backup::VFileChan meta(64), full(64), big(10);
  // File i holds i * 1000 copies of one letter, so f0 is empty and f1 is 1000 times 'b'. Letters
  // repeat after 26 files, but the lengths differ, so no two files share a digest and a swapped
  // one is noticed.
  for (int i = 0; i < 40; ++i) {
    const auto path = dir / ("f" + std::to_string(i));
    testsupport::WriteFile(path,
                           std::string(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(meta.send(FileEntry(path.string())));
  }
  meta.close();
  FakeClient client;
  engine::Stats stats;
  util::WaitGroup wg;
  wg.Add();
  backup::MetaRunner(Ctx(client, stats), meta, full, big, wg);
  std::size_t checked = 0;
  for (const auto& batch : client.metas) {
    for (const auto& r : batch) {
      // Computed afresh from the request's own path, which ties the digest to the file and not to
      // its position in the batch.
      auto want = engine::ShaFile(r.Path);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(r.Sha, *want) << r.Path;
      ++checked;
    }
  }
  // Without this count the loops would pass on an empty recording.
  EXPECT_EQ(checked, 40u);
}

TEST(MetaRunner, RequestCarriesTypeMetaAndDigest) {
  TempDir dir;
  testsupport::WriteFile(dir / "a.txt", "abc");
  VFile f = FileEntry((dir / "a.txt").string());
  auto req = backup::BuildMetaRequest(f);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Type, "File");
  EXPECT_EQ(req->Path, (dir / "a.txt").string());
  EXPECT_EQ(req->Meta, f.MetaStr());
  EXPECT_EQ(req->Sha, "a9993e364706816aba3e25717850c26c9cd0d89d");  // SHA-1 of "abc"
  // A directory gets a request with an empty digest, and its path need not exist.
  VFile d = Virtual("Dir", "/x", 0);
  ASSERT_TRUE(backup::BuildMetaRequest(d).has_value());
  EXPECT_EQ(backup::BuildMetaRequest(d)->Sha, "");
}

// ---- small-file archive stream ----

struct FullRun {
  // Kept by the caller, so that the recorded archives and counters can be read after the run.
  FakeClient client;
  engine::Stats stats;
};

// Queues the entries, closes the channel and runs the small-file sender to its end on this thread.
// The capacity is one above the number of entries, so the sends cannot block although nobody
// receives yet. The results go into run because ASSERT needs a function that returns void.
void RunFullfile(std::vector<VFile> entries, FullRun& run) {
  backup::VFileChan full(entries.size() + 1);
  for (auto& f : entries) ASSERT_TRUE(full.send(std::move(f)));
  full.close();
  util::WaitGroup wg;
  wg.Add();
  backup::FullfileRunner(Ctx(run.client, run.stats), full, wg);
  wg.Wait();
}

TEST(FullfileRunner, UnreadableFileLeavesAGapInTheNumbering) {
  TempDir dir;
  LogCapture logs;
  // 3000 random bytes and 5000 equal ones, so the content has both a part that compresses and one
  // that does not.
  const std::string a = RandomBytes(3000, 1) + std::string(5000, 'a');
  const std::string c = "third file";
  testsupport::WriteFile(dir / "a", a);
  testsupport::WriteFile(dir / "b", "gone soon");
  testsupport::WriteFile(dir / "c", c);
  ::chmod((dir / "c").c_str(), 0640);
  std::vector<VFile> entries{FileEntry((dir / "a").string()), FileEntry((dir / "b").string()),
                             FileEntry((dir / "c").string()), Virtual("File", "vm:9/x", 10)};
  // Removed after the entries were built: b has file information, and fails when it is opened for
  // the archive.
  std::filesystem::remove(dir / "b");

  FullRun run;
  // The answers follow the files in the archive, not the entry numbers: "ok" is for a (member 0)
  // and "quota" is for c (member 2).
  run.client.mfull_answer = [](const std::string&) { return protocol::MFullAnswer{{"ok", "quota"}, {}}; };
  RunFullfile(entries, run);

  ASSERT_EQ(run.client.archives.size(), 1u);
  const std::string& tar = run.client.archives[0];
  auto members = ParseTar(tar);
  // Members are named by the entry's position in the batch. b held position 1 and vm:9/x position
  // 3; both are missing and the others are not renumbered.
  ASSERT_EQ(Names(members), (std::vector<std::string>{"0", "2", ".vfiles_meta"}));
  EXPECT_EQ(Decode(members[0].content), a);
  EXPECT_EQ(Decode(members[1].content), c);
  EXPECT_EQ(members[1].mode, 0640u);
  EXPECT_EQ(members[2].mode, 0666u);
  json records = json::parse(members[2].content);
  // There are records just for the two archived files, in the order of the members, so records[1]
  // describes member "2".
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["path"], (dir / "a").string());
  EXPECT_EQ(records[0]["type"], "File");
  EXPECT_EQ(records[0]["sha"], chunker::Hex(chunker::Sha1Of(a)));
  EXPECT_EQ(records[0]["meta"], entries[0].MetaStr());
  EXPECT_EQ(records[1]["path"], (dir / "c").string());
  EXPECT_EQ(records[1]["sha"], chunker::Hex(chunker::Sha1Of(c)));

  auto v = run.stats.Values();
  // The whole archive counts as sent, including the file the server refused.
  EXPECT_EQ(v.SendTarFileSize, tar.size());
  // The server refused c ("quota"): only a is stored; b, vm:9/x and c are not.
  EXPECT_EQ(v.SourceFileSize, a.size());
  EXPECT_EQ(v.DoneSourceFileSize, a.size());
  EXPECT_EQ(v.FailedFiles, 3u);
  EXPECT_EQ(logs.Count(Remote("FullFileRunnerError",
                              "error while retrieving '" + (dir / "b").string() + "' stream : ")),
            1);
  EXPECT_EQ(logs.Count(Remote("FullFileRunnerError", "file 'vm:9/x' without FileInfo")), 1);
  EXPECT_EQ(logs.Count("mfull KO quota"), 1);
  EXPECT_EQ(logs.Count("mfull KO ok"), 0);
}

// Standard tools read the archive: GNU tar extracts it, the lz4 tool decodes each member.
// The archive extracted by the system's tar into dir/out; tar lists the members it wrote.
testsupport::ProcResult ExtractWithTar(const TempDir& dir, const std::string& archive) {
  // The output directory must exist before tar is called, as -C changes into it. With -v tar
  // prints the name of each extracted member on its standard output, which the caller compares
  // with the expected order.
  testsupport::WriteFile(dir / "x.tar", archive);
  std::filesystem::create_directory(dir / "out");
  return testsupport::RunProcess("/usr/bin/tar",
                                 {.args = {"-xvf", (dir / "x.tar").string(), "-C", (dir / "out").string()}});
}

// Checks the format with independent programs, so a mistake that the writer and ParseTar had in
// common would still be noticed. It is skipped where the tools are not installed.
TEST(FullfileRunner, ArchiveReadsWithTarAndLz4) {
  if (!std::filesystem::exists("/usr/bin/tar") || !std::filesystem::exists("/usr/bin/lz4")) {
    GTEST_SKIP() << "tar or lz4 not installed";
  }
  TempDir dir;
  // The empty file must still get a member of its own, with a frame that decodes to nothing.
  const std::string a = MixedBytes(300000, 11), b = "";
  testsupport::WriteFile(dir / "a", a);
  testsupport::WriteFile(dir / "b", b);
  FullRun run;
  RunFullfile({FileEntry((dir / "a").string()), FileEntry((dir / "b").string())}, run);
  ASSERT_EQ(run.client.archives.size(), 1u);
  auto tar = ExtractWithTar(dir, run.client.archives[0]);
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  EXPECT_EQ(tar.out, "0\n1\n.vfiles_meta\n");
  for (const auto& [member, content] : {std::pair{"0", a}, std::pair{"1", b}}) {
    auto lz4 =
        testsupport::RunProcess("/usr/bin/lz4", {.args = {"-d", "-c", (dir / "out" / member).string()}});
    ASSERT_EQ(lz4.exit_code, 0) << lz4.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes; the other
    // comparisons of large contents do the same.
    EXPECT_TRUE(lz4.out == content) << "member " << member;
  }
  EXPECT_EQ(json::parse(testsupport::ReadFile(dir / "out" / ".vfiles_meta")).size(), 2u);
}

TEST(FullfileRunner, RecordDigestIsTheArchivedContent) {
  // Rewritten with the same size after its digest was taken for the metadata post: the record
  // must describe the bytes in the archive, or the server refuses them. A small file is archived
  // from the bytes its digest was taken of; a larger one is read again and hashed again.
  const struct {
    // The sizes sit on both sides of the limit: a file of exactly kKeptContentMax bytes is still
    // kept in memory, and one byte more is not.
    std::size_t size;
    bool kept;
  } cases[] = {{13, true}, {engine::kKeptContentMax, true}, {engine::kKeptContentMax + 1, false}};
  for (const auto& tc : cases) {
    TempDir dir;
    const std::string before = RandomBytes(tc.size, 1), after = RandomBytes(tc.size, 2);
    testsupport::WriteFile(dir / "a", before);
    VFile f = FileEntry((dir / "a").string());
    // Taking the digest is what fills the entry's Content for a small file, which the next check
    // looks at. It has to happen before the file is rewritten.
    ASSERT_TRUE(f.Sha().has_value());
    EXPECT_EQ(f.Content != nullptr, tc.kept) << tc.size;
    // The size stays the same, so the check for files that changed size does not reject the file.
    testsupport::WriteFile(dir / "a", after);
    FullRun run;
    RunFullfile({f}, run);
    ASSERT_EQ(run.client.archives.size(), 1u) << tc.size;
    auto members = ParseTar(run.client.archives[0]);
    ASSERT_EQ(Names(members), (std::vector<std::string>{"0", ".vfiles_meta"})) << tc.size;
    const std::string archived = Decode(members[0].content);
    // A kept file is archived with its old bytes, a larger one with the bytes now on disk. The
    // record's digest must match the archived bytes in both cases.
    EXPECT_TRUE(archived == (tc.kept ? before : after)) << tc.size;
    const json records = json::parse(members[1].content);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["sha"], chunker::Hex(chunker::Sha1Of(archived))) << tc.size;
  }
}

struct FailingFileCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> after_scan;  // changes the file once stat'ed
  std::string message;                                           // with {} for the path
};

class FullfileFailures : public ::testing::TestWithParam<FailingFileCase> {};

// A file that fails between scan and archive leaves no member and no record, but the archive is
// still uploaded with an empty list. The file counts as failed, while the archive's own bytes
// count as sent.
TEST_P(FullfileFailures, OnlyTheMetaMemberIsUploaded) {
  const auto& tc = GetParam();
  TempDir dir;
  LogCapture logs;
  const auto p = dir / "f";
  testsupport::WriteFile(p, "0123456789");
  VFile f = FileEntry(p.string());
  // The entry already holds the scanned size of 10 bytes, so the change comes after the scan.
  tc.after_scan(p);

  FullRun run;
  RunFullfile({f}, run);
  ASSERT_EQ(run.client.archives.size(), 1u);
  auto members = ParseTar(run.client.archives[0]);
  ASSERT_EQ(Names(members), (std::vector<std::string>{".vfiles_meta"}));
  EXPECT_EQ(members[0].content, "[]");
  EXPECT_EQ(run.stats.Values().SourceFileSize, 0u);
  EXPECT_EQ(run.stats.Values().SendTarFileSize, run.client.archives[0].size());
  EXPECT_EQ(run.stats.Values().FailedFiles, 1u);
  std::string msg = tc.message;
  // Replaces the two characters of the placeholder with the path. Each message must contain it:
  // without one, find returns npos and replace throws.
  msg.replace(msg.find("{}"), 2, p.string());
  EXPECT_EQ(logs.Count(msg), 1) << logs.Text();
}

// The message gives the scanned size first and the size found second: 10 != 15 for the file that
// grew, 10 != 4 for the one that shrank.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullfileFailures,
    ::testing::Values(
        FailingFileCase{"Grown", [](const auto& p) { testsupport::WriteFile(p, "0123456789abcde"); },
                        Remote("MovingSmallFile", "{} 10 != 15")},
        FailingFileCase{"Shrunk", [](const auto& p) { testsupport::WriteFile(p, "0123"); },
                        Remote("MovingSmallFile", "{} 10 != 4")},
        FailingFileCase{"Removed", [](const auto& p) { std::filesystem::remove(p); },
                        Remote("FullFileRunnerError", "error while retrieving '{}' stream : ")}),
    [](const auto& info) { return info.param.name; });

// What the upload did not store is not counted as backed up, and is counted as failed.
struct UploadOutcomeCase {
  // a has 1000 bytes and b has 30, so the stored total shows which of the two was counted.
  std::string name;
  std::function<util::Result<protocol::MFullAnswer>(const std::string&)> answer;
  bool a_stored, b_stored;
  bool sent;  // the archive's bytes count as sent
};

class FullfileUploadOutcome : public ::testing::TestWithParam<UploadOutcomeCase> {};

// The server's answer for each file decides what is counted. With the second file refused, 1000
// bytes are stored and one file has failed, but the archive still counts as sent. When the whole
// upload fails, nothing is stored or sent and both files have failed.
TEST_P(FullfileUploadOutcome, OnlyStoredFilesCount) {
  const auto& tc = GetParam();
  TempDir dir;
  LogCapture logs;
  testsupport::WriteFile(dir / "a", std::string(1000, 'a'));
  testsupport::WriteFile(dir / "b", std::string(30, 'b'));
  FullRun run;
  run.client.mfull_answer = tc.answer;
  RunFullfile({FileEntry((dir / "a").string()), FileEntry((dir / "b").string())}, run);
  ASSERT_EQ(run.client.archives.size(), 1u);

  const auto v = run.stats.Values();
  const std::uint64_t stored = (tc.a_stored ? 1000u : 0u) + (tc.b_stored ? 30u : 0u);
  EXPECT_EQ(v.SourceFileSize, stored);
  EXPECT_EQ(v.DoneSourceFileSize, stored);
  EXPECT_EQ(v.FailedFiles, (tc.a_stored ? 0u : 1u) + (tc.b_stored ? 0u : 1u));
  // The size counted is that of the archive including headers and padding, not that of the files
  // in it.
  EXPECT_EQ(v.SendTarFileSize, tc.sent ? run.client.archives[0].size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullfileUploadOutcome,
    ::testing::Values(UploadOutcomeCase{"AllOk",
                                        [](const std::string&) {
                                          return protocol::MFullAnswer{{"ok", "ok"}, {}};
                                        },
                                        true, true, true},
                      UploadOutcomeCase{"SecondKo",
                                        [](const std::string&) {
                                          return protocol::MFullAnswer{{"ok", "ko: content digest x"}, {}};
                                        },
                                        true, false, true},
                      UploadOutcomeCase{"BatchRefused",
                                        [](const std::string&) -> util::Result<protocol::MFullAnswer> {
                                          return util::Fail("400 bad archive");
                                        },
                                        false, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(FullfileRunner, BatchEndsOnceItsFilesExceedOneHundredMiB) {
  TempDir dir;
  std::vector<VFile> entries;
  // Twelve files of exactly the threshold size, which is still small enough for the archive
  // sender. Ten of them do not exceed the batch limit; the eleventh does and is still included, so
  // the archives hold 11 files and 1 file.
  for (int i = 0; i < 12; ++i) {
    auto p = dir / ("f" + std::to_string(i));
    std::ofstream(p).close();
    std::filesystem::resize_file(p, engine::kBigFileThreshold);  // sparse zeros
    entries.push_back(FileEntry(p.string()));
  }
  FullRun run;
  RunFullfile(entries, run);
  ASSERT_EQ(run.client.archives.size(), 2u);
  std::vector<std::size_t> files;
  for (const auto& tar : run.client.archives) {
    auto members = ParseTar(tar);
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members.back().name, ".vfiles_meta");
    // Every member but the last is a file with one record, so the two counts must differ by one.
    EXPECT_EQ(json::parse(members.back().content).size(), members.size() - 1);
    files.push_back(members.size() - 1);
  }
  EXPECT_EQ(files, (std::vector<std::size_t>{11, 1}));
  // The numbering starts again in each archive, and the twelfth file is the first member of the
  // second one.
  EXPECT_EQ(Decode(ParseTar(run.client.archives[1])[0].content),
            std::string(engine::kBigFileThreshold, '\0'));
  EXPECT_EQ(run.stats.Values().SourceFileSize, 12u * engine::kBigFileThreshold);
}

TEST(Ustar, HeaderFieldsAndLimits) {
  // The mode is given with its file type bits; the header must keep the permission bits alone,
  // 0000644. The size 1234 is 2322 in octal, padded to eleven digits.
  auto h = backup::UstarHeader("12", 0100644, 1234);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), 512u);
  EXPECT_EQ(std::string(h->data() + 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(std::string(h->data() + 124, 12), std::string("00000002322\0", 12));
  // The name field holds 100 bytes, so 101 must be refused.
  EXPECT_FALSE(backup::UstarHeader(std::string(101, 'n'), 0644, 1).has_value());
  // Eleven octal digits reach 2^33 - 1, so 2^33 is the first size that does not fit.
  EXPECT_FALSE(backup::UstarHeader("x", 0644, std::int64_t{1} << 33).has_value());

  std::string out;
  backup::UstarWriter tw(out);
  ASSERT_TRUE(tw.WriteHeader("a", 0600, 3).has_value());
  // The refused write must leave no bytes behind, since the next line writes the same member
  // correctly and the archive is parsed later.
  EXPECT_FALSE(tw.Write("abcd").has_value());  // longer than declared
  ASSERT_TRUE(tw.Write("abc").has_value());
  // Members sized at their end, one dropped and one that cannot be named, between fixed ones.
  ASSERT_TRUE(tw.BeginMember().has_value());
  // The open member's size is not known yet, so another header cannot start before EndMember or
  // DropMember.
  EXPECT_FALSE(tw.WriteHeader("x", 0600, 1).has_value());  // while a member is open
  const std::string body(700, 'b');
  ASSERT_TRUE(tw.Content().Write(body.data(), body.size()).has_value());
  ASSERT_TRUE(tw.EndMember("b", 0640).has_value());
  ASSERT_TRUE(tw.BeginMember().has_value());
  ASSERT_TRUE(tw.Content().Write("dropped", 7).has_value());
  // The bytes already written for this member must disappear, and the next member must start on
  // the block where this one began.
  tw.DropMember();
  ASSERT_TRUE(tw.BeginMember().has_value());
  ASSERT_TRUE(tw.Content().Write("unnamed", 7).has_value());
  // A failed EndMember removes its member as DropMember does: "unnamed" is not among the four
  // members found below, and the next BeginMember succeeds.
  EXPECT_FALSE(tw.EndMember(std::string(101, 'n'), 0600).has_value());
  ASSERT_TRUE(tw.BeginMember().has_value());
  ASSERT_TRUE(tw.EndMember("empty", 0600).has_value());
  ASSERT_TRUE(tw.WriteHeader("c", 0600, 2).has_value());
  ASSERT_TRUE(tw.Write("cc").has_value());
  ASSERT_TRUE(tw.Close().has_value());
  EXPECT_EQ(out.size() % 512, 0u);
  auto members = ParseTar(out);
  ASSERT_EQ(members.size(), 4u);
  const std::pair<std::string, std::string> want[] = {{"a", "abc"}, {"b", body}, {"empty", ""}, {"c", "cc"}};
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].name, want[i].first) << i;
    EXPECT_EQ(members[i].content, want[i].second) << i;
  }
  // The tool reads the header written into the room left for it.
  EXPECT_EQ(std::string(out.data() + 1024 + 100, 8), std::string("0000640\0", 8));
}

// ---- big-file chunk stream ----

class BigFiles : public ::testing::Test {
 protected:
  // Builds the two 40 MiB files once per suite, because making them for each test would be slow.
  // The tests share them and must not change them; a test that rewrites or truncates a file
  // creates its own in the same directory. The derived suite BigAttempts runs this again for
  // itself, after the tear-down or before, each with a new directory.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    random_ = (dir_->path() / "random40").string();
    testsupport::WriteFile(random_, RandomBytes(40 << 20, 42));
    mixed_ = (dir_->path() / "mixed40").string();
    testsupport::WriteFile(mixed_, MixedBytes(40 << 20, 7));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Every chunk of a file as the chunk stream cuts it, with LZ4 payloads when asked.
  static std::vector<Chunk> ChunksOf(const std::string& path, bool lz4) {
    // Cuts the file on its own, without the sender, as the reference for what the sender should
    // post and upload.
    auto f = util::FileReader::Open(path);
    EXPECT_TRUE(f.has_value());
    auto r = chunker::NewRabinMinMax(f->get(), chunker::kFileMinSize, chunker::kFileAvgSize,
                                     chunker::kFileMaxSize);
    if (lz4) {
      r.WithData();
      r.WithLz4();
    }
    // Filled on this thread before anything is read from it, so the capacity must exceed the
    // number of chunks of the file; otherwise ChunkChannel would block.
    util::Chan<Chunk> ch(1000);
    EXPECT_TRUE(r.ChunkChannel(ch).has_value());
    std::vector<Chunk> out;
    while (auto c = ch.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Runs change once, while the first list post is answered.
  void OnFirstPost(std::function<void()> change) {
    // Wraps the answer function in place at the time of the call, so a test that wants another one
    // must set it first. The flag is set before the change runs, so a retry does not run it again.
    auto usual = client_.post_answer;
    client_.post_answer = [usual, change = std::move(change), done = false](const Post& post) mutable {
      if (!done) {
        done = true;
        change();
      }
      return usual(post);
    };
  }

  // Runs the big-file sender to its end on this thread. post_size is the number of chunks listed
  // per post: with 1 each chunk gets its own post, which lets a test act early in the file.
  void RunBig(std::vector<VFile> entries, int post_size = 100) {
    ctx_.Sizes.ChunkPostSize = post_size;
    backup::VFileChan big(entries.size() + 1);
    for (auto& f : entries) ASSERT_TRUE(big.send(std::move(f)));
    big.close();
    util::WaitGroup wg;
    wg.Add();
    backup::BigstreamRunner(ctx_, "bigstream0: ", big, wg);
    wg.Wait();
  }

  // Drops payloads and flags, so that chunks cut locally can be compared with the recorded ones.
  static std::vector<Chunk> Light(const std::vector<Chunk>& cs) {
    std::vector<Chunk> out;
    for (const auto& c : cs) out.push_back(Chunk{.Start = c.Start, .End = c.End, .Sha = c.Sha});
    return out;
  }
  // Turns the chunks into JSON text, so that a mismatch prints the ranges and digests.
  static std::string Lists(const std::vector<Chunk>& cs) {
    json j = json::array();
    for (const auto& c : cs) j.push_back({c.Start, c.End, c.Sha});
    return j.dump();
  }

  static TempDir* dir_;
  static std::string random_, mixed_;
  LogCapture logs_;
  FakeClient client_;
  engine::Stats stats_;
  // Holds the addresses of client_ and stats_, so it is declared after them. A new fixture object
  // is made for each test, so counters and recordings start empty.
  backup::RunContext ctx_ = Ctx(client_, stats_);
};

TempDir* BigFiles::dir_ = nullptr;
std::string BigFiles::random_, BigFiles::mixed_;

TEST_F(BigFiles, NothingToSendPostsListsThenTheWholeFile) {
  VFile f = FileEntry(random_);
  RunBig({f}, 1);  // one chunk per list post

  const auto expected = ChunksOf(random_, false);
  ASSERT_GE(expected.size(), 3u);
  EXPECT_TRUE(client_.uploads.empty());
  // With one chunk per list there are as many list posts as chunks, plus the final one.
  ASSERT_EQ(client_.posts.size(), expected.size() + 1);
  std::vector<Chunk> listed;
  for (std::size_t i = 0; i + 1 < client_.posts.size(); ++i) {
    EXPECT_EQ(client_.posts[i].sha, "");
    EXPECT_EQ(client_.posts[i].meta, f.MetaStr());
    EXPECT_EQ(client_.posts[i].path, random_);
    for (const auto& c : client_.posts[i].chunks) listed.push_back(c);
  }
  const Post& last = client_.posts.back();
  // The final post repeats the complete chunk list together with the digest of the whole file,
  // while each list post carried just its own part.
  EXPECT_EQ(last.sha, *engine::ShaFile(random_));
  EXPECT_EQ(Lists(last.chunks), Lists(Light(expected)));
  EXPECT_EQ(Lists(listed), Lists(Light(expected)));
  EXPECT_EQ(json::parse(last.meta)["st_size"], 40 << 20);
  auto v = stats_.Values();
  // The full 40 MiB count as source and as done although nothing was uploaded; sent and changed
  // bytes stay at 0.
  EXPECT_EQ(v.SourceFileSize, 40u << 20);
  EXPECT_EQ(v.DoneSourceFileSize, 40u << 20);
  EXPECT_EQ(v.SendTarFileSize, 0u);
  EXPECT_EQ(v.ChangedFileSize, 0u);
  EXPECT_EQ(logs_.Count("SendStreamError"), 0);
}

TEST_F(BigFiles, ZeroBlocksAreLeftOutOfTheSourceSize) {
  const std::string p = (dir_->path() / "zeros").string();
  std::ofstream(p).close();
  // 20 MiB of zeros without writing them.
  std::filesystem::resize_file(p, 20 << 20);
  client_.post_answer = [](const Post& post) {
    protocol::BigFileResponse r{.Fid = "fid-z"};
    for (const auto& c : post.chunks)
      r.Segments.push_back({.Res = post.sha.empty() ? "send" : "ok", .Sha = c.Sha});
    return r;
  };
  RunBig({FileEntry(p)});

  ASSERT_FALSE(client_.posts.empty());
  std::vector<std::int64_t> lengths;
  for (const auto& c : client_.posts.back().chunks) lengths.push_back(c.End - c.Start);
  // Six equal chunks of 3495253 bytes make 20971518, and the remaining 2 bytes reach the 20971520
  // of the file.
  std::vector<std::int64_t> want(6, 3495253);
  want.push_back(2);
  EXPECT_EQ(lengths, want);
  // The six large chunks have the same content, and each is still uploaded because the server
  // asked for it.
  ASSERT_EQ(client_.uploads.size(), 7u);
  std::uint64_t sent = 0;
  for (const auto& u : client_.uploads) {
    EXPECT_EQ(u.fid, "fid-z");
    EXPECT_TRUE(u.chunk.IsL4z);
    EXPECT_EQ(Decode(u.chunk.Bytes), std::string(u.chunk.End - u.chunk.Start, '\0'));
    sent += u.chunk.Bytes.size();
  }
  auto v = stats_.Values();
  // The six chunks of zeros are left out and the 2-byte tail is counted. The done volume still
  // covers the whole file, so progress reaches its end.
  EXPECT_EQ(v.SourceFileSize, 2u);
  EXPECT_EQ(v.DoneSourceFileSize, 20u << 20);
  EXPECT_EQ(v.SendTarFileSize, sent);
  EXPECT_EQ(v.ChangedFileSize, sent);
  EXPECT_EQ(logs_.Count("bigstream0:  " + p +
                        ": 20971518 octets de zéros exclus du volume source (20971520 au total)"),
            1)
      << logs_.Text();
}

TEST_F(BigFiles, FinalSegmentNotOkFailsTheAttemptThreeTimes) {
  const std::string p = (dir_->path() / "small").string();
  testsupport::WriteFile(p, RandomBytes(100000, 3));
  client_.post_answer = [](const Post& post) {
    protocol::BigFileResponse r{.Fid = "fid-1"};
    if (post.sha.empty()) {
      for (const auto& c : post.chunks) r.Segments.push_back({.Res = "present", .Sha = c.Sha});
    } else {
      // The error names the first segment that is not "ok", here s1 with "missing"; s2 is not
      // reported. The lists are accepted, so the failure comes from the final post alone.
      r.Segments = {{.Res = "ok", .Sha = "s0"}, {.Res = "missing", .Sha = "s1"}, {.Res = "ko", .Sha = "s2"}};
    }
    return r;
  };
  RunBig({FileEntry(p)});

  int finals = 0;
  // Counts the final posts: one for each of the three attempts.
  for (const auto& post : client_.posts) finals += post.sha.empty() ? 0 : 1;
  EXPECT_EQ(finals, 3);
  const std::string err = "Segment s1 is not ok : seg.Res : missing";
  // The three attempts are logged as retry 0, retry 1 and the final one, with the same error each
  // time.
  EXPECT_EQ(logs_.Count(Remote("SendStreamError", "retry number 0 for file '" + p + "' : " + err)), 1);
  EXPECT_EQ(logs_.Count(Remote("SendStreamError", "retry number 1 for file '" + p + "' : " + err)), 1);
  EXPECT_EQ(logs_.Count(Remote("SendStreamError", "final retry failed for file '" + p + "' : " + err)), 1);
  EXPECT_EQ(logs_.Count("Segment is not ok s1 missing "), 3);
  EXPECT_EQ(stats_.Values().SourceFileSize, 0u);
  EXPECT_EQ(stats_.Values().FailedFiles, 1u);
}

TEST_F(BigFiles, RetrySucceedingIsReported) {
  const std::string p = (dir_->path() / "small2").string();
  testsupport::WriteFile(p, RandomBytes(5000, 4));
  int calls = 0;
  auto usual = client_.post_answer;
  client_.post_answer = [&](const Post& post) -> util::Result<protocol::BigFileResponse> {
    // The first attempt fails at its first post and is logged as retry 0; the second one gets the
    // usual answers and is logged as retry 1.
    if (++calls == 1) return util::Fail("503 once");
    return usual(post);
  };
  RunBig({FileEntry(p)});
  EXPECT_EQ(logs_.Count(Remote("SendStreamError", "retry number 0 for file '" + p + "' : 503 once")), 1);
  EXPECT_EQ(
      logs_.Count(Remote("SendStreamError", "retry number 1 for file '" + p + "' has been successfull")), 1);
  EXPECT_EQ(stats_.Values().SourceFileSize, 5000u);
}

TEST_F(BigFiles, RetryCountsTheFileOnce) {
  // The third list post fails once: the retry reads the whole file again.
  int calls = 0;
  auto usual = client_.post_answer;
  client_.post_answer = [&](const Post& post) -> util::Result<protocol::BigFileResponse> {
    // With one chunk per list, two chunks have been accepted when the third post fails. The totals
    // below would exceed 40 MiB if the first attempt's share were not taken back.
    if (++calls == 3) return util::Fail("503 once");
    return usual(post);
  };
  RunBig({FileEntry(random_)}, 1);
  ASSERT_EQ(logs_.Count("has been successfull"), 1) << logs_.Text();
  const auto v = stats_.Values();
  EXPECT_EQ(v.DoneSourceFileSize, 40u << 20);
  EXPECT_EQ(v.SourceFileSize, 40u << 20);
  EXPECT_EQ(v.FailedFiles, 0u);
}

TEST_F(BigFiles, FileRewrittenWhileReadIsNotRecorded) {
  const std::string p = (dir_->path() / "moving").string();
  testsupport::WriteFile(p, RandomBytes(24 << 20, 9));
  VFile f = FileEntry(p);
  // While the first list post is answered, the file's tail is rewritten.
  bool rewritten = false;
  // Overwrites 1 MiB starting at 20 MiB of a 24 MiB file, so the size is unchanged and a
  // comparison of sizes alone would not notice it.
  OnFirstPost([&] {
    rewritten = true;
    std::fstream out(p, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(20 << 20);
    const std::string tail = RandomBytes(1 << 20, 10);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.close();
    // Moves the modification time explicitly: the write may fall within the same clock tick as the
    // creation, and the time would then look unchanged.
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(7));
  });
  RunBig({f});
  ASSERT_TRUE(rewritten);
  // List posts may have gone out before the change was noticed; a final post may not.
  for (const auto& post : client_.posts) EXPECT_EQ(post.sha, "") << "the torn version was recorded";
  EXPECT_EQ(logs_.Count(Remote("MovingSmallFile", p + " ")), 1) << logs_.Text();
  EXPECT_EQ(logs_.Count("retry number"), 0) << "a moving file waits for the next run";
  const auto v = stats_.Values();
  EXPECT_EQ(v.SourceFileSize, 0u);
  EXPECT_EQ(v.FailedFiles, 1u);
}

// A big file cut short while it is read must neither kill the agent nor be recorded. Read past the
// page cache, its reads end early and the size no longer matches the scan's; read through a mapping
// (a file system without uncached reads), the read fails, and the retry finds the size changed.
TEST_F(BigFiles, FileTruncatedWhileReadIsNotRecorded) {
  const std::string p = (dir_->path() / "shrinking").string();
  testsupport::WriteFile(p, RandomBytes(40 << 20, 11));
  VFile f = FileEntry(p);
  bool truncated = false;
  OnFirstPost([&] {
    truncated = true;
    // Cuts the file from 41943040 bytes to 1048576, the two sizes in the message checked below.
    // One chunk per list makes the first post, and so the cut, come early.
    std::filesystem::resize_file(p, 1 << 20);
  });
  RunBig({f}, 1);
  ASSERT_TRUE(truncated);
  for (const auto& post : client_.posts) EXPECT_EQ(post.sha, "") << "a truncated version was recorded";
  // At most one and not exactly one, because the way the file is read decides whether the first
  // attempt fails with this error or ends early with the wrong size.
  EXPECT_LE(logs_.Count(Remote("SendStreamError", "retry number 0 for file '" + p +
                                                      "' : read: the file shrank while it was read")),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count(Remote("MovingSmallFile", p + " 41943040 != 1048576")), 1) << logs_.Text();
  const auto v = stats_.Values();
  EXPECT_EQ(v.SourceFileSize, 0u);
  EXPECT_EQ(v.FailedFiles, 1u);
}

TEST_F(BigFiles, FailedUploadDrainsTheChannel) {
  const auto expected = ChunksOf(random_, false);
  // One chunk per list, so the first refused upload comes after a single chunk and the others are
  // still to be drained.
  ctx_.Sizes.ChunkPostSize = 1;
  client_.post_answer = [](const Post& post) {
    protocol::BigFileResponse r{.Fid = "fid-1"};
    for (const auto& c : post.chunks) r.Segments.push_back({.Res = "send", .Sha = c.Sha});
    return r;
  };
  client_.upload_result = [](const Chunk&) -> util::Status { return util::Fail("upload refused"); };

  VFile entry = FileEntry(random_);
  auto f = util::FileReader::Open(random_);
  ASSERT_TRUE(f.has_value());
  auto r =
      chunker::NewRabinMinMax(f->get(), chunker::kFileMinSize, chunker::kFileAvgSize, chunker::kFileMaxSize);
  r.WithData();
  util::Chan<Chunk> chunks(2);  // small: the producer blocks unless drained
  util::Status produced;
  std::atomic<bool> finished = false;
  std::thread producer([&] {
    // The result is stored before the flag is set, and it is read after the join.
    produced = r.ChunkChannel(chunks);
    finished = true;
  });
  // Called directly and not through the runner, so that the test owns the producer and can see
  // whether it is left blocked.
  auto st = backup::sendChunks(ctx_, "bigstream0: ", chunks, stats_, entry);
  // The producer must be able to end on its own; closing the channel frees it otherwise.
  for (int i = 0; i < 3000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished) << "producer still blocked on the chunk channel";
  if (!finished) chunks.close();
  producer.join();

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "upload refused");
  EXPECT_TRUE(produced.has_value());
  EXPECT_EQ(client_.posts.size(), 1u);  // no final post
  EXPECT_EQ(client_.uploads.size(), 1u);
  auto cleared = logs_.LinesWith("Clear channel. ");
  // The first chunk was posted and its upload refused; each of the others must be taken from the
  // channel and logged as cleared.
  ASSERT_EQ(cleared.size(), expected.size() - 1);
  // The last one cleared ends at 41943040, the end of the file, so the channel was emptied
  // completely.
  EXPECT_NE(cleared.back().find("\"end\":" + std::to_string(40 << 20)), std::string::npos) << cleared.back();
  EXPECT_EQ(logs_.Count("Send Segment error upload refused"), 1);
}

struct AttemptCase {
  std::string name;
  bool own_stream;
  bool missing;  // the file cannot be opened
  // Posts expected in total. Every post is refused and ends its attempt, so this is also the
  // number of attempts that got as far as posting.
  int posts;
  std::string message;  // with {} for the path
};

// Reuses the shared files and helpers of BigFiles and adds the parameter.
class BigAttempts : public BigFiles, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(BigAttempts, RetriesOnlyWhatCanBeReopened) {
  const auto& tc = GetParam();
  const std::string p = (dir_->path() / ("attempt-" + tc.name)).string();
  testsupport::WriteFile(p, RandomBytes(300000, 5));
  VFile f = FileEntry(p);
  std::shared_ptr<MemStream> own;
  if (tc.own_stream) {
    // The stream is used up by the first attempt. The same bytes also exist at the path, and the
    // sender must not turn to them for a retry.
    own = std::make_shared<MemStream>(RandomBytes(300000, 5));
    f.Reader = own;
  }
  // Removed after the scan, so opening it is what fails.
  if (tc.missing) std::filesystem::remove(p);
  client_.post_answer = [](const Post&) -> util::Result<protocol::BigFileResponse> {
    return util::Fail("no room");
  };
  RunBig({f});

  EXPECT_EQ(static_cast<int>(client_.posts.size()), tc.posts);
  std::string msg = tc.message;
  msg.replace(msg.find("{}"), 2, p);
  EXPECT_EQ(logs_.Count(msg), 1) << logs_.Text();
  // The stream must be closed even though the sending failed.
  if (own) {
    EXPECT_TRUE(own->closed);
  }
}

// An own stream gets one attempt and a file gets three. A file that cannot be opened makes no post
// and is reported as an open error.
INSTANTIATE_TEST_SUITE_P(
    Cases, BigAttempts,
    ::testing::Values(
        AttemptCase{"OwnStream", true, false, 1,
                    Remote("SendStreamError",
                           "send failed for file '{}' : no room (not retryable, stream cannot be reopened)")},
        AttemptCase{"File", false, false, 3,
                    Remote("SendStreamError", "final retry failed for file '{}' : no room")},
        AttemptCase{"Unopenable", false, true, 0, Remote("OpenError", "fail to open file '{}' : ")}),
    [](const auto& info) { return info.param.name; });

TEST_F(BigFiles, BudgetBoundsTheBytesReadAheadAndListPosts) {
  // 24 MiB: above the largest chunk (15 MiB), below what the 40 MiB file would queue without it.
  util::ByteBudget budget(24u << 20);
  std::size_t most_held = 0;
  std::vector<std::int64_t> posted;  // source bytes of each list post
  client_.post_answer = [&](const Post& post) {
    // Sampled at each post and each upload, the moments when payloads are held while more are
    // being read.
    most_held = std::max(most_held, budget.used());
    protocol::BigFileResponse r{.Fid = "fid-b"};
    std::int64_t bytes = 0;
    for (const auto& c : post.chunks) {
      r.Segments.push_back({.Res = post.sha.empty() ? "send" : "ok", .Sha = c.Sha});
      bytes += c.End - c.Start;
    }
    if (post.sha.empty()) posted.push_back(bytes);
    return r;
  };
  client_.upload_result = [&](const Chunk&) {
    most_held = std::max(most_held, budget.used());
    return util::Status{};
  };
  VFile entry = FileEntry(random_);
  auto stream = entry.Stream();
  ASSERT_TRUE(stream.has_value());
  // Room for 200 chunks, so the budget and not the channel limits how far the producer reads
  // ahead.
  util::Chan<Chunk> chunks(200);
  chunker::Rabin rabin = chunker::NewRabinMinMax(stream->get(), chunker::kFileMinSize, chunker::kFileAvgSize,
                                                 chunker::kFileMaxSize);
  rabin.WithData();
  rabin.WithBudget(&budget);
  util::Status produced;
  // Must run beside sendChunks: the producer waits when the budget is used up, and sendChunks,
  // given the same budget, is what frees it.
  std::jthread producer([&] { produced = rabin.ChunkChannel(chunks); });
  auto st = backup::sendChunks(ctx_, "bigstream0: ", chunks, stats_, entry, &budget);
  producer.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(produced.has_value());

  const auto expected = ChunksOf(random_, false);
  ASSERT_EQ(client_.uploads.size(), expected.size());
  // The order of the uploads must be that of the file, with none missing or repeated.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(client_.uploads[i].chunk.Sha, expected[i].Sha);
  EXPECT_LE(most_held, budget.capacity());
  EXPECT_EQ(budget.used(), 0u);  // every payload released
  // The default limit of 100 chunks per list would not split this file; the budget has to.
  ASSERT_GE(posted.size(), 2u);
  // A list is expected to go out by the time it holds half the budget, and the chunk that gets it
  // there may be of the largest size: 12 MiB + 15 MiB = 27 MiB as the bound.
  for (auto b : posted)
    EXPECT_LT(b, static_cast<std::int64_t>(budget.capacity() / 2 + chunker::kFileMaxSize));
}

TEST_F(BigFiles, ReadErrorNeverRecordsTheFile) {
  // The chunk stream ends on a read error as it ends at the end of the file: what was read must
  // not reach the final post, which would record a shorter file as this backup's version.
  const std::string data = RandomBytes(24 << 20, 8);
  // The first offset fails before a single byte was read, the second halfway through the 24 MiB.
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{12} << 20}) {
    SCOPED_TRACE(fail_at);
    // Both rounds share one client, so the posts of the first are removed. The log lines need no
    // reset, since each round has its own path.
    client_.posts.clear();
    const std::string p = (dir_->path() / ("bad-sector-" + std::to_string(fail_at))).string();
    testsupport::WriteFile(p, data);
    VFile f = FileEntry(p);
    // The entry keeps the file's information but reads from this stream. As it cannot be reopened,
    // the error is reported after one attempt.
    f.Reader = std::make_shared<MemStream>(data, fail_at);
    RunBig({f});
    for (const auto& post : client_.posts) EXPECT_EQ(post.sha, "") << "a final post was made";
    EXPECT_EQ(logs_.Count(Remote("SendStreamError", "send failed for file '" + p + "' : input/output error")),
              1)
        << logs_.Text();
  }
}

TEST_F(BigFiles, ShortAnswerFailsTheFile) {
  client_.post_answer = [](const Post& post) {
    protocol::BigFileResponse r{.Fid = "fid-s"};
    // Answers the list with no segments. Such an answer must count as an error: taken as "nothing
    // to send", it would lead to a final post for chunks the server did not speak of.
    if (post.sha.empty()) return r;  // no segment at all for the chunks listed
    for (const auto& c : post.chunks) r.Segments.push_back({.Res = "ok", .Sha = c.Sha});
    return r;
  };
  RunBig({FileEntry(random_)});
  for (const auto& post : client_.posts) EXPECT_EQ(post.sha, "");
  EXPECT_TRUE(client_.uploads.empty());
  EXPECT_EQ(
      logs_.Count("final retry failed for file '" + random_ + "' : BigFullPost answered 0 segments for"), 1)
      << logs_.Text();
}

TEST_F(BigFiles, LazyFramesEqualTheStreamsOwnFrames) {
  client_.post_answer = [](const Post& post) {
    protocol::BigFileResponse r{.Fid = "fid-1"};
    // Asks for every chunk, so that the uploads can be compared one by one with the reference.
    for (const auto& c : post.chunks)
      r.Segments.push_back({.Res = post.sha.empty() ? "send" : "ok", .Sha = c.Sha});
    return r;
  };
  RunBig({FileEntry(mixed_)});

  const auto framed = ChunksOf(mixed_, true);  // compressed by the chunk stream itself
  ASSERT_EQ(client_.uploads.size(), framed.size());
  const std::string data = testsupport::ReadFile(mixed_);
  std::uint64_t sent = 0, raw = 0;
  for (std::size_t i = 0; i < framed.size(); ++i) {
    const Chunk& up = client_.uploads[i].chunk;
    EXPECT_EQ(up.Sha, framed[i].Sha);
    EXPECT_EQ(up.Start, framed[i].Start);
    EXPECT_TRUE(up.IsL4z);
    // The frames must match byte for byte, not just decode to the same content.
    EXPECT_TRUE(up.Bytes == framed[i].Bytes) << "chunk " << i;
    // End is exclusive, so the chunk covers End - Start bytes of the file.
    std::string plain = Decode(up.Bytes);
    EXPECT_TRUE(plain == data.substr(up.Start, up.End - up.Start)) << "chunk " << i;
    // The digest is that of the plain bytes, not of the frame that is sent.
    EXPECT_EQ(chunker::Hex(chunker::Sha1Of(plain)), up.Sha);
    sent += up.Bytes.size();
    raw += plain.size();
  }
  EXPECT_LT(sent, raw);  // the text runs did compress
  EXPECT_EQ(stats_.Values().SendTarFileSize, sent);
}

}  // namespace
