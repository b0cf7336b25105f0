// A lock that a task awaits instead of blocking its thread. Waiters get it in
// their order of arrival; a guard releases it from any thread. A cancelled
// lock() throws operation_aborted and leaves the lock as if it had never been
// asked for (a release that reached it at that moment goes on to the next waiter).
#pragma once

#include "util/async.h"
#include "util/parked.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Holds the lock until destroyed or released; the mutex must outlive it.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock() {
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(parked);
    }
    // The lock handed to this task by unlock() is passed on if the task ends
    // before it resumes (its io_context destroyed with the task parked).
    Handover handover{this, parked};
    co_await detail::park(mutex_, *parked);
    const auto state_now = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state_now.cancelled() != asio::cancellation_type::none;
    handover.parked.reset();
    std::lock_guard lock(mutex_);
    if (parked->woken) {
      if (!cancelled) co_return Guard(this);
      pass_on();
    } else {
      std::erase_if(waiters_, [&](const auto& w) { return w.lock() == parked; });
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // The lock if it is free right now.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  struct Handover {
    AsyncMutex* mutex;
    std::shared_ptr<detail::Parked> parked;
    ~Handover() {
      if (!parked) return;
      std::lock_guard lock(mutex->mutex_);
      if (parked->woken) mutex->pass_on();
    }
  };

  void unlock() {
    std::lock_guard lock(mutex_);
    pass_on();
  }
  // Under mutex_: the lock goes to the first waiter still alive, or is freed.
  void pass_on() {
    if (!detail::unpark_first(waiters_)) locked_ = false;
  }

  std::mutex mutex_;
  bool locked_ = false;
  detail::ParkedQueue waiters_;
};

}  // namespace velmora
