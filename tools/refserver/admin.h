// Test controls of the server (only with --admin): scripted faults per request path and the
// record of the requests received.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace refserver {

struct RecordedRequest {
  std::string Method, Path;
  std::map<std::string, std::string> Headers;  // a few, never a key
  std::int64_t BodyLength = 0;                 // bytes of the body the server read
  int Status = 0;
  nlohmann::json ToJson() const;
};

// The request headers worth recording.
const std::vector<std::string>& RecordedHeaderNames();

class Recorder {
 public:
  void Add(RecordedRequest r);
  std::vector<RecordedRequest> List();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<RecordedRequest> list_;
};

// One scripted fault: applies to the next Count requests whose path is Path.
struct FaultRule {
  std::string Path;
  int Status = 0;              // answer this status instead of handling the request
  std::int64_t CutAfter = -1;  // close the connection after this many bytes of the answer body
  std::int64_t DelayMs = 0;    // wait before handling
  int Count = 1;
  static util::Result<FaultRule> FromJson(const nlohmann::json& j);
};

class Faults {
 public:
  void Add(FaultRule r);
  void Clear();
  // The first rule for path that has requests left, counted down by one.
  std::optional<FaultRule> Take(const std::string& path);

 private:
  std::mutex mu_;
  std::deque<FaultRule> rules_;
};

}  // namespace refserver
