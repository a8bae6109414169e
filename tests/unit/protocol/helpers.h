// Small fixtures shared by the client tests.
#pragma once

#include <memory>
#include <string>

#include "protocol/client.h"
#include "config/config.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "util/clock.h"

namespace apitest {

inline constexpr char kUid[] = "uid-42";
// Long enough to be masked wherever it appears; '/' and '+' also test its escaped form.
inline constexpr char kKey[] = "K3y/S3cret+0123456789";
inline constexpr char kKeyEscaped[] = "K3y%2FS3cret%2B0123456789";

inline config::JobConfig Job(const std::string& server, std::int64_t recv = 0, std::int64_t send = 0) {
  config::JobConfig job;
  job.Key = "backup1";
  job.Params.Server = server;
  job.Params.Clientid = kUid;
  job.Params.Clientkey = kKey;
  job.Security.MaxRecvSpeed = recv;
  job.Security.MaxSendSpeed = send;
  return job;
}

// A client whose retry waits go to clock (never the real one in tests).
inline std::shared_ptr<protocol::Client> MakeClient(const std::string& server, util::ManualClock& clock,
                                               std::int64_t recv = 0, std::int64_t send = 0) {
  protocol::ClientOptions o;
  o.Clock = &clock;
  return protocol::NewClient(Job(server, recv, send), o);
}

// Captures every log entry of its lifetime into a file.
class LogCapture {
 public:
  LogCapture() : path_((dir_ / "vexo.log").string()) {
    logging::AddFileHook(path_, logging::Level::Trace);
    logging::SetLevel(logging::Level::Trace);
  }
  ~LogCapture() {
    logging::RemoveFileHook();
    logging::SetLevel(logging::Level::Info);
  }
  std::string Text() const { return testsupport::ReadFile(path_); }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

}  // namespace apitest
