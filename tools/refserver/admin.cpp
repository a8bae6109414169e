/*
 * Keeps a server's scripted faults and its log of received requests, each list behind its own
 * mutex, so calls from several threads may overlap. A fault arrives as JSON, is checked by
 * FaultRule::FromJson, and can then wait in Faults until Take finds it by exact path. Requests go
 * into Recorder, and List hands out a copy.
 */
#include "admin.h"

#include <algorithm>

namespace refserver {

// Longest delay a fault may ask for: a test peer never hangs a request for long.
constexpr std::int64_t kMaxDelayMs = 60000;

nlohmann::json RecordedRequest::ToJson() const {
  return {{"method", Method},
          {"path", Path},
          {"headers", Headers},
          {"body_length", BodyLength},
          {"status", Status}};
}

const std::vector<std::string>& RecordedHeaderNames() {
  static const std::vector<std::string> names = {
      "Content-Type",    "Content-Length",    "Transfer-Encoding", "vserver-uid",      "vserver-bid",
      "vserver-fid",     "vserver-type",      "vserver-path",      "vserver-sha",      "vserver-compress",
      "vserver-seg-sha", "vserver-seg-start", "vserver-seg-size",  "vserver-file-sha", "vserver-version"};
  return names;
}

void Recorder::Add(RecordedRequest r) {
  std::lock_guard lk(mu_);
  list_.push_back(std::move(r));
}

std::vector<RecordedRequest> Recorder::List() {
  std::lock_guard lk(mu_);
  return list_;
}

void Recorder::Clear() {
  std::lock_guard lk(mu_);
  list_.clear();
}

util::Result<FaultRule> FaultRule::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return util::Fail("a fault is a JSON object");
  FaultRule r;
  try {
    r.Path = j.at("path").get<std::string>();
    r.Status = j.value("status", 0);
    // A missing cut_after becomes -1, which means no cut; 0 is a fault of its own that ends the
    // answer before its first body byte.
    r.CutAfter = j.value("cut_after", static_cast<std::int64_t>(-1));
    r.DelayMs = j.value("delay_ms", static_cast<std::int64_t>(0));
    r.Count = j.value("count", 1);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(std::string("bad fault: ") + e.what());
  }
  if (r.Path.empty() || r.Path[0] != '/') return util::Fail("bad fault: path must start with /");
  if (r.Status != 0 && (r.Status < 100 || r.Status > 599)) return util::Fail("bad fault: status");
  if (r.DelayMs < 0 || r.DelayMs > kMaxDelayMs) return util::Fail("bad fault: delay_ms");
  if (r.Count < 1) return util::Fail("bad fault: count");
  if (r.Status == 0 && r.CutAfter < 0 && r.DelayMs == 0) return util::Fail("bad fault: nothing to do");
  return r;
}

void Faults::Add(FaultRule r) {
  std::lock_guard lk(mu_);
  rules_.push_back(std::move(r));
}

void Faults::Clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

std::optional<FaultRule> Faults::Take(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const FaultRule& r) { return r.Path == path; });
  if (it == rules_.end()) return std::nullopt;
  // Copied before the countdown, so the result outlives the erase and shows the count before this
  // request: a rule with Count 2 is returned with 2, then with 1, and is then gone. This needs a
  // Count of at least 1, which FromJson enforces.
  FaultRule hit = *it;
  if (--it->Count == 0) rules_.erase(it);
  return hit;
}

}  // namespace refserver
