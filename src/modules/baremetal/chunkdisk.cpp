/*
 * Measures how well a volume splits into chunks, deduplicates and compresses, without storing
 * anything. The volume, cut short by a limiting reader if asked, feeds a chunker running on its
 * own thread. Chunks arrive over a channel and the calling thread adds them up until the channel
 * ends. Only after joining the producer are its status checked and the statistics printed.
 */
#include "modules/baremetal/chunkdisk.h"

#include <chrono>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "chunker/chunker.h"
#include "modules/baremetal/module.h"
#include "modules/baremetal/volume.h"
#include "transport/text.h"

namespace baremetal {

namespace {

// At most limit bytes of r.
class limitReader final : public util::Reader {
 public:
  limitReader(util::Reader& r, std::int64_t limit) : r_(r), left_(limit) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ <= 0) return std::size_t{0};
    // Trims the request so the last read stops exactly at the limit; later calls return 0, which
    // reads as the end of the volume.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left_));
    auto got = r_.Read(buf, n);
    if (got) left_ -= static_cast<std::int64_t>(*got);
    return got;
  }

 private:
  util::Reader& r_;
  std::int64_t left_;
};

double percentOf(std::int64_t part, std::int64_t whole) {
  // An empty volume gives 0 instead of a division by zero.
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

util::Status ChunkDisk(const std::string& volume, const ChunkDiskOptions& opts, std::ostream& out) {
  auto opened = OpenVolume(volume, opts.vss);
  if (!opened) return util::Fail(opened.error());
  std::unique_ptr<Volume> vol = std::move(*opened);
  out << fmt::format("Source     : {}\n", volume);
  if (vol->Size() > 0)
    out << fmt::format("Size       : {} ({} bytes)\n", humanBytes(vol->Size()), vol->Size());
  util::Reader* src = vol.get();
  std::unique_ptr<limitReader> limited;
  if (opts.limit > 0) {
    limited = std::make_unique<limitReader>(*vol, opts.limit);
    // src points into vol or limited, so both must outlive the chunker and its thread.
    src = limited.get();
    out << fmt::format("Limit      : {}\n", humanBytes(opts.limit));
  }
  const std::uint64_t a = static_cast<std::uint64_t>(std::max(1, opts.avg_mib)) * 1048576;
  // Minimum, average and maximum: for 10 MiB these are 3495253, 10485760 and 15728640 bytes. The
  // average is at least 1 MiB, so none of them is zero.
  chunker::Rabin rabin = chunker::NewRabinMinMax(src, a / 3, a, a + a / 2);
  rabin.WithData();
  rabin.WithLz4();
  if (opts.lz4_level >= 0) rabin.SetLz4Level(opts.lz4_level);
  out << fmt::format("lz4 level  : {} (0=Fast, 1..9=HC)\n", opts.lz4_level >= 0 ? opts.lz4_level : 1);
  out.flush();

  util::Chan<chunker::Chunk> ch(64);
  const auto t0 = std::chrono::steady_clock::now();
  util::Status produced;
  // produced is written on this thread and may be read only after the join. The thread is declared
  // after what it uses, so it is joined before those are destroyed.
  std::jthread producer([&] { produced = rabin.ChunkChannel(ch); });
  std::int64_t count = 0, read = 0, unique = 0, stored = 0;
  std::unordered_set<std::string> seen;
  while (auto c = ch.recv()) {
    ++count;
    const std::int64_t len = c->End - c->Start;
    read += len;
    // A repeated digest adds to count and read but not to unique or stored: two equal chunks of 10
    // MiB show as 50% unique.
    if (seen.insert(c->Sha).second) {
      unique += len;
      stored += static_cast<std::int64_t>(c->Bytes.size());
    }
  }
  producer.join();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!produced) return util::Wrapf("chunking failed after " + humanBytes(read), produced.error());

  const std::size_t n_unique = seen.size();
  out << "---\n";
  out << fmt::format("Read       : {} ({} bytes)\n", humanBytes(read), read);
  out << fmt::format("Chunks     : {} total, {} unique\n", count, n_unique);
  out << fmt::format("Unique     : {} ({:.1f}% of read)\n", humanBytes(unique), percentOf(unique, read));
  out << fmt::format("Stored     : {} lz4 ({:.1f}% of read)\n", humanBytes(stored), percentOf(stored, read));
  const double secs = std::chrono::duration<double>(elapsed).count();
  // A run too short to measure prints no throughput rather than dividing by zero.
  if (secs > 0) {
    out << fmt::format("Throughput : {}/s\n",
                       humanBytes(static_cast<std::int64_t>(static_cast<double>(read) / secs)));
  }
  out << fmt::format("Elapsed    : {}\n",
                     transport::FormatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed)));
  out.flush();
  return {};
}

util::Status DiskMeta(const std::string& drive, std::ostream&) {
  // The capture result is used only for its error; nothing is printed.
  auto m = captureDiskMeta(drive);
  if (!m) return util::Fail(m.error());
  return {};
}

}  // namespace baremetal
