// Collects the log lines written while it lives, at every level down to debug.
#pragma once

#include <string>

#include "platform/log.h"
#include "support/test_support.h"

namespace enginetest {

class LogCapture {
 public:
  LogCapture() : prev_(logging::GetLevel()), path_((dir_ / "test.log").string()) {
    logging::SetLevel(logging::Level::Debug);
    logging::AddFileHook(path_, logging::Level::Trace);
  }
  ~LogCapture() {
    logging::RemoveFileHook();
    logging::SetLevel(prev_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return testsupport::ReadFile(path_); }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  logging::Level prev_;
  testsupport::TempDir dir_;
  std::string path_;
};

}  // namespace enginetest
