// Collects the log lines written while it lives, at every level down to debug.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "test_support.h"

namespace testsupport {

// Works on the process-wide logger, changing its level and file hook, and the destructor puts the
// previous level back.
class LogCapture {
 public:
  LogCapture() : prev_(logging::GetLevel()), path_((dir_ / "test.log").string()) {
    logging::SetLevel(logging::Level::Debug);
    logging::AddFileHook(path_, logging::Level::Trace);
  }
  ~LogCapture() {
    // Unhooked here, before the members go, so the logger lets go of the file before dir_ removes
    // its folder.
    logging::RemoveFileHook();
    logging::SetLevel(prev_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return testsupport::ReadFile(path_); }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  int Count(const std::string& part) const {
    const std::string t = Text();
    int n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or the
    // search would never advance.
    for (auto p = t.find(part); p != std::string::npos; p = t.find(part, p + part.size())) ++n;
    return n;
  }
  std::vector<std::string> LinesWith(const std::string& part) const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  // Declaration order counts: path_ is built from dir_.
  logging::Level prev_;
  testsupport::TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
