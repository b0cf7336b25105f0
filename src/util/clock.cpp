#include "util/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

namespace {
class SystemClock final : public Clock {
 public:
  [[nodiscard]] SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_for(Duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall_start) : wall_start_(wall_start) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch());
}

Task<void> ManualClock::sleep_for(Duration d) {
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->timer =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::multimap<SteadyTime, std::shared_ptr<Sleeper>>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    if (d <= Duration::zero()) sleeper->fired = true;
    entry = sleepers_.emplace(now_ + std::max(d, Duration::zero()), sleeper);
  }
  if (sleeper->fired) {
    std::lock_guard lock(mutex_);
    sleepers_.erase(entry);
    co_return;
  }
  auto [ec] = co_await sleeper->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  if (!sleeper->fired) {
    sleepers_.erase(entry);
    throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  }
}

void ManualClock::advance(asio::io_context& io, Duration d) {
  settle(io);
  SteadyTime target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  for (;;) {
    std::shared_ptr<Sleeper> due;
    {
      std::lock_guard lock(mutex_);
      auto it = sleepers_.begin();
      if (it == sleepers_.end() || it->first > target) {
        now_ = target;
        break;
      }
      now_ = std::max(now_, it->first);
      due = it->second;
      due->fired = true;
      sleepers_.erase(it);
    }
    auto timer = due->timer;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    settle(io);
  }
  settle(io);
}

void ManualClock::settle(asio::io_context& io) {
  if (io.stopped()) io.restart();
  while (io.poll() > 0) {}
  if (io.stopped()) io.restart();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

std::optional<Duration> ManualClock::next_wake_in() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first - now_;
}

}  // namespace velmora
