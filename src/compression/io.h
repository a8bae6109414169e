// Byte sinks for the codecs, and the small adapters around them.
//
// Sources are util::Reader (Read returns 0 at the end of the stream). A Writer takes every byte it
// is given or fails; a WriteCloser's Close finishes what it writes (a compressed stream) and never
// closes the writer underneath unless it is that writer itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"

namespace compression {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual util::Status Write(const char* p, std::size_t n) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual util::Status Close() = 0;
};

// Appends to a string owned by the caller.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  util::Status Write(const char* p, std::size_t n) override {
    out_->append(p, n);
    return {};
  }

 private:
  std::string* out_;
};

// Reads a view of bytes owned by the caller.
class StringReader final : public util::Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Writes go through to the wrapped writer; Close does nothing. Lets a compression writer be closed
// (which ends its stream) without closing the buffer underneath.
class NopCloser final : public WriteCloser {
 public:
  explicit NopCloser(Writer& w) : w_(w) {}
  util::Status Write(const char* p, std::size_t n) override { return w_.Write(p, n); }
  util::Status Close() override { return {}; }

 private:
  Writer& w_;
};

// Copies src to dst until src ends. Read and write errors are returned as they are.
util::Status Copy(Writer& dst, util::Reader& src);
// The same through a caller's buffer, kept across calls (a fresh megabyte each time costs more
// than a small copy).
util::Status Copy(Writer& dst, util::Reader& src, std::string& piece);

}  // namespace compression
