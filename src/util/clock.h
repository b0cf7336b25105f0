// Time through one seam: a monotonic clock for intervals and deadlines, the
// system clock for display, and a cancellable sleep. ManualClock runs the same
// code in virtual time for tests.
#pragma once

#include "util/async.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SteadyTime now() const = 0;
  [[nodiscard]] virtual WallTime wall_now() const = 0;
  // Suspends the calling task for `d`; cancellable.
  virtual Task<void> sleep_for(Duration d) = 0;
};

// The process's real clock.
Clock& system_clock();

// Virtual time: sleeps end only when a test advances the clock past them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime{std::chrono::hours(24 * 365 * 56)});

  [[nodiscard]] SteadyTime now() const override;
  [[nodiscard]] WallTime wall_now() const override;
  Task<void> sleep_for(Duration d) override;

  // Moves time forward by `d`, deadline by deadline, running `io` until idle at
  // each step, so that tasks woken at one instant may sleep again before the next.
  void advance(asio::io_context& io, Duration d);
  // Runs `io` until no handler is ready (without moving time).
  static void settle(asio::io_context& io);
  [[nodiscard]] std::size_t sleepers() const;
  // The earliest pending sleep's end, none without sleepers: a test sees when
  // the code under test will act next without letting real time pass.
  [[nodiscard]] std::optional<SteadyTime> next_deadline() const;
  // next_deadline() - now().
  [[nodiscard]] std::optional<Duration> next_wake_in() const;

 private:
  struct Sleeper {
    std::shared_ptr<asio::steady_timer> timer;
    bool fired = false;
  };
  mutable std::mutex mutex_;
  SteadyTime now_{};
  WallTime wall_start_;
  std::multimap<SteadyTime, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace velmora
