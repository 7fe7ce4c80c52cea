#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qiro {

// What callers may test an error for. Most errors carry only their message.
enum class errorKind {
  none,
  notExist,          // a file or entry that does not exist
  deadlineExceeded,  // a context deadline or time limit passed
  cancelled,         // a context was cancelled
  exitStatus,        // a child program ended with a non-zero status or a signal
  zipPassword,       // a ZIP archive needs a (different) password
  noOwner,           // a bus call went to a name that nobody owns
};

// An error is a message and a kind. Wrapping keeps the kind and builds "prefix: message",
// the same text a Go "%w" wrap gives.
class error {
 public:
  error() = default;
  explicit error(std::string message, errorKind kind = errorKind::none)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  errorKind kind() const noexcept { return kind_; }
  bool is(errorKind kind) const noexcept { return kind_ == kind; }

  // The exit code of a child that ended with kind exitStatus (-1 when it was killed by a signal).
  int exitCode() const noexcept { return exitCode_; }
  error& withExitCode(int code) & noexcept {
    exitCode_ = code;
    return *this;
  }
  error&& withExitCode(int code) && noexcept {
    exitCode_ = code;
    return std::move(*this);
  }

  // "prefix: message", same kind.
  error wrap(std::string_view prefix) const {
    error wrapped(std::string(prefix) + ": " + message_, kind_);
    wrapped.exitCode_ = exitCode_;
    return wrapped;
  }

 private:
  std::string message_;
  errorKind kind_ = errorKind::none;
  int exitCode_ = -1;
};

template <class T>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string message, errorKind kind = errorKind::none) {
  return std::unexpected<error>(error(std::move(message), kind));
}

inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }

// Propagates the error of a result with a prefix: return wrapped(r.error(), "decode response");
inline std::unexpected<error> wrapped(const error& e, std::string_view prefix) {
  return std::unexpected<error>(e.wrap(prefix));
}

}  // namespace qiro
