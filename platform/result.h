#pragma once
// Errors travel as values: a Result holds either a value or the text that
// explains the failure, ready to become the body of an error answer, with
// the system's code beside it. `failure()` hands the whole error on.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

struct Error {
  std::string text;
  // The system's code, or the kind of a fault that a layer decides itself
  // (http::Failure, PhotoFault); none where neither applies.
  std::error_code code{};
};

// The error of every operation that a raised stop ended.
inline Error cancelled() {
  return {"context canceled", std::make_error_code(std::errc::operation_canceled)};
}

template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& failure() const { return std::get<1>(state_); }
  const std::string& error() const { return failure().text; }
  std::error_code errorCode() const { return failure().code; }

 private:
  std::variant<T, Error> state_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& failure() const { return error_; }
  const std::string& error() const { return error_.text; }
  std::error_code errorCode() const { return error_.code; }

 private:
  Error error_;
  bool failed_ = false;
};
