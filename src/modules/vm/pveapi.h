// The Proxmox VE REST API of the local node, read-only: the cluster's nodes, the virtual machines
// of a node and a machine's configuration, authenticated with an API token.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/http.h"
#include "util/error.h"

namespace modules::vm::pveapi {

inline constexpr const char* kBaseUrl = "https://127.0.0.1:8006";

struct NodeInfo {
  std::string node;
};

struct QemuVM {
  std::int64_t vmid = 0;
  std::string name;
};

// Configuration key -> the key's value as undecoded JSON.
using VmConfig = std::map<std::string, nlohmann::json>;

// "drive-<key>" for every disk key (scsiN, virtioN, ideN, sataN) whose value is a text without
// "media=cdrom"; sorted by key.
std::vector<std::string> DiskNodes(const VmConfig& cfg);

// True for "scsi0", "virtio12", "ide2", "sata1"; false for "efidisk0", "scsi", "unused0".
bool IsDiskKey(std::string_view key);

class ProxmoxClient {
 public:
  // base_url is kBaseUrl on a real node; it must name the loopback host, so the token never
  // leaves the machine.
  static util::Result<std::shared_ptr<ProxmoxClient>> New(const std::string& token_id, const std::string& secret,
                                                           bool insecure, const std::string& base_url = kBaseUrl);

  util::Result<std::vector<NodeInfo>> GetNodes();
  util::Result<std::vector<QemuVM>> GetQemuVMs(const std::string& node);
  util::Result<VmConfig> GetVmConfig(const std::string& node, std::int64_t vmid);

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  ProxmoxClient() = default;
  util::Result<nlohmann::json> get(const std::string& path);

  std::unique_ptr<transport::HttpClient> httpClient_;
  std::string baseUrl_;
  std::string apiToken_;  // "<token id>=<secret>"; never logged
};

}  // namespace modules::vm::pveapi
