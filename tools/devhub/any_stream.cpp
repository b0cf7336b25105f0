/*
 * Hides whether a connection is plain TCP or TLS over TCP behind one stream type. AnyStream owns
 * an Impl through a unique_ptr, and Over<Stream> implements each of Impl's virtuals by calling the
 * same operation on the stream it holds. The public members forward unchanged to the Impl. Every
 * asynchronous handler is bound to the wrapped stream's executor before it is passed down.
 */
#include "devhub/any_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velmora::devhub {

namespace beast = boost::beast;
using boost::system::error_code;

// The operations every transport must provide. The buffer sequences arrive already reduced: one
// mutable_buffer for reads and a vector of non-empty pieces for writes.
struct AnyStream::Impl {
  virtual ~Impl() = default;
  virtual executor_type executor() = 0;
  virtual beast::tcp_stream& tcp() = 0;
  virtual void start_read(asio::mutable_buffer room, IoHandler handler) = 0;
  virtual void start_write(Buffers pieces, IoHandler handler) = 0;
  virtual std::size_t read(asio::mutable_buffer room, error_code& ec) = 0;
  virtual std::size_t write(const Buffers& pieces, error_code& ec) = 0;
  virtual void teardown(beast::role_type role, error_code& ec) = 0;
  virtual void async_teardown(beast::role_type role, DoneHandler handler) = 0;
};

namespace {

// Boost 1.81's any_completion_executor cannot be required to never block,
// which Asio's and Beast's operations ask of a handler's executor when they
// post its completion: the handlers go in bound to the stream's executor.
template <class Handler>
auto on(AnyStream::executor_type ex, Handler handler) {
  // After binding, the handler's associated executor is the stream's, so Asio runs the completion
  // there and not on the executor the handler carried.
  return asio::bind_executor(std::move(ex), std::move(handler));
}

// Over owns the concrete stream by value. get_lowest_layer reaches the tcp_stream directly in the
// plain case and under the ssl_stream in the TLS case.
template <class Stream>
struct Over final : AnyStream::Impl {
  explicit Over(Stream s) : stream(std::move(s)) {}

  AnyStream::executor_type executor() override { return stream.get_executor(); }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }
  void start_read(asio::mutable_buffer room, AnyStream::IoHandler handler) override {
    stream.async_read_some(room, on(stream.get_executor(), std::move(handler)));
  }
  void start_write(AnyStream::Buffers pieces, AnyStream::IoHandler handler) override {
    stream.async_write_some(std::move(pieces), on(stream.get_executor(), std::move(handler)));
  }
  std::size_t read(asio::mutable_buffer room, error_code& ec) override { return stream.read_some(room, ec); }
  std::size_t write(const AnyStream::Buffers& pieces, error_code& ec) override { return stream.write_some(pieces, ec); }
  void teardown(beast::role_type role, error_code& ec) override {
    using beast::websocket::teardown;
    // Because of the using-declaration, this unqualified call can pick Beast's teardown or one
    // found by argument-dependent lookup for the stream's type, so each transport gets the
    // teardown meant for it.
    teardown(role, stream, ec);
  }
  void async_teardown(beast::role_type role, AnyStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream, on(stream.get_executor(), std::move(handler)));
  }

  Stream stream;
};

}  // namespace

AnyStream::AnyStream(beast::tcp_stream stream) : impl_(std::make_unique<Over<beast::tcp_stream>>(std::move(stream))) {}
AnyStream::AnyStream(beast::ssl_stream<beast::tcp_stream> stream)
    : impl_(std::make_unique<Over<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream))) {}
// These are defaulted here, where Impl is complete, so unique_ptr<Impl> can be moved and
// destroyed. A moved-from AnyStream holds no Impl and may only be assigned to or destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

// Each member hands its arguments straight to the Impl; handlers are moved, not copied, into it.
AnyStream::executor_type AnyStream::get_executor() { return impl_->executor(); }
beast::tcp_stream& AnyStream::tcp() { return impl_->tcp(); }
void AnyStream::start_read(asio::mutable_buffer room, IoHandler handler) {
  impl_->start_read(room, std::move(handler));
}
void AnyStream::start_write(Buffers pieces, IoHandler handler) {
  impl_->start_write(std::move(pieces), std::move(handler));
}
std::size_t AnyStream::read(asio::mutable_buffer room, error_code& ec) { return impl_->read(room, ec); }
std::size_t AnyStream::write(const Buffers& pieces, error_code& ec) { return impl_->write(pieces, ec); }
void AnyStream::teardown(beast::role_type role, error_code& ec) { impl_->teardown(role, ec); }
void AnyStream::async_teardown(beast::role_type role, DoneHandler handler) {
  impl_->async_teardown(role, std::move(handler));
}

}  // namespace velmora::devhub
