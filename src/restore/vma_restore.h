// Virtual machine restore: a Proxmox machine directory of a backup ("vm.conf" and one
// 'drive-<key>.raw' per disk) becomes a VMA archive that the Proxmox restore tool imports. All
// disks are downloaded at once and streamed through in-memory pipes into the archive, in device
// order, so nothing but the archive itself lands on local disk.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/localdb.h"
#include "compression/io.h"
#include "engine/progress.h"
#include "protocol/client.h"
#include "util/error.h"

namespace restore {

util::Status RestoreProxmoxVm(protocol::ClientInterface& client, const std::string& fid, const std::string& bid,
                              catalog::LocalDb& db, const std::string& dest, engine::ProgressInfo* progress);

// The whole content of one backed-up file.
util::Result<std::string> fetchSingleFile(protocol::ClientInterface& client, const std::string& fid,
                                          const std::string& bid, const std::string& path);

// The content of one backed-up file, written to w as it arrives. A stream that ends before the
// size its entry announced is an error, never a short disk.
util::Status streamDiskToWriter(protocol::ClientInterface& client, const std::string& fid, const std::string& bid,
                                const std::string& path, compression::Writer& w);

// The configuration with one "#qmdump#map:<key>:<device>:<storage>:<format>:" line per restored disk.
std::string appendQmdumpMapTags(std::string_view config, const std::vector<std::string>& disk_names);

// (storage, format) of a disk's configuration value: 'local:101/vm-101-disk-0.qcow2,size=8G'
// gives ("local", "qcow2"); a value without ":" gives ("local", "raw").
std::pair<std::string, std::string> parseDiskStorageFormat(std::string_view value);

// 'vzdump-qemu-<id>.vma' for a machine directory named '<name>-<id>'.
std::string vmaFileName(const std::string& machine_dir_name);

}  // namespace restore
