/*
 * Rebuilds a VMA archive from a machine directory of a backup. It finds vm.conf and the .raw disks
 * among the directory's children, fetches the configuration into memory, adds one map line per
 * matching disk, and lets the archive writer pull the disk contents through bounded pipes. Each
 * disk has its own download task, which copies blocks from a RestoreStream into a Pipe while the
 * archive writer reads the other end. Shutdown order matters: the read sides close first so that
 * blocked downloads wake up, then the results are collected, and then the threads are joined.
 */
#include "restore/vma_restore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "modules/vm/pveapi.h"
#include "modules/vm/vma.h"
#include "platform/log.h"
#include "restore/file_restore.h"
#include "restore/varchive.h"
#include "util/chan.h"
#include "util/strings.h"

namespace restore {

namespace {

// A bounded in-memory pipe: one writer task, one reader (the archive writer). Writes block while
// the buffer is full; closing the write side ends the reader's stream (with an error, when the
// download failed); closing the read side makes every later write fail.
class Pipe {
 public:
  // One MiB per pipe, so the memory held in pipes grows with the number of disks and not with
  // their sizes.
  static constexpr std::size_t kCapacity = 1 << 20;

  // Splits the input into chunks that fit the free room, so n may exceed the capacity: 1.5 MiB
  // into an empty pipe stores 1 MiB, waits for the reader, then stores the rest as room appears.
  util::Status Write(const char* p, std::size_t n) {
    std::unique_lock lk(mu_);
    while (n > 0) {
      // The wait releases the mutex while it sleeps, which is what lets Read take it and make
      // room.
      cv_.wait(lk, [&] { return readClosed_ || size_ < kCapacity; });
      if (readClosed_) return util::Fail("io: read/write on closed pipe");
      const std::size_t k = std::min(n, kCapacity - size_);
      // The chunk is a copy, so the caller may reuse its buffer as soon as Write returns.
      chunks_.emplace_back(p, k);
      size_ += k;
      p += k;
      n -= k;
      cv_.notify_all();
    }
    return {};
  }

  // Returns what is available, up to n bytes, without waiting to fill buf. For a nonzero n, a
  // result of 0 means the end of the stream.
  util::Result<std::size_t> Read(char* buf, std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || writeClosed_ || readClosed_; });
    if (readClosed_) return util::Fail("io: read/write on closed pipe");
    // Reached with an empty queue only after CloseWrite, so buffered bytes are delivered before
    // the end or the download's error is reported.
    if (chunks_.empty()) {
      if (writeErr_) return util::Fail(*writeErr_);
      return std::size_t{0};
    }
    std::size_t done = 0;
    while (done < n && !chunks_.empty()) {
      std::string& front = chunks_.front();
      // A lone chunk of 10 bytes read with n = 4 gives 4, 4 and 2 bytes over three calls; it is
      // dropped when frontPos_ reaches 10.
      const std::size_t k = std::min(n - done, front.size() - frontPos_);
      std::copy_n(front.data() + frontPos_, k, buf + done);
      done += k;
      frontPos_ += k;
      if (frontPos_ == front.size()) {
        chunks_.pop_front();
        frontPos_ = 0;
      }
    }
    size_ -= done;
    cv_.notify_all();
    return done;
  }

  // Without an error the reader sees a normal end of stream once the queue is drained; with one,
  // its Read fails instead.
  void CloseWrite(std::optional<util::Error> err) {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
  }

  // Wakes a writer blocked on a full pipe, which then fails. frontPos_ needs no reset, because
  // Read and Write both return before touching the queue once readClosed_ is set.
  void CloseRead() {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    chunks_.clear();
    size_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // One condition serves both directions, hence notify_all: readers wait for data and writers for
  // room.
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  // frontPos_ counts the bytes of the front chunk already handed out; size_ is the unread total
  // over all chunks and stays within kCapacity.
  std::size_t frontPos_ = 0, size_ = 0;
  bool writeClosed_ = false, readClosed_ = false;
  std::optional<util::Error> writeErr_;
};

// Lets code that expects a compression::Writer fill a pipe. It holds a reference, so the pipe must
// outlive it.
class PipeWriter final : public compression::Writer {
 public:
  explicit PipeWriter(Pipe& p) : p_(p) {}
  util::Status Write(const char* p, std::size_t n) override { return p_.Write(p, n); }

 private:
  Pipe& p_;
};

class PipeReader final : public util::Reader {
 public:
  explicit PipeReader(Pipe& p) : p_(p) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override { return p_.Read(buf, n); }

 private:
  Pipe& p_;
};

// Gathers the whole content in memory, which suits small files such as vm.conf.
class StringWriter final : public compression::Writer {
 public:
  util::Status Write(const char* p, std::size_t n) override {
    out.append(p, n);
    return {};
  }
  std::string out;
};

// diskName is the file name without ".raw", for example "drive-scsi0"; size stays 0 when the
// catalog gives no metadata.
struct diskEntry {
  std::string fid, path, diskName;
  std::int64_t size = 0;
};

std::string lastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens a restore session and the archive stream of one entry; closes both on its way out.
class RestoreStream {
 public:
  RestoreStream(protocol::ClientInterface& client, std::string warn_prefix)
      : client_(client), warnPrefix_(std::move(warn_prefix)) {}
  // The stream closes before its session is stopped. An empty restorationId_ means no session was
  // started, and a failed stop can only be logged because a destructor has no way to return it.
  ~RestoreStream() {
    if (stream_) (void)stream_->Close();
    if (!restorationId_.empty()) {
      if (auto st = client_.StopRestoration(restorationId_); !st)
        logging::Warningf("{}: StopRestoration: {}", warnPrefix_, st.error().message());
    }
  }

  util::Status Open(const std::string& fid, const std::string& bid, const std::string& path) {
    auto session = client_.StartRestoration(path);
    if (!session) return util::Wrapf("StartRestoration", session.error());
    // Kept before Restore2 is tried, so the destructor stops the session even when a later step
    // fails.
    restorationId_ = session->RestorationId;
    auto stream = client_.Restore2(fid, bid, false);
    if (!stream) return util::Wrapf("Restore2", stream.error());
    stream_ = std::move(*stream);
    reader_ = NewVArchiveReader(*stream_);
    if (!reader_) return util::Fail("failed to create varchive reader");
    return {};
  }
  // Valid only after Open has succeeded; until then reader_ is null.
  VArchiveReader& reader() { return *reader_; }

 private:
  protocol::ClientInterface& client_;
  std::string warnPrefix_;
  std::string restorationId_;
  std::unique_ptr<util::ReadCloser> stream_;
  // Declared after stream_, so it is destroyed before the stream object it was built on.
  std::unique_ptr<VArchiveReader> reader_;
};

// Copies the data blocks of the entry just read; fails when they hold fewer bytes than announced.
util::Status copyEntryData(VArchiveReader& r, const VArchiveEntry& e, compression::Writer& w) {
  std::int64_t copied = 0;
  while (r.nextBlocType() == kBlocData) {
    auto n = r.ReadBloc(&w);
    if (!n) return util::Fail(n.error());
    copied += *n;
  }
  if (copied != e.Size)
    return util::Fail(fmt::format("stream of {} ended after {} of {} bytes", e.Path, copied, e.Size));
  return {};
}

}  // namespace

// Takes what follows the last dash: "web-prod-101" gives "vzdump-qemu-101.vma". Without a dash the
// whole name serves as the id.
std::string vmaFileName(const std::string& machine_dir_name) {
  const auto dash = machine_dir_name.rfind('-');
  const std::string id = dash == std::string::npos ? machine_dir_name : machine_dir_name.substr(dash + 1);
  return "vzdump-qemu-" + id + ".vma";
}

std::pair<std::string, std::string> parseDiskStorageFormat(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return {"local", "raw"};
  std::string storage(value.substr(0, colon));
  std::string_view volume = value.substr(colon + 1);
  // The options after the comma must go first, or a value ending in ",size=8G" would never match a
  // suffix. Without a comma the whole volume is kept.
  volume = volume.substr(0, volume.find(','));
  std::string format = "raw";
  if (volume.ends_with(".qcow2")) format = "qcow2";
  else if (volume.ends_with(".vmdk")) format = "vmdk";
  return {storage, format};
}

std::string appendQmdumpMapTags(std::string_view config, const std::vector<std::string>& disk_names) {
  std::string tags;
  for (const auto& line : util::Split(config, "\n")) {
    // Splits at the first colon only, since the value has its own: "scsi0: local:101/x.qcow2"
    // gives the key "scsi0" and the value "local:101/x.qcow2".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = util::Trim(line.substr(0, colon));
    const std::string value = util::Trim(line.substr(colon + 1));
    if (!modules::vm::pveapi::IsDiskKey(key) || value.find("media=cdrom") != std::string::npos) continue;
    // A disk named in the configuration but without a .raw file in the backup gets no map line.
    if (std::find(disk_names.begin(), disk_names.end(), "drive-" + key) == disk_names.end()) continue;
    const auto [storage, format] = parseDiskStorageFormat(value);
    tags += fmt::format("#qmdump#map:{}:{}:{}:{}:\n", key, "drive-" + key, storage, format);
  }
  std::string out(config);
  if (tags.empty()) return out;
  // Keeps the first map line from being glued to an unterminated last line of the configuration.
  if (!out.ends_with("\n")) out += "\n";
  return out + tags;
}

// Reads only the first entry of the stream; a stream without entries gives an empty string.
util::Result<std::string> fetchSingleFile(protocol::ClientInterface& client, const std::string& fid,
                                          const std::string& bid, const std::string& path) {
  RestoreStream rs(client, "fetchSingleFile");
  if (auto st = rs.Open(fid, bid, path); !st) return util::Fail(st.error());
  auto entry = rs.reader().Next();
  if (!entry) return util::Wrapf("varchive Next", entry.error());
  StringWriter w;
  if (*entry) {
    if (auto st = copyEntryData(rs.reader(), **entry, w); !st) return util::Wrapf("varchive ReadBloc", st.error());
  }
  return std::move(w.out);
}

util::Status streamDiskToWriter(protocol::ClientInterface& client, const std::string& fid, const std::string& bid,
                                const std::string& path, compression::Writer& w) {
  RestoreStream rs(client, "streamDiskToWriter");
  if (auto st = rs.Open(fid, bid, path); !st) return st;
  // Only the first file entry is the disk.
  for (int guard = 0; guard < 1000000; ++guard) {
    auto entry = rs.reader().Next();
    if (!entry) return util::Wrapf("varchive Next", entry.error());
    if (!*entry) break;
    if ((*entry)->IsDir() || (*entry)->IsLink()) continue;
    return copyEntryData(rs.reader(), **entry, w);
  }
  return {};
}

// The result follows the archive writer's status; a download's failure reaches that writer through
// its pipe and is also logged here.
util::Status RestoreProxmoxVm(protocol::ClientInterface& client, const std::string& fid, const std::string& bid,
                              catalog::LocalDb& db, const std::string& dest, engine::ProgressInfo* progress) {
  auto children = db.GetFilesByPfid(fid);
  if (!children) return util::Wrapf("RestoreProxmoxVm: list VM files", children.error());
  std::optional<catalog::DbFile> conf;
  std::vector<diskEntry> disks;
  for (const auto& c : *children) {
    const std::string name = lastElement(c.Path);
    if (name == "vm.conf") {
      conf = c;
    } else if (name.ends_with(".raw")) {
      diskEntry d{c.FID, c.Path, name.substr(0, name.size() - 4), 0};
      if (auto meta = db.GetRelatedMeta(c.FID, bid); meta && *meta) d.size = (*meta)->St_size;
      disks.push_back(std::move(d));
    }
  }
  if (!conf) return util::Fail("RestoreProxmoxVm: vm.conf not found in VM backup");
  // This is text order, so "drive-scsi10" sorts before "drive-scsi2". Pipes, readers and archive
  // disks below all use the same index order.
  std::sort(disks.begin(), disks.end(), [](const diskEntry& a, const diskEntry& b) { return a.diskName < b.diskName; });

  auto config = fetchSingleFile(client, conf->FID, bid, conf->Path);
  if (!config) return util::Wrapf("RestoreProxmoxVm: fetch vm.conf", config.error());
  std::vector<std::string> names;
  for (const auto& d : disks) names.push_back(d.diskName);
  const std::string with_map = appendQmdumpMapTags(*config, names);

  std::string dir_name = "vm-restore";
  if (auto dir = db.GetFileByFid(fid); dir && *dir) dir_name = lastElement((*dir)->Path);
  // Like the file restore, which creates the folders its entries need.
  std::error_code mk;
  std::filesystem::create_directories(dest, mk);
  if (mk) return util::Fail("RestoreProxmoxVm: create " + dest + ": " + mk.message());
  std::string out_path = dest;
  if (out_path.empty() || out_path.back() != '/') out_path += "/";
  out_path += vmaFileName(dir_name);

  // One download per disk, all started now; each waits on its pipe for the archive writer.
  std::atomic<std::int64_t> restored{0};
  // Pipes, readers and results are declared before tasks, so the threads are joined before the
  // objects they use are destroyed. The unique_ptrs keep each pipe at a fixed address while the
  // vector grows.
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<PipeReader>> readers;
  std::vector<modules::vm::vma::Disk> archive_disks;
  util::Chan<util::Status> results(disks.size() + 1);
  std::vector<std::jthread> tasks;
  for (const auto& d : disks) {
    pipes.push_back(std::make_unique<Pipe>());
    readers.push_back(std::make_unique<PipeReader>(*pipes.back()));
    archive_disks.push_back({d.diskName, d.size, readers.back().get()});
  }
  for (std::size_t i = 0; i < disks.size(); ++i) {
    // The index is captured by value because the loop variable changes while the thread runs.
    tasks.emplace_back([&, i] {
      PipeWriter pw(*pipes[i]);
      countingWriter counting(pw, restored);
      util::Status st = streamDiskToWriter(client, disks[i].fid, bid, disks[i].path, counting);
      // Needed on success and failure alike: without it the archive writer would wait forever for
      // more data. It must also come before st is moved into the channel.
      pipes[i]->CloseWrite(st ? std::nullopt : std::optional<util::Error>(st.error()));
      results.send(std::move(st));
    });
  }

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop = false;
  std::jthread reporter;
  if (progress) {
    reporter = std::jthread([&] {
      std::unique_lock lk(stop_mu);
      while (!stop) {
        progress->UpdateRestoreProgress(0, restored.load(), "Restoring VM " + dir_name, false);
        progress->WriteProgress();
        // The predicate ends the pause as soon as stop is set, instead of after the full second.
        stop_cv.wait_for(lk, std::chrono::seconds(1), [&] { return stop; });
      }
    });
  }

  logging::Infof("RestoreProxmoxVm: writing {}", out_path);
  // Blocks until the archive is finished or has failed, reading the pipes on this thread.
  // Downloads whose turn has not come fill their pipe and wait.
  util::Status written = modules::vm::vma::Write(out_path, with_map, archive_disks);

  // If the archive writer gave up early, downloads may still be blocked on full pipes; without
  // this the loop below would wait for results that never come.
  for (auto& p : pipes) p->CloseRead();
  for (std::size_t i = 0; i < disks.size(); ++i) {
    auto st = results.recv();
    if (st && !*st) logging::Errorf("RestoreProxmoxVm: disk stream error: {}", st->error().message());
  }
  tasks.clear();
  if (progress) {
    {
      // Set under the mutex, so the reporter cannot miss it between testing stop and going to
      // sleep.
      std::lock_guard lk(stop_mu);
      stop = true;
    }
    stop_cv.notify_all();
    // Joined before the final update, so a late "Restoring" message cannot overwrite it.
    reporter.join();
    progress->UpdateRestoreProgress(0, restored.load(), "Restored VM " + dir_name, false);
    progress->WriteProgress();
  }
  if (!written) return util::Wrapf("RestoreProxmoxVm", written.error());
  logging::Infof("RestoreProxmoxVm: created {}", out_path);
  return {};
}

}  // namespace restore
