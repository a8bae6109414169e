// File restore: brings catalog entries of a job back from the server, by path or by file id, into
// their original place or under another folder, reporting in the job's progress file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/client.h"
#include "catalog/records.h"
#include "compression/io.h"
#include "config/config.h"
#include "engine/progress.h"
#include "util/error.h"
#include "util/io.h"

namespace restore {

// What a restore takes from the program around it; the restore command builds it.
struct RestoreContext {
  std::string JobKey;
  config::JobConfig Job;  // already checked complete
  // The job's server client, made when the first entry is restored.
  std::function<std::shared_ptr<protocol::ClientInterface>(const config::JobConfig&)> NewClient;
  // A critical event for the job's server (the remote log channel); may be empty.
  std::function<void(const std::string& code, const util::Error& err)> ReportCritical;
  // The modules' restore hook: the name an entry is restored under, or nullopt to keep its path;
  // may be empty.
  std::function<std::optional<std::string>(const std::string& path)> RenameEntry;
};

// Restores the entry at path (when the catalog has it) and then each fid, in order; bid "0" is
// the most recent backup; dest "INPLACE" or empty is the original location. The first failing
// entry stops the restore.
util::Status RunRestore(const RestoreContext& ctx, const std::string& path, const std::vector<std::string>& fids,
                        bool recursive, const std::string& bid, const std::string& dest);

// One catalog entry through one restore session: start, download, extract, stop.
util::Status RestoreFid(const RestoreContext& ctx, protocol::ClientInterface& client, const std::string& fid,
                        const std::string& bid, bool recursive, const std::string& entry_path,
                        const std::string& dest, engine::ProgressInfo* progress);

// Extracts one restore archive stream under dest, entries renamed by the modules' restore hook.
util::Status ExtractVarch(const RestoreContext& ctx, util::Reader& stream, const std::string& dest,
                          engine::ProgressInfo* progress);

// True for a Proxmox machine directory ('proxmox:/pve1/web-101'), which is restored as a VMA
// archive rather than as files; false for a hypervisor root or anything else.
bool isProxmoxVmDir(const std::optional<catalog::DbFile>& entry);

// Passes writes on to w and adds the bytes written to a counter that another task may read.
class countingWriter final : public compression::Writer {
 public:
  countingWriter(compression::Writer& w, std::atomic<std::int64_t>& count) : w_(w), count_(count) {}
  util::Status Write(const char* p, std::size_t n) override {
    if (auto st = w_.Write(p, n); !st) return st;
    count_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    return {};
  }

 private:
  compression::Writer& w_;
  std::atomic<std::int64_t>& count_;
};

}  // namespace restore
