/*
 * Turns three GET endpoints of the node's API into typed lists and a configuration map. New checks
 * the credentials and the address before a client exists; the public queries then go through get,
 * which adds the token header and parses the answer, and take their content from its "data"
 * member. Exceptions of the JSON library are caught here and become failed results. IsDiskKey and
 * DiskNodes send no request: they only inspect keys and values already fetched.
 */
#include "modules/vm/pveapi.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace modules::vm::pveapi {

bool IsDiskKey(std::string_view key) {
  for (std::string_view prefix : {"scsi", "virtio", "ide", "sata"}) {
    if (!key.starts_with(prefix)) continue;
    std::string_view digits = key.substr(prefix.size());
    // The digits must run to the end of the key: "virtio12" leaves "12" and passes, "scsi" leaves
    // nothing and "scsihw" leaves "hw", so both fail. The first matching prefix decides, since
    // none of the four begins another.
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::vector<std::string> DiskNodes(const VmConfig& cfg) {
  std::vector<std::string> out;
  for (const auto& [key, value] : cfg) {
    if (!IsDiskKey(key) || !value.is_string()) continue;
    if (value.get<std::string>().find("media=cdrom") != std::string::npos) continue;
    out.push_back("drive-" + key);
  }
  return out;
}

util::Result<std::shared_ptr<ProxmoxClient>> ProxmoxClient::New(const std::string& token_id,
                                                                 const std::string& secret, bool insecure,
                                                                 const std::string& base_url) {
  if (token_id.empty() || secret.empty()) return util::Fail("proxmox API token id/secret is empty");
  if (!transport::IsHTTPS(base_url) || !transport::IsLoopbackURL(base_url))
    return util::Fail("proxmox API address must be https on the local host: " + base_url);
  transport::TransportOptions o;
  o.ConnectTimeout = std::chrono::seconds(10);
  o.KeepAlive = std::chrono::seconds(30);
  o.ResponseHeaderTimeout = std::chrono::seconds(30);
  o.Timeout = std::chrono::seconds(30);
  o.VerifyTLS = !insecure;
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ProxmoxClient> c(new ProxmoxClient());
  c->httpClient_ = std::make_unique<transport::HttpClient>(o);
  c->baseUrl_ = base_url;
  c->apiToken_ = token_id + "=" + secret;
  return c;
}

util::Result<nlohmann::json> ProxmoxClient::get(const std::string& path) {
  transport::HttpRequest req;
  req.Method = "GET";
  req.URL = baseUrl_ + path;
  req.Headers.Set("Authorization", "PVEAPIToken=" + apiToken_);
  auto res = httpClient_->Do(req);
  if (!res) return util::Wrapf(fmt::format("proxmox GET {} failed", path), res.error());
  // Read and closed before the status is judged, so an error answer gives up its body too. A bad
  // status is reported ahead of a failed read. The limit passed is 64 MiB.
  auto body = transport::ReadAllAndClose(*res->Body, 64 << 20);
  if (res->StatusCode != 200) return util::Fail(fmt::format("proxmox GET {} returned status {}", path, res->StatusCode));
  if (!body) return util::Wrapf(fmt::format("proxmox GET {} failed", path), body.error());
  try {
    return nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
}

util::Result<std::vector<NodeInfo>> ProxmoxClient::GetNodes() {
  auto j = get("/api2/json/nodes");
  if (!j) return util::Fail(j.error());
  std::vector<NodeInfo> out;
  try {
    const auto& data = j->at("data");
    // A null "data" is an empty list, while a missing one makes at() throw and the call fail.
    if (data.is_null()) return out;
    for (const auto& n : data) out.push_back({n.value("node", "")});
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
  return out;
}

util::Result<std::vector<QemuVM>> ProxmoxClient::GetQemuVMs(const std::string& node) {
  auto j = get("/api2/json/nodes/" + node + "/qemu");
  if (!j) return util::Fail(j.error());
  std::vector<QemuVM> out;
  try {
    const auto& data = j->at("data");
    if (data.is_null()) return out;
    for (const auto& v : data) {
      QemuVM vm;
      // The id is required: one entry without a numeric vmid fails the whole list. A missing name
      // only becomes empty.
      vm.vmid = v.at("vmid").get<std::int64_t>();
      vm.name = v.value("name", "");
      out.push_back(std::move(vm));
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
  return out;
}

util::Result<VmConfig> ProxmoxClient::GetVmConfig(const std::string& node, std::int64_t vmid) {
  auto j = get(fmt::format("/api2/json/nodes/{}/qemu/{}/config", node, vmid));
  if (!j) return util::Fail(j.error());
  VmConfig out;
  try {
    const auto& data = j->at("data");
    if (data.is_null()) return out;
    // Values stay JSON because their types differ from key to key; DiskNodes tests for text before
    // it reads one.
    for (const auto& [k, v] : data.items()) out[k] = v;
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
  return out;
}

}  // namespace modules::vm::pveapi
