#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

// An error on its way into a result of any type: what fail() and wrapped() give.
class resultError {
 public:
  explicit resultError(qiro::error e) noexcept : error_(std::move(e)) {}

  const qiro::error& error() const& noexcept { return error_; }
  qiro::error&& error() && noexcept { return std::move(error_); }

 private:
  qiro::error error_;
};

// Thrown by value() on a result that holds an error. Code tests a result before it takes the
// value; this only turns a mistake into an exception the bus boundary reports as a failed call.
class badResultAccess : public std::exception {
 public:
  explicit badResultAccess(qiro::error e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to a result without a value"; }
  const qiro::error& error() const noexcept { return error_; }

 private:
  qiro::error error_;
};

template <class T>
class result;

template <class T>
inline constexpr bool isResult = false;
template <class T>
inline constexpr bool isResult<result<T>> = true;

// A value of type T or an error. Built from a value (or anything T can be made from) or from a
// resultError (what fail() gives); test it with has_value() or in a condition before using the value.
template <class T>
class result {
  static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, resultError>);

  template <class U>
  static constexpr bool valueArgument =
      !isResult<std::remove_cvref_t<U>> && !std::is_same_v<std::remove_cvref_t<U>, resultError> &&
      !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U>;

 public:
  using value_type = T;

  // A value-initialised T, as `return {};` gives.
  result() = default;

  template <class U = T>
    requires valueArgument<U>
  explicit(!std::is_convertible_v<U, T>) result(U&& v) : storage_(std::in_place_index<0>, std::forward<U>(v)) {}

  // The value made from args where it is stored, with no copy or move on the way.
  template <class... Args>
  explicit result(std::in_place_t, Args&&... args) : storage_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  result(const resultError& f) : storage_(std::in_place_index<1>, f.error()) {}
  result(resultError&& f) : storage_(std::in_place_index<1>, std::move(f).error()) {}

  template <class U = T>
    requires valueArgument<U>
  result& operator=(U&& v) {
    if (has_value()) {
      std::get<0>(storage_) = std::forward<U>(v);
    } else {
      storage_.template emplace<0>(std::forward<U>(v));
    }
    return *this;
  }
  result& operator=(const resultError& f) {
    storage_.template emplace<1>(f.error());
    return *this;
  }
  result& operator=(resultError&& f) {
    storage_.template emplace<1>(std::move(f).error());
    return *this;
  }

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Only on a result that holds a value.
  T& operator*() & noexcept { return *std::get_if<0>(&storage_); }
  const T& operator*() const& noexcept { return *std::get_if<0>(&storage_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&storage_)); }
  const T&& operator*() const&& noexcept { return std::move(*std::get_if<0>(&storage_)); }
  T* operator->() noexcept { return std::get_if<0>(&storage_); }
  const T* operator->() const noexcept { return std::get_if<0>(&storage_); }

  // Throws badResultAccess on a result that holds an error.
  T& value() & {
    check();
    return **this;
  }
  const T& value() const& {
    check();
    return **this;
  }
  T&& value() && {
    check();
    return std::move(**this);
  }
  const T&& value() const&& {
    check();
    return std::move(**this);
  }

  template <class U>
  T value_or(U&& otherwise) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(otherwise));
  }
  template <class U>
  T value_or(U&& otherwise) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(otherwise));
  }

  // True when the result holds a value equal to v.
  template <class U>
    requires(!isResult<U> && !std::is_same_v<U, resultError>)
  friend bool operator==(const result& r, const U& v) {
    return r.has_value() && static_cast<bool>(*r == v);
  }

  // Only on a result that holds an error.
  qiro::error& error() & noexcept { return *std::get_if<1>(&storage_); }
  const qiro::error& error() const& noexcept { return *std::get_if<1>(&storage_); }
  qiro::error&& error() && noexcept { return std::move(*std::get_if<1>(&storage_)); }
  const qiro::error&& error() const&& noexcept { return std::move(*std::get_if<1>(&storage_)); }

 private:
  void check() const {
    if (!has_value()) throw badResultAccess(*std::get_if<1>(&storage_));
  }

  std::variant<T, qiro::error> storage_;
};

// Success without a value, or an error.
template <>
class result<void> {
 public:
  using value_type = void;

  result() noexcept = default;
  result(const resultError& f) : error_(f.error()) {}
  result(resultError&& f) : error_(std::move(f).error()) {}

  result& operator=(const resultError& f) {
    error_ = f.error();
    return *this;
  }
  result& operator=(resultError&& f) {
    error_ = std::move(f).error();
    return *this;
  }

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  void operator*() const noexcept {}
  // Throws badResultAccess on a result that holds an error.
  void value() const {
    if (error_) throw badResultAccess(*error_);
  }

  // Only on a result that holds an error.
  qiro::error& error() & noexcept { return *error_; }
  const qiro::error& error() const& noexcept { return *error_; }
  qiro::error&& error() && noexcept { return std::move(*error_); }
  const qiro::error&& error() const&& noexcept { return std::move(*error_); }

 private:
  std::optional<qiro::error> error_;
};

inline resultError fail(std::string message, errorKind kind = errorKind::none) {
  return resultError(error(std::move(message), kind));
}

inline resultError fail(error e) { return resultError(std::move(e)); }

// Propagates the error of a result with a prefix: return wrapped(r.error(), "decode response");
inline resultError wrapped(const error& e, std::string_view prefix) { return resultError(e.wrap(prefix)); }

}  // namespace qiro
