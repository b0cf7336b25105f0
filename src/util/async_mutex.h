// A lock that a task awaits instead of blocking its thread: a semaphore of one
// permit. Waiters get it in their order of arrival; a guard releases it from
// any thread. A cancelled lock() throws operation_aborted and leaves the lock
// as if it had never been asked for (a release that reached it at that moment
// goes on to the next waiter).
#pragma once

#include "util/async.h"
#include "util/async_semaphore.h"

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
    void release() { permit_.release(); }
    [[nodiscard]] bool owns_lock() const { return permit_.held(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  Task<Guard> lock();

  // The lock if it is free right now.
  std::optional<Guard> try_lock() {
    auto permit = permits_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
  }

 private:
  AsyncSemaphore permits_{1};
};

}  // namespace velmora
