// Failures as values. A Status is either ok or an error with a message; an error may
// wrap another one ("failed to query: " + inner) and the inner error stays
// recognisable through is(). Errors made once and compared by identity (sentinels such
// as the store's duplicate error) are plain Status objects kept in a global: copies
// share the same representation, and is() compares that.
//
// Thread-safety: a Status is immutable after construction; copies may be used from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tiervale::util {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status error(std::string message);
  // "context: inner message", keeping inner recognisable by is().
  static Status wrap(std::string_view context, const Status& inner);

  bool ok() const { return rep_ == nullptr; }
  // The full text; empty when ok.
  const std::string& message() const;
  // True when this error is target or wraps it, at any depth. Compares identity,
  // not text. An ok status is never anything.
  bool is(const Status& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> inner;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}   // NOLINT: must not be ok

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tiervale::util
