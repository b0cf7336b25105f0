// A value behind a lock, reachable only through short critical sections that
// never suspend (no co_await inside `fn`).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velmora {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Copy of the value under the shared lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }
  template <class F>
  auto write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace velmora
