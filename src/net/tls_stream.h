// A TLS client stream over one TCP connection, for the WebSocket client.
// Asio's ssl::stream moves every record through a 17 KiB buffer pair and sends
// it with a socket call and a completion of its own; here encryption writes its
// records into one buffer that goes out in a single write, so a large message
// costs a few socket calls, not one per 16 KiB record.
//
// Writes are encrypted when they start, in the order they start, and each
// completes once its records are on the socket: two writes may be in progress
// at once (a WebSocket's own control frame beside a data frame) and their
// records never interleave. At most one read at a time. Every operation runs
// on the stream's executor, which must be a strand (or one thread).
#pragma once

#include "util/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::net {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  TlsStream(const executor_type& ex, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  next_layer_type& next_layer() { return tcp_; }
  SSL* native_handle() { return ssl_; }

  // The client's handshake, once connected.
  Task<boost::system::error_code> handshake();
  // Sends close_notify and waits until it is on the socket.
  Task<boost::system::error_code> shutdown();
  // The bytes the socket has taken so far, counted at each socket call, so
  // that a peer that reads slowly shows progress within a large write. Any thread.
  [[nodiscard]] std::uint64_t bytes_on_socket() const;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;  // the first one with room
    for (auto it = asio::buffer_sequence_begin(buffers); first.size() == 0 && it != asio::buffer_sequence_end(buffers);
         ++it)
      first = asio::mutable_buffer(*it);
    return start(read_some(first), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::size_t size = 0;
    auto error = begin_write();
    for (auto it = asio::buffer_sequence_begin(buffers); !error && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer piece(*it);
      error = encrypt(piece.data(), piece.size());
      size += piece.size();
    }
    if (!error) error = end_write();
    return start(wait_written(queued(), size, error), std::forward<Token>(token));
  }

  // Shared with the completion of each socket write, which may outlive the stream.
  struct Sending;

 private:
  // Runs `op` on the stream's executor and completes the handler with its outcome.
  template <class Token>
  auto start(Task<Outcome> op, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Task<Outcome> task) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::co_spawn(get_executor(), std::move(task),
                         asio::bind_cancellation_slot(
                             slot, asio::bind_executor(ex, [handler = std::move(handler)](std::exception_ptr error,
                                                                                          Outcome outcome) mutable {
                               if (error) outcome = {asio::error::operation_aborted, 0};
                               std::move(handler)(outcome.first, outcome.second);
                             })));
        },
        token, std::move(op));
  }

  Task<Outcome> read_some(asio::mutable_buffer buffer);
  // Records go into a staging buffer first, so that small pieces of one write
  // (a frame's header and its payload) share records.
  boost::system::error_code begin_write();
  boost::system::error_code encrypt(const void* data, std::size_t size);
  boost::system::error_code end_write();
  // Completes once every byte queued up to `upto` is on the socket.
  Task<Outcome> wait_written(std::uint64_t upto, std::size_t size, boost::system::error_code error);
  // Starts sending what encryption queued, unless a send is under way.
  void send_queued();
  std::uint64_t queued() const;  // bytes of ciphertext queued so far
  // Reads more ciphertext from the socket.
  Task<boost::system::error_code> receive();

  friend int tls_stream_bio_read(void*, char*, int);
  friend int tls_stream_bio_write(void*, const char*, int);

  next_layer_type tcp_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<Sending> sending_;
  std::string staging_;  // plaintext of one write that waits to fill a record
  // Ciphertext received and not yet decrypted: received_[begin, end).
  std::vector<char> received_;
  std::size_t received_begin_ = 0, received_end_ = 0;
};

// For the WebSocket's close: close_notify, then the TCP connection's teardown.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

Task<boost::system::error_code> tls_teardown(boost::beast::role_type role, TlsStream& stream);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, stream.get_executor());
  asio::co_spawn(stream.get_executor(), tls_teardown(role, stream),
                 asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [handler = std::forward<Handler>(handler)](
                                                       std::exception_ptr error, boost::system::error_code ec) mutable {
                       std::move(handler)(error ? boost::system::error_code(asio::error::operation_aborted) : ec);
                     })));
}

}  // namespace velmora::net
