#include "backup/meta_runner.h"

#include <unordered_map>
#include <vector>

#include "platform/log.h"

namespace backup {

util::Result<protocol::MetaRequest> BuildMetaRequest(engine::VFile& f) {
  auto sha = f.Sha();
  if (!sha) return util::Fail(sha.error());
  return protocol::MetaRequest{.Type = f.Type, .Path = f.FullPath, .Meta = f.MetaStr(), .Sha = *sha};
}

void MetaRunner(const RunContext& ctx, VFileChan& meta, VFileChan& full, VFileChan& big,
                util::WaitGroup& wg) {
  DoneOnExit done(wg);
  protocol::ClientInterface& client = *ctx.Client;
  engine::Stats& stats = *ctx.Stats;
  const std::string& bid = ctx.Bid;
  bool open = true;
  while (open) {
    std::vector<protocol::MetaRequest> requests;
    requests.reserve(kMetaBatchAttempts);
    std::unordered_map<std::string, engine::VFile> entries;

    open = CollectBatch(meta, kMetaBatchAttempts, kMetaBatchWait, [&](engine::VFile&& f) {
      if (f.IsBigfile()) {
        big.send(std::move(f));
        return;
      }
      auto req = BuildMetaRequest(f);
      if (!req) {
        ctx.Events->Errorf("ShaError", "BuildMetaRequest failed for file '{}' : {}", f.FullPath, req.error());
        // The file could not be read: the scan's error as much as the sender's.
        ctx.Events->Errorf("ScanError", "unreadable file '{}' : {}", f.FullPath, req.error());
        stats.IncScanErrors();
        return;
      }
      requests.push_back(std::move(*req));
      std::string path = f.FullPath;
      entries.insert_or_assign(std::move(path), std::move(f));
    });
    if (requests.empty()) continue;

    std::vector<protocol::MetaAnswer> answer;
    if (auto res = client.Meta(bid, requests); res) {
      answer = std::move(*res);
    } else {
      logging::Error("Meta:", res.error());
    }

    for (const auto& el : answer) {
      auto it = entries.find(el.Path);
      if (it == entries.end()) continue;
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
