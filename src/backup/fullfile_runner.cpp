#include "backup/fullfile_runner.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backup/meta_runner.h"
#include "platform/log.h"

namespace backup {

namespace {

constexpr std::size_t kReadSize = 1 << 20;

// Reads src into dst and sha; the bytes copied, and the first error with the bytes copied until then.
std::pair<std::int64_t, util::Status> copyCounting(compression::Writer& dst, chunker::rabin::Hash& sha,
                                                   util::Reader& src, std::string& buf) {
  buf.resize(kReadSize);
  sha.Reset();
  std::int64_t n = 0;
  while (true) {
    auto got = src.Read(buf.data(), buf.size());
    if (!got) return {n, util::Fail(got.error())};
    if (*got == 0) return {n, {}};
    sha.Write(buf.data(), *got);
    if (auto st = dst.Write(buf.data(), *got); !st) return {n, st};
    n += static_cast<std::int64_t>(*got);
  }
}

// Room for a batch's archive: its files, incompressible at worst, with a member header and padding
// each, and their records.
std::size_t archiveSizeHint(const std::vector<engine::VFile>& batch) {
  std::size_t n = 4096;
  for (const auto& f : batch) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, f.Size()));
    n += size + size / 255 + 2048;
  }
  return n;
}

}  // namespace

util::Result<std::unique_ptr<compression::Lz4Writer>> NewFileFrameWriter() {
  // Above one block at once the frames are built here rather than by liblz4's frame compressor,
  // which clears a whole block's buffer at each frame start: most small files are far smaller.
  // Eager: each read piece (1 MiB) is compressed as it comes rather than gathered up to a block.
  return compression::Lz4Writer::New(
      nullptr, {.level = compression::kLz4Fast, .block_size = 4 << 20, .concurrency = 2, .eager = true});
}

std::pair<std::vector<engine::VFile>, bool> createMetaBatch(VFileChan& full, const RunContext& ctx) {
  std::vector<engine::VFile> batch;
  std::int64_t total = 0;
  bool open = CollectBatch(
      full, kFullBatchAttempts, kFullBatchWait,
      [&](engine::VFile&& f) {
        if (!f.Fileinfo) {
          ctx.Events->Errorf("FullFileRunnerError", "file '{}' without FileInfo", f.FullPath);
          if (ctx.Stats) ctx.Stats->IncFailedFiles();
          return;
        }
        total += f.Fileinfo->st_size;
        batch.push_back(std::move(f));
      },
      [&] { return total > kFullBatchMaxSize; });
  return {std::move(batch), open};
}

std::int64_t creatingArchive(std::vector<engine::VFile>& batch, std::vector<protocol::MetaRequest>& metas,
                             const RunContext& ctx, UstarWriter& tw, FullfileBuffers& bufs,
                             std::vector<std::int64_t>* sizes) {
  api::VLoggerCnx& events = *ctx.Events;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    engine::VFile& f = batch[i];
    const std::string path = f.GetOsPath();

    // A small file's bytes kept when its digest was taken are archived as they are: the record
    // describes them, and the file is not read again.
    const bool kept = f.Content != nullptr && !f._Sha.empty();
    std::shared_ptr<util::ReadCloser> stream;
    if (!kept) {
      auto opened = f.Stream();
      if (!opened) {
        events.Errorf("FullFileRunnerError", "error while retrieving '{}' stream : {}", path, opened.error());
        continue;
      }
      stream = std::move(*opened);
    }
    // The file's frame goes straight into the archive; its header is written once its size is known.
    util::Status st = tw.BeginMember();
    if (!st) {
      if (stream) (void)stream->Close();
      events.Errorf("FullFileRunnerError",
                    "FullfileRunner : error while writing tar archive header for file '{}' : {}", path,
                    st.error());
      continue;
    }
    bufs.lz4->Reset(&tw.Content());
    std::int64_t copied = 0;
    util::Status copy_st;
    std::string digest;
    if (kept) {
      copy_st = bufs.lz4->Write(f.Content->data(), f.Content->size());
      if (copy_st) copied = static_cast<std::int64_t>(f.Content->size());
      digest = f._Sha;
      f.Content.reset();  // archived: the batch need not hold it until it is sent
    } else {
      if (!bufs.sha) bufs.sha = chunker::NewSha1();
      std::tie(copied, copy_st) = copyCounting(*bufs.lz4, *bufs.sha, *stream, bufs.chunk);
      (void)stream->Close();  // read-only: nothing to lose
      digest = chunker::Hex(bufs.sha->Sum());
    }
    const std::int64_t size = f.Size();
    if (!copy_st || copied != size) {
      tw.DropMember();
      // The file changed between the scan and the read: its record would not match its content.
      logging::Warning("moving small file ", path,
                       " error: ", copy_st ? std::string("<nil>") : copy_st.error().message(),
                       " copied: ", copied, " size: ", size);
      events.Warningf("MovingSmallFile", "{} {} != {}", path, size, copied);
      if (!copy_st) events.Warningf("MovingSmallFile", "{} err: {}", path, copy_st.error());
      continue;
    }
    st = bufs.lz4->Close();
    if (!st) {
      tw.DropMember();
      events.Errorf("FullFileRunnerError",
                    "FullfileRunner : error while writing compressed file '{}' into tar archive : {}", path,
                    st.error());
      continue;
    }
    if (st = tw.EndMember(std::to_string(i), f.Fileinfo ? f.Fileinfo->st_mode : f.Meta.Mode); !st) {
      events.Errorf("FullFileRunnerError",
                    "FullfileRunner : error while writing tar archive header for file '{}' : {}", path,
                    st.error());
      continue;
    }
    // The digest taken for the metadata post may predate a rewrite of the same size: the record
    // describes the bytes archived, which the server checks it against.
    f._Sha = std::move(digest);
    if (auto req = BuildMetaRequest(f); req) {
      metas.push_back(std::move(*req));
      if (sizes) sizes->push_back(size);
    } else {
      events.Errorf("ShaError", "BuildMetaRequest failed for file '{}' : {}", f.FullPath, req.error());
    }
    sum += size;  // the content is in the archive either way
  }
  return sum;
}

util::Status addingMetaToArchive(const std::vector<protocol::MetaRequest>& metas, UstarWriter& tw) {
  // Names that are not valid UTF-8 travel through the protocol's reversible mapping.
  const std::string text = protocol::EncodeMetaRequests(metas);
  if (auto st = tw.WriteHeader(kVfilesMetaName, 0666, static_cast<std::int64_t>(text.size())); !st) {
    logging::Error("addingMetaToArchive: ", st.error());
    return st;
  }
  if (auto st = tw.Write(text); !st) {
    logging::Error("addingMetaToArchive: ", st.error());
    return st;
  }
  return {};
}

void FullfileRunner(const RunContext& ctx, VFileChan& full, util::WaitGroup& wg) {
  DoneOnExit done(wg);
  protocol::ClientInterface& client = *ctx.Client;
  engine::Stats& stats = *ctx.Stats;
  api::VLoggerCnx& events = *ctx.Events;
  const std::string& bid = ctx.Bid;
  FullfileBuffers bufs;
  if (auto w = NewFileFrameWriter(); w) {
    bufs.lz4 = std::move(*w);
  } else {
    // Fixed, valid settings: this cannot happen unless liblz4 itself is broken.
    logging::Error("FullfileRunner: ", w.error());
    while (full.recv()) {
    }
    return;
  }

  while (true) {
    auto [batch, open] = createMetaBatch(full, ctx);
    if (batch.empty()) {
      if (!open) break;
      continue;
    }
    logging::Debug("FullWorker, ", "Sending vfiles", batch.size());
    // The archive becomes the request body as it is: one copy of the batch, freed once sent.
    auto archive = std::make_shared<std::string>();
    archive->reserve(archiveSizeHint(batch));
    UstarWriter tw(*archive);
    std::vector<protocol::MetaRequest> metas;
    metas.reserve(101);

    std::vector<std::int64_t> sizes;
    creatingArchive(batch, metas, ctx, tw, bufs, &sizes);
    // Files left out of the archive (unreadable, moving) are not stored by this run.
    if (batch.size() > metas.size()) stats.IncFailedFiles(batch.size() - metas.size());
    util::Status st = addingMetaToArchive(metas, tw);
    if (st) st = tw.Close();
    if (!st) {
      events.Errorf("FullFileRunnerError", "FullfileRunner : addingMetaToArchive() : {}", st.error());
      stats.IncFailedFiles(metas.size());
      continue;
    }

    const auto length = static_cast<std::int64_t>(archive->size());
    auto res = client.MFull(bid, std::move(archive));
    if (!res) {
      // The whole batch is lost for this run: nothing of it counts as stored.
      events.Errorf("ServerError", "MFull error : {}", res.error());
      stats.IncFailedFiles(metas.size());
      continue;
    }
    stats.IncSendTarSize(length);
    // One status per record, in archive order; a file is stored unless its status says
    // otherwise (an answer without statuses says nothing against any).
    const std::vector<std::string>& statuses = res->Statuses;
    std::int64_t stored = 0;
    std::uint64_t refused = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i >= statuses.size() || statuses[i] == "ok") {
        stored += sizes[i];
      } else {
        ++refused;
      }
    }
    for (const auto& status : statuses) {
      if (status != "ok") logging::Error("mfull KO ", status);
    }
    stats.IncSourceSize(stored).IncDoneSourceSize(stored);
    if (refused > 0) stats.IncFailedFiles(refused);
  }
  logging::Debug("End FullRunner");
}

}  // namespace backup
