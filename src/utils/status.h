#pragma once
// Errors are values: a Status is empty on success and carries a message on
// failure; Result<T> pairs a value with its Status so that callers can write
//   auto [rows, st] = db.Select(...);
//   if (!st.ok()) { ... }
#include <string>
#include <utility>

namespace korvane {

class Status {
 public:
  Status() = default;
  static Status Fail(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

template <class T>
struct Result {
  T value{};
  Status status;

  bool ok() const { return status.ok(); }
  static Result Fail(std::string message, T failed_value = T{}) {
    return Result{std::move(failed_value), Status::Fail(std::move(message))};
  }
};

}  // namespace korvane
