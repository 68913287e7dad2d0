// Errors are values: an operation returns its result or an error text carrying the
// product's exact words. Commands reject with that text as it stands. Where callers
// branch on an error, it also carries a kind, so nobody has to read the text.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace zelbra {

// What a caller may need to tell apart; most errors are simply `Other`.
enum class ErrorKind {
  Other,
  TimedOut,   // a deadline passed
  Cancelled,  // the caller's own cancellation
  Malformed,  // outside input that does not read as what it should be
  Unavailable,  // the facility is missing here (no display, no extension, not on this platform yet)
};

// Wraps an error text so that Result<std::string> stays unambiguous.
struct Failure {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }
inline Failure fail(ErrorKind kind, std::string text) { return Failure{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  ErrorKind kind() const {
    assert(!ok());
    return std::get<1>(v_).kind;
  }
  // The error as it stands, to pass it on unchanged.
  const Failure& failure() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const {
    assert(!ok_);
    return error_.text;
  }
  ErrorKind kind() const {
    assert(!ok_);
    return error_.kind;
  }
  const Failure& failure() const {
    assert(!ok_);
    return error_;
  }

 private:
  Failure error_;
  bool ok_ = true;
};

}  // namespace zelbra
