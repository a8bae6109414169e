// A push parser of ustar archives: bytes are fed as they arrive from the network and members are
// handed over piece by piece, so an archive is never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.h"

namespace refserver {

class TarReader {
 public:
  struct Callbacks {
    // A regular member starts.
    std::function<util::Status(const std::string& name, std::int64_t size)> Begin;
    std::function<util::Status(const char* p, std::size_t n)> Data;
    // The member's last byte was handed over.
    std::function<util::Status()> End;
  };

  explicit TarReader(Callbacks cb) : cb_(std::move(cb)) {}

  util::Status Feed(const char* p, std::size_t n);
  // The input ended: fails unless the end-of-archive block was read.
  util::Status Finish() const;
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Header, Data, Padding, Skip, Done };
  util::Status header();

  Callbacks cb_;
  State state_ = State::Header;
  std::string block_;
  std::int64_t left_ = 0;     // bytes of the current member's data or skipped data
  std::int64_t padding_ = 0;  // zero bytes up to the next 512-byte boundary
  bool notify_ = false;       // the member in progress is handed to the callbacks
};

}  // namespace refserver
