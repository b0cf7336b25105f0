// A wake-up signal with one slot for a pending wake. raise() from any thread
// wakes one waiting task, or, with nobody waiting, leaves one pending wake that
// the next wait() consumes at once. Raises do not add up.
//
// Each waiter parks on a timer that never expires, so its suspended task is
// owned by the io_context (and destroyed with it); raise() marks the waiter
// woken and cancels its timer. (Boost 1.81's experimental channels lose their
// state when a waiting receive is cancelled, so they are not used here.)
#pragma once

#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace velmora {

namespace detail {
struct Parked {
  explicit Parked(Executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;  // under the owner's mutex
};

// Ends a parked wait: its task resumes and finds `woken` set.
inline void unpark(const std::shared_ptr<Parked>& parked) {
  asio::post(parked->timer.get_executor(), [parked] { parked->timer.cancel(); });
}
}  // namespace detail

class WakeSignal {
 public:
  explicit WakeSignal(Executor) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void raise() {
    std::shared_ptr<detail::Parked> wake;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        pending_ = true;
        return;
      }
      wake = std::move(waiters_.front());
      waiters_.pop_front();
      wake->woken = true;
    }
    detail::unpark(wake);
  }

  // Suspends until raised; cancellable (e.g. raced against a timer).
  Task<void> wait() {
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(pending_, false)) co_return;
      waiters_.push_back(parked);
    }
    co_await parked->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (parked->woken) co_return;
    std::erase(waiters_, parked);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Consumes a pending wake without waiting; true when there was one.
  bool try_consume() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::deque<std::shared_ptr<detail::Parked>> waiters_;
};

}  // namespace velmora
