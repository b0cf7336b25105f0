#include "util/parked.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>

namespace velmora::detail {

Task<void> park(std::mutex& mutex, Parked& parked) {
  auto start = [&mutex, &parked](auto handler) {
    std::lock_guard lock(mutex);
    parked.timer.async_wait(std::move(handler));
    if (parked.woken) parked.timer.cancel();
  };
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
}

}  // namespace velmora::detail
