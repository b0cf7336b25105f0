// A plain HTTP server on 127.0.0.1 that answers one request per connection and
// then ends it without saying so ("Connection: close" is never sent), the way
// some local services do: a client that reuses the connection finds it gone.
// Its own thread; it reads each request's body (by its Content-Length) and
// answers 200 with the body "ok".
#pragma once

#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <thread>

namespace velmora::testing {

class ClosingServer {
 public:
  enum class Ending {
    close,            // a FIN right after the answer
    on_next_request,  // a RST once the client sent its next request's head there (and up to 1 MiB of its body)
    reset,            // a RST right after the answer, racing the client's next request there
  };

  explicit ClosingServer(Ending ending) : ending_(ending) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingServer() {
    io_.stop();
    thread_.join();
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  [[nodiscard]] unsigned answered() const { return answered_; }
  [[nodiscard]] unsigned connections() const { return connections_; }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> serve(asio::ip::tcp::socket socket) {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    std::string received;
    auto [rec, head_length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", tuple);
    if (rec) co_return;
    if (const auto body = content_length(received.substr(0, head_length)); received.size() < head_length + body) {
      auto [bec, more] = co_await asio::async_read(
          socket, asio::dynamic_buffer(received), asio::transfer_exactly(head_length + body - received.size()), tuple);
      if (bec) co_return;
    }
    static constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Counted before the write: the client may read the answer and its test
    // look at the count before this coroutine resumes.
    ++answered_;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), tuple);
    if (wec) {
      --answered_;
      co_return;
    }
    boost::system::error_code ignored;
    if (ending_ == Ending::on_next_request) {
      // Part of a body is surely on its way, and was taken from the caller.
      received.erase(0, head_length + content_length(received.substr(0, head_length)));
      auto [nec, next_head] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", tuple);
      const std::size_t part = std::min<std::size_t>(content_length(received.substr(0, next_head)), 1u << 20);
      if (!nec && received.size() < next_head + part)
        (void)co_await asio::async_read(socket, asio::dynamic_buffer(received),
                                        asio::transfer_exactly(next_head + part - received.size()), tuple);
    }
    if (ending_ != Ending::close) socket.set_option(asio::socket_base::linger(true, 0), ignored);  // a RST
    socket.close(ignored);
  }

  static std::size_t content_length(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const auto at = lower.find(name);
    if (at == std::string::npos) return 0;
    auto value = std::string_view(lower).substr(at + name.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
  }

  Ending ending_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<unsigned> answered_{0};
  std::atomic<unsigned> connections_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
