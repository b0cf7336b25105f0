#include "util/async_semaphore.h"

#include "util/async_mutex.h"

#include <boost/system/system_error.hpp>

namespace velmora {

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    // A free permit exists only while nobody waits: give_back hands it to
    // the first waiter, so a newcomer never overtakes the queue.
    if (available_ > 0) {
      --available_;
      co_return Permit(this);
    }
    waiters_.push_back(parked);
  }
  // The permit handed to this task is passed on if the task ends before it
  // resumes (its io_context destroyed with the task parked).
  Handover handover{this, parked};
  co_await detail::park(mutex_, *parked);
  const auto state_now = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state_now.cancelled() != asio::cancellation_type::none;
  handover.parked.reset();
  std::lock_guard lock(mutex_);
  if (parked->woken) {
    if (!cancelled) co_return Permit(this);
    pass_on();
  } else {
    std::erase_if(waiters_, [&](const auto& w) { return w.lock() == parked; });
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await permits_.acquire()); }

}  // namespace velmora
