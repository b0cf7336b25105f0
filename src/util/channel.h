// Unbounded multi-producer channel. send() never waits and reports false once
// the receiving end is gone (closed or destroyed), so a producer can tell that
// its consumer has ended. A waiting receive parks on a timer (util/parked.h),
// so a cancelled receive loses no value. Producers that bound the queue
// themselves wait for room (wait_for_room), woken by the receiver as it takes
// values, not by polling. send_ahead() queues a value before those of send(),
// so that a small control message does not wait behind a full queue of data.
#pragma once

#include "util/async.h"
#include "util/parked.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {
// The size in bytes of a queued value, for values that have one (texts).
template <class T>
std::size_t queued_size(const T& value) {
  if constexpr (requires { value.size(); })
    return value.size();
  else
    return 0;
}

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t ahead = 0;  // the first `ahead` items were sent ahead
  std::size_t bytes = 0;  // queued_size of the queued items
  bool closed = false;
  // The receiver's parked wait and the value handed to it.
  std::weak_ptr<Parked> receiver;
  std::optional<T> handed;
  // Producers waiting until `bytes` is at most their limit.
  struct RoomWaiter {
    std::weak_ptr<Parked> parked;
    std::size_t limit = 0;
  };
  std::vector<RoomWaiter> room_waiters;

  // Under `mutex`: the first item, which the receiver takes.
  T take_front() {
    T value = std::move(items.front());
    items.pop_front();
    if (ahead > 0) --ahead;
    bytes -= queued_size(value);
    wake_room_waiters();
    return value;
  }

  // Under `mutex`, after `bytes` fell or the channel closed.
  void wake_room_waiters() {
    std::erase_if(room_waiters, [&](const RoomWaiter& w) {
      auto parked = w.parked.lock();
      if (!parked) return true;
      if (!closed && bytes > w.limit) return false;
      unpark(*parked);
      return true;
    });
  }
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  // True when the value was queued; false when the receiver is gone.
  bool send(T value) const { return put(std::move(value), false); }
  // The same, queued before every value of send() still waiting (after those
  // sent ahead earlier): a small control message that must not wait behind
  // a queue of data. It counts in queued_bytes() like the others.
  bool send_ahead(T value) const { return put(std::move(value), true); }
  [[nodiscard]] bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // How many values wait for the receiver (none once it took them all).
  [[nodiscard]] std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // How many of those were sent ahead.
  [[nodiscard]] std::size_t queued_ahead() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->ahead;
  }
  // The bytes of the values waiting for the receiver (texts; 0 for other values).
  [[nodiscard]] std::size_t queued_bytes() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }
  // Producers parked in wait_for_room() now (tests use it to see one waiting).
  [[nodiscard]] std::size_t waiting_for_room() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(state_->room_waiters, [](const auto& w) { return !w.parked.expired(); }));
  }
  // Returns once the values waiting for the receiver hold at most `limit`
  // bytes, or the receiver is gone. Cancellable; the receiver wakes it when
  // it takes a value (or closes), so no wake is lost between the test and
  // the wait.
  Task<void> wait_for_room(std::size_t limit) const {
    auto state = state_;
    if (!state) co_return;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Parked> parked;
      {
        std::lock_guard lock(state->mutex);
        if (state->closed || state->bytes <= limit) co_return;
        parked = std::make_shared<detail::Parked>(executor);
        state->room_waiters.push_back({parked, limit});
      }
      co_await detail::park(state->mutex, *parked);
      const auto state_now = co_await asio::this_coro::cancellation_state;
      if (state_now.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->room_waiters, [&](const auto& w) { return w.parked.lock() == parked; });
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

 private:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  bool put(T value, bool ahead) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    if (auto waiting = std::exchange(state_->receiver, {}).lock()) {
      state_->handed = std::move(value);
      detail::unpark(*waiting);
      return true;
    }
    state_->bytes += detail::queued_size(value);
    if (ahead)
      state_->items.insert(state_->items.begin() + static_cast<std::ptrdiff_t>(state_->ahead++), std::move(value));
    else
      state_->items.push_back(std::move(value));
    return true;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
};

// One receiver: receive() calls must not overlap.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next value; none once the channel is closed. Cancellation propagates.
  Task<std::optional<T>> receive() {
    auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Parked> parked;  // made only when the receive must wait
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) co_return std::optional<T>(state->take_front());
      if (state->closed) co_return std::nullopt;
      parked = std::make_shared<detail::Parked>(executor);
      state->receiver = parked;
    }
    co_await detail::park(state->mutex, *parked);
    const auto state_now = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state_now.cancelled() != asio::cancellation_type::none;
    std::lock_guard lock(state->mutex);
    if (parked->woken) {
      auto value = std::exchange(state->handed, std::nullopt);
      if (!cancelled || !value) co_return value;
      state->bytes += detail::queued_size(*value);
      // Kept for the next receive, before anything queued: it counts as sent ahead.
      state->items.push_front(std::move(*value));
      ++state->ahead;
    }
    state->receiver.reset();
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // A value already queued, without waiting.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return state_->take_front();
  }

  // Ends the channel: later sends fail, queued values are dropped and a
  // waiting receive() returns none.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
    state_->ahead = 0;
    state_->bytes = 0;
    state_->wake_room_waiters();
    if (auto waiting = std::exchange(state_->receiver, {}).lock()) {
      state_->handed.reset();
      detail::unpark(*waiting);
    }
  }

 private:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace velmora
