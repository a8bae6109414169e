// Error values returned by every operation; exceptions never cross module boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace util {

// An error message with an optional wrapped cause. Wrap("ctx", cause) prints as "ctx: cause",
// the way "context: %w" reads in the logs.
class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}

  static Error Wrap(std::string context, const Error& cause) {
    Error e(std::move(context));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // The whole chain: "context: cause: root".
  std::string message() const {
    if (!cause_) return msg_;
    return msg_ + ": " + cause_->message();
  }
  const std::string& context() const { return msg_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Wrapf(std::string context, const Error& cause) {
  return std::unexpected(Error::Wrap(std::move(context), cause));
}

}  // namespace util
