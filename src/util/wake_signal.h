// A wake-up signal with one slot for a pending wake. raise() from any thread
// wakes one waiting task, or, with nobody waiting, leaves one pending wake that
// the next wait() consumes at once. Raises do not add up. Waiters park on
// timers (util/parked.h), so a cancelled wait leaves the signal as it was.
#pragma once

#include "util/async.h"
#include "util/parked.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace velmora {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void raise() {
    std::lock_guard lock(mutex_);
    if (!detail::unpark_first(waiters_)) pending_ = true;
  }

  // Suspends until raised; cancellable (e.g. raced against a timer).
  Task<void> wait();

  // Tasks parked in wait() now (tests use it to see that a task is idle).
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(waiters_, [](const auto& w) { return !w.expired(); }));
  }

  // Consumes a pending wake without waiting; true when there was one.
  bool try_consume() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
  }

 private:
  mutable std::mutex mutex_;
  bool pending_ = false;
  detail::ParkedQueue waiters_;
};

}  // namespace velmora
