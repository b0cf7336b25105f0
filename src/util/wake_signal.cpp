/*
 * Implements wait(): a pending wake is consumed at once; otherwise the task parks in the queue,
 * and if cancelled it hands on any wake it already got, then throws operation_aborted.
 */
#include "util/wake_signal.h"

#include <boost/system/system_error.hpp>

namespace velmora {

Task<void> WakeSignal::wait() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Parked> parked;  // made only when the wait must park
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(pending_, false)) co_return;
    parked = std::make_shared<detail::Parked>(executor);
    waiters_.push_back(parked);
  }
  co_await detail::park(mutex_, *parked);
  const auto state_now = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state_now.cancelled() != asio::cancellation_type::none;
  std::lock_guard lock(mutex_);
  if (parked->woken) {
    if (!cancelled) co_return;
    // Passing the wake on keeps it from being lost with the cancelled waiter.
    if (!detail::unpark_first(waiters_)) pending_ = true;  // the wake goes on
  } else {
    // Never woken: dropping its own entry keeps a later raise() from waking a task that has left.
    std::erase_if(waiters_, [&](const auto& w) { return w.lock() == parked; });
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace velmora
