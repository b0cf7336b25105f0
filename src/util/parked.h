// The waiting half shared by WakeSignal, the channel and AsyncMutex. A waiter
// parks on a timer that never expires, so its suspended task is owned by the
// io_context (and destroyed with it); its owner keeps only a weak reference,
// so a waiter destroyed with its io_context leaves nothing that outlives it.
// (Boost 1.81's experimental channels lose their state when a waiting receive
// is cancelled, so they are not used for any of this.)
#pragma once

#include "util/async.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace velmora::detail {

struct Parked {
  explicit Parked(Executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;  // under the owner's mutex
};

using ParkedQueue = std::deque<std::weak_ptr<Parked>>;

// With the owner's mutex held: marks the waiter woken and ends its wait. A
// wait not started yet sees `woken` and ends at once.
inline void unpark(Parked& parked) {
  parked.woken = true;
  parked.timer.cancel();
}

// With the owner's mutex held: unparks the first waiter still alive; false
// when none is.
inline bool unpark_first(ParkedQueue& waiters) {
  while (!waiters.empty()) {
    auto next = waiters.front().lock();
    waiters.pop_front();
    if (next) {
      unpark(*next);
      return true;
    }
  }
  return false;
}

// Suspends until unpark() or the caller's cancellation; then `woken` (read
// under `mutex`) tells which. The wait is started under `mutex`: an unpark()
// from another thread between the caller's check and the start of the wait
// would otherwise cancel a timer nobody waits on yet, and the wake would be lost.
// A waiter woken at the moment it is cancelled hands its wake on instead of
// consuming it; it reads its cancellation state with
// `co_await this_coro::cancellation_state`, which (unlike awaiting another
// task) does not throw once the task is cancelled.
// Defined out of line, as are the coroutines built on it: GCC emits an inline
// coroutine, and the Asio machinery under it, in every unit that sees it.
Task<void> park(std::mutex& mutex, Parked& parked);

}  // namespace velmora::detail
