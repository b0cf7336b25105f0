// Unbounded multi-producer channel. send() never waits and reports false once
// the receiving end is gone (closed or destroyed), so a producer can tell that
// its consumer has ended. A waiting receive parks like WakeSignal's waiters.
#pragma once

#include "util/async.h"
#include "util/wake_signal.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  bool closed = false;
  // The receiver's parked wait and the value handed to it.
  std::shared_ptr<Parked> receiver;
  std::optional<T> handed;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  // True when the value was queued; false when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::shared_ptr<detail::Parked> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      if (state_->receiver) {
        wake = std::move(state_->receiver);
        wake->woken = true;
        state_->handed = std::move(value);
      } else {
        state_->items.push_back(std::move(value));
      }
    }
    if (wake) detail::unpark(wake);
    return true;
  }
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

 private:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(Executor);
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
    auto parked = std::make_shared<detail::Parked>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        auto value = std::move(state->items.front());
        state->items.pop_front();
        co_return std::optional<T>(std::move(value));
      }
      if (state->closed) co_return std::nullopt;
      state->receiver = parked;
    }
    co_await parked->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    if (parked->woken) co_return std::exchange(state->handed, std::nullopt);
    if (state->receiver == parked) state->receiver.reset();
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // A value already queued, without waiting.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    auto value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Ends the channel: later sends fail, queued values are dropped and a
  // waiting receive() returns none.
  void close() {
    if (!state_) return;
    std::shared_ptr<detail::Parked> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->items);
      if (state_->receiver) {
        wake = std::move(state_->receiver);
        wake->woken = true;
        state_->handed.reset();
      }
    }
    if (wake) detail::unpark(wake);
  }

 private:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(Executor);
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(Executor) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace velmora
