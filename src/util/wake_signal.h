// A wake-up signal with one slot for a pending wake. raise() from any thread
// wakes one waiting task, or, with nobody waiting, leaves one pending wake that
// the next wait() consumes at once. Raises do not add up.
#pragma once

#include "util/async.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

class WakeSignal {
 public:
  explicit WakeSignal(Executor ex) : slot_(ex, 1) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void raise() { slot_.try_send(boost::system::error_code{}); }

  // Suspends until raised; cancellable (e.g. raced against a timer).
  Task<void> wait() { co_await slot_.async_receive(asio::use_awaitable); }

  // Consumes a pending wake without waiting; true when there was one.
  bool try_consume() {
    return slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace velmora
