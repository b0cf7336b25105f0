// Fuzz builds only: clang 14 cannot compile libstdc++ 12's <expected> (it
// needs the C++20 concepts revision), so the fuzz targets see this minimal
// stand-in with the same surface the fuzzed code uses.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmora {

struct Failure {
  std::string message;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit like std::expected
  Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT
  [[nodiscard]] bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Failure> v_;
};

class Status {
 public:
  Status() = default;
  Status(Failure failure) : failure_(std::move(failure.message)), ok_(false) {}  // NOLINT
  [[nodiscard]] bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return failure_; }

 private:
  std::string failure_;
  bool ok_ = true;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

}  // namespace velmora
