// A fixed number of permits that tasks await instead of blocking their
// thread. Waiters get a permit in their order of arrival; a permit returns
// from any thread when its holder drops it. A cancelled acquire() throws
// operation_aborted and leaves the count as if it had never been asked for (a
// permit that reached it at that moment goes on to the next waiter). AsyncMutex
// is one with a single permit.
#pragma once

#include "util/async.h"
#include "util/parked.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // One permit, returned when destroyed or released; the semaphore must outlive it.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    [[nodiscard]] bool held() const { return s_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    AsyncSemaphore* s_ = nullptr;
  };

  Task<Permit> acquire();

  // A permit if one is free right now and nobody waits.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(this);
  }

  [[nodiscard]] std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }
  // Tasks parked in acquire() (for tests and diagnostics).
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.expired(); }));
  }

 private:
  struct Handover {
    AsyncSemaphore* semaphore;
    std::shared_ptr<detail::Parked> parked;
    ~Handover() {
      if (!parked) return;
      std::lock_guard lock(semaphore->mutex_);
      if (parked->woken) semaphore->pass_on();
    }
  };

  void give_back() {
    std::lock_guard lock(mutex_);
    pass_on();
  }
  // Under mutex_: the permit goes to the first waiter still alive, or back to the count.
  void pass_on() {
    if (!detail::unpark_first(waiters_)) ++available_;
  }

  mutable std::mutex mutex_;
  std::size_t available_;
  detail::ParkedQueue waiters_;
};

}  // namespace velmora
