// Unbounded multi-producer channel. send() never waits and reports false once
// the receiving end is gone (closed or destroyed), so a producer can tell that
// its consumer has ended.
#pragma once

#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace velmora {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {
template <class T>
using ChannelImpl = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
}

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  // True when the value was queued; false when the receiver is gone.
  bool send(T value) const {
    return impl_ && impl_->is_open() && impl_->try_send(boost::system::error_code{}, std::move(value));
  }
  [[nodiscard]] bool closed() const { return !impl_ || !impl_->is_open(); }

 private:
  explicit ChannelSender(std::shared_ptr<detail::ChannelImpl<T>> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ChannelImpl<T>> impl_;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(Executor);
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    impl_ = std::move(other.impl_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next value; none once the channel is closed. Cancellation propagates.
  Task<std::optional<T>> receive() {
    auto [ec, value] = co_await impl_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
  }

  // A value already queued, without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    impl_->try_receive([&](boost::system::error_code ec, T v) {
      if (!ec) out = std::move(v);
    });
    return out;
  }

  void close() {
    if (impl_) impl_->close();
  }

 private:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelImpl<T>> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ChannelImpl<T>> impl_;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(Executor);
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(Executor ex) {
  auto impl = std::make_shared<detail::ChannelImpl<T>>(ex, std::numeric_limits<std::size_t>::max());
  return {ChannelSender<T>(impl), ChannelReceiver<T>(impl)};
}

}  // namespace velmora
