#include "backup/meta_runner.h"

#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/log.h"

namespace backup {

util::Result<protocol::MetaRequest> BuildMetaRequest(engine::VFile& f) {
  auto sha = f.Sha();
  if (!sha) return util::Fail(sha.error());
  return protocol::MetaRequest{.Type = f.Type, .Path = f.FullPath, .Meta = f.MetaStr(), .Sha = *sha};
}

namespace {

// One batch ready to post: the requests in scan order and their entries by path.
struct MetaBatch {
  std::vector<protocol::MetaRequest> requests;
  std::unordered_map<std::string, engine::VFile> entries;
};

// Digests of a batch's files, computed by a few threads at once: on a cold cache each small
// file costs a disk wait, and several reads in flight keep the disk busy.
class HashPool {
 public:
  explicit HashPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (std::optional<engine::VFile*> f = jobs_.recv()) {
          (void)(*f)->Sha();  // a failure is reported when the request is built
          pending_.Done();
        }
      });
    }
  }
  ~HashPool() { jobs_.close(); }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  void HashAll(std::vector<engine::VFile>& files) {
    pending_.Add(static_cast<int>(files.size()));
    for (auto& f : files) jobs_.send(&f);
    pending_.Wait();
  }

 private:
  util::Chan<engine::VFile*> jobs_{kMetaBatchAttempts};
  util::WaitGroup pending_;
  std::vector<std::jthread> threads_;  // last: joined before the channel goes
};

}  // namespace

void MetaRunner(const RunContext& ctx, VFileChan& meta, VFileChan& full, VFileChan& big,
                util::WaitGroup& wg) {
  DoneOnExit done(wg);
  protocol::ClientInterface& client = *ctx.Client;
  engine::Stats& stats = *ctx.Stats;
  const std::string& bid = ctx.Bid;

  // Batches are formed as the scan hands entries over, and big entries go on at once rather than
  // after the small ones scanned before them have been read for their digests: their senders then
  // work while those reads wait on the disk. Up to kMetaLookahead entries wait for their digests.
  util::Chan<std::vector<engine::VFile>> collected(kMetaLookahead / kMetaBatchAttempts);
  std::jthread collect([&] {
    bool open = true;
    while (open) {
      std::vector<engine::VFile> files;
      open = CollectBatch(meta, kMetaBatchAttempts, kMetaBatchWait, [&](engine::VFile&& f) {
        if (f.IsBigfile()) {
          big.send(std::move(f));
          return;
        }
        files.push_back(std::move(f));
      });
      if (!files.empty()) collected.send(std::move(files));
    }
    collected.close();
  });

  // The next batch is hashed while the current one is on the wire.
  util::Chan<MetaBatch> ready(1);
  std::jthread prepare([&] {
    HashPool hashers(kMetaHashers);
    while (std::optional<std::vector<engine::VFile>> collected_files = collected.recv()) {
      std::vector<engine::VFile>& files = *collected_files;
      hashers.HashAll(files);
      MetaBatch batch;
      batch.requests.reserve(files.size());
      for (auto& f : files) {
        auto req = BuildMetaRequest(f);
        if (!req) {
          ctx.Events->Errorf("ShaError", "BuildMetaRequest failed for file '{}' : {}", f.FullPath,
                             req.error());
          // The file could not be read: the scan's error as much as the sender's.
          ctx.Events->Errorf("ScanError", "unreadable file '{}' : {}", f.FullPath, req.error());
          stats.IncScanErrors();
          continue;
        }
        batch.requests.push_back(std::move(*req));
        std::string path = f.FullPath;
        batch.entries.insert_or_assign(std::move(path), std::move(f));
      }
      if (!batch.requests.empty()) ready.send(std::move(batch));
    }
    ready.close();
  });

  while (std::optional<MetaBatch> batch = ready.recv()) {
    std::vector<protocol::MetaAnswer> answer;
    if (auto res = client.Meta(bid, batch->requests); res) {
      answer = std::move(*res);
    } else {
      logging::Error("Meta:", res.error());
    }

    for (const auto& el : answer) {
      auto it = batch->entries.find(el.Path);
      if (it == batch->entries.end()) continue;
      if (el.WantsContent()) {
        full.send(it->second);
      } else {
        // The server already holds the content or does not need it.
        stats.IncSourceSize(it->second.Size());
      }
    }
  }
}

}  // namespace backup
