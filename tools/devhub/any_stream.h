// One stream type for the test servers and clients, with a plain TCP or a TLS
// connection behind it. Beast's HTTP and WebSocket templates, instantiated
// over this type, compile once instead of once per transport: under the
// sanitizers each set cost over a CPU-minute in every unit that used it.
//
// Reads fill the first buffer that has room (as Asio's TLS stream does); writes
// hand on the buffers given. Operations keep the handler's cancellation slot
// but complete on the stream's executor, not the handler's: every user runs
// its connections on the one thread of an io_context, so the two are the same.
#pragma once

#include "util/async.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::devhub {

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Buffers = std::vector<asio::const_buffer>;
  using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

  explicit AnyStream(boost::beast::tcp_stream stream);
  explicit AnyStream(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor();
  // The TCP connection at the bottom (time-outs, shutdown, close).
  boost::beast::tcp_stream& tcp();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, asio::mutable_buffer room) { start_read(room, std::move(handler)); }, token,
        first_with_room(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, Buffers pieces) { start_write(std::move(pieces), std::move(handler)); }, token,
        pieces_of(buffers));
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return read(first_with_room(buffers), ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return write(pieces_of(buffers), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // A WebSocket's closing: TLS's close_notify first, then the TCP teardown.
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);
  void async_teardown(boost::beast::role_type role, DoneHandler handler);

  struct Impl;

 private:
  template <class MutableBuffers>
  static asio::mutable_buffer first_with_room(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer piece(*it); piece.size() != 0) return piece;
    return {};
  }

  template <class ConstBuffers>
  static Buffers pieces_of(const ConstBuffers& buffers) {
    Buffers out;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::const_buffer piece(*it); piece.size() != 0) out.push_back(piece);
    return out;
  }

  template <class F>
  static std::size_t or_throw(F f) {
    boost::system::error_code ec;
    const std::size_t n = f(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  void start_read(asio::mutable_buffer room, IoHandler handler);
  void start_write(Buffers pieces, IoHandler handler);
  std::size_t read(asio::mutable_buffer room, boost::system::error_code& ec);
  std::size_t write(const Buffers& pieces, boost::system::error_code& ec);

  std::unique_ptr<Impl> impl_;
};

// Found by Beast's WebSocket stream through argument-dependent lookup.
inline void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec) {
  stream.teardown(role, ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.async_teardown(role, AnyStream::DoneHandler(std::forward<Handler>(handler)));
}

inline void beast_close_socket(AnyStream& stream) { boost::beast::close_socket(stream.tcp().socket()); }

}  // namespace velmora::devhub
