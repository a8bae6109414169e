// Server stand-ins for the backup pipeline's tests: every operation fails the test unless a
// derived fake records it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "protocol/client.h"

namespace backuptest {

using json = nlohmann::json;

// Answers the calls of the client interface by failing the running test and returning an error, so
// a fake derived from it overrides just the operations its test expects and a stray call shows up
// at once. The overrides share Unused(), whose one return value fits both the Result and the
// Status return types. FakeClient below is such a fake: its mutex guards the recorded batches and
// the failure switch, so a test may set the switch or read the batches while another thread sends.
class UnusedClient : public protocol::ClientInterface {
 public:
  util::Result<std::string> Start(const config::Config&, const config::JobConfig&) override {
    return Unused();
  }
  util::Status UpdateBackup(const std::string&, const std::string&, const std::string&, std::int64_t,
                            std::int64_t, std::int64_t) override {
    return Unused();
  }
  util::Result<std::vector<protocol::MetaAnswer>> Meta(const std::string&,
                                                       const std::vector<protocol::MetaRequest>&) override {
    return Unused();
  }
  util::Result<protocol::MFullAnswer> MFull(const std::string&, std::shared_ptr<const std::string>) override {
    return Unused();
  }
  util::Result<protocol::BigFileResponse> BigFullPost(const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const std::vector<chunker::Chunk>&) override {
    return Unused();
  }
  util::Result<std::int64_t> BigFullSegBuffer(const chunker::Chunk&, const std::string&, const std::string&,
                                              const std::string&) override {
    return Unused();
  }
  util::Status Deleted(const std::string&, const std::vector<protocol::DeleteRequest>&) override {
    return Unused();
  }
  util::Status Stat(const std::map<std::string, std::string>&, const std::string&) override {
    return Unused();
  }
  util::Status Stop(const std::string&) override { return Unused(); }
  util::Result<protocol::SynchroAnswer> Synchro(compression::Writer&, const std::string&) override {
    return Unused();
  }
  util::Result<protocol::RegisterAnswer> Register(const std::string&, const std::string&,
                                                  const std::string&) override {
    return Unused();
  }
  util::Result<protocol::StartRestorationResponse> StartRestoration(const std::string&) override {
    return Unused();
  }
  util::Result<std::unique_ptr<util::ReadCloser>> Restore2(const std::string&, const std::string&,
                                                           bool) override {
    return Unused();
  }
  util::Status StopRestoration(const std::string&) override { return Unused(); }
  util::Result<std::unique_ptr<util::ReadCloser>> Restore(const std::string&, const std::string&,
                                                          bool) override {
    return Unused();
  }

 protected:
  // Returns a bare std::unexpected, which converts to an expected of a different value type as
  // long as the error type matches; that is how one helper serves the differing return types
  // above. ADD_FAILURE marks the test as failed without leaving the function, so the caller still
  // gets an error to handle.
  static std::unexpected<util::Error> Unused() {
    ADD_FAILURE() << "unexpected call";
    return util::Fail("unexpected call");
  }
};

// Records the deletion batches.
class FakeClient : public UnusedClient {
 public:
  util::Status Deleted(const std::string& bid, const std::vector<protocol::DeleteRequest>& batch) override {
    std::lock_guard lk(mu_);
    // The batch is recorded before the failure switch is looked at, so a refused batch still
    // appears in DeletedBatches().
    deleted_.push_back(batch);
    if (fail_deleted_) return util::Fail("deleted refused");
    return {};
  }
  void FailDeleted(bool on) {
    std::lock_guard lk(mu_);
    fail_deleted_ = on;
  }
  // Returns a copy made under the lock, so the caller can walk through it while further batches
  // arrive.
  std::vector<std::vector<protocol::DeleteRequest>> DeletedBatches() {
    std::lock_guard lk(mu_);
    return deleted_;
  }

 private:
  std::mutex mu_;
  bool fail_deleted_ = false;
  std::vector<std::vector<protocol::DeleteRequest>> deleted_;
};

}  // namespace backuptest
