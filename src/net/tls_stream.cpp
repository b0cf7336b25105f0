#include "net/tls_stream.h"

#include "net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmora::net {

using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t record_size = 16384;
constexpr std::size_t receive_room = 128 * 1024;

// The error of a failed SSL call, read at once: the error queue is the
// thread's, and a coroutine may resume on another thread.
error_code ssl_failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  if (ssl_error == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
  return asio::ssl::error::unspecified_system_error;
}

int bio_write(BIO* bio, const char* data, int size);
int bio_read(BIO* bio, char* out, int size);

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora tls stream");
    if (!m || !BIO_meth_set_write(m, bio_write) || !BIO_meth_set_read(m, bio_read) || !BIO_meth_set_ctrl(m, bio_ctrl) ||
        !BIO_meth_set_create(m, bio_create))
      throw std::runtime_error("BIO method: " + take_openssl_error());
    return m;
  }();
  return method;
}

}  // namespace

struct TlsStream::Sending {
  explicit Sending(const executor_type& ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  std::string out;   // queued, waiting for the current send to end
  std::string wire;  // being sent
  bool busy = false;
  std::uint64_t queued = 0;  // bytes ever queued
  std::uint64_t sent = 0;    // of which on the socket, whole sends
  std::atomic<std::uint64_t> taken{0};  // of which on the socket, at each socket call
  error_code error;          // a failed send: every later write fails with it
  asio::steady_timer wake;   // its waits end each time a send ends
};

int tls_stream_bio_write(void* stream, const char* data, int size) {
  auto& sending = *static_cast<TlsStream*>(stream)->sending_;
  sending.out.append(data, static_cast<std::size_t>(size));
  sending.queued += static_cast<std::size_t>(size);
  return size;
}

int tls_stream_bio_read(void* stream, char* out, int size) {
  auto& s = *static_cast<TlsStream*>(stream);
  const std::size_t n = std::min(s.received_end_ - s.received_begin_, static_cast<std::size_t>(size));
  if (n == 0) return -1;
  std::memcpy(out, s.received_.data() + s.received_begin_, n);
  s.received_begin_ += n;
  return static_cast<int>(n);
}

namespace {

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  return tls_stream_bio_write(BIO_get_data(bio), data, size);
}

int bio_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  const int n = tls_stream_bio_read(BIO_get_data(bio), out, size);
  if (n < 0) BIO_set_retry_read(bio);
  return n;
}

}  // namespace

TlsStream::TlsStream(const executor_type& ex, SSL_CTX* ctx)
    : tcp_(ex), ssl_(SSL_new(ctx)), sending_(std::make_shared<Sending>(ex)), received_(receive_room) {
  if (!ssl_) throw std::runtime_error("SSL_new: " + take_openssl_error());
  BIO* bio = BIO_new(bio_method());
  if (!bio) {
    SSL_free(ssl_);
    throw std::runtime_error("BIO_new: " + take_openssl_error());
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference, for both directions
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::uint64_t TlsStream::queued() const { return sending_->queued; }

std::uint64_t TlsStream::bytes_on_socket() const { return sending_->taken.load(std::memory_order_relaxed); }

void TlsStream::send_queued() {
  auto s = sending_;
  if (s->busy || s->out.empty() || s->error) return;
  s->busy = true;
  std::swap(s->out, s->wire);
  // Runs on the socket's executor, the stream's strand. Each socket call
  // offers all that is left: Asio's default stops each at 64 KiB, which
  // costs a large message one call and one readiness wait per 64 KiB.
  const std::size_t size = s->wire.size();
  const auto whole = [s, size](const error_code& ec, std::size_t written) -> std::size_t {
    s->taken.store(s->sent + written, std::memory_order_relaxed);
    return ec ? 0 : size - written;
  };
  asio::async_write(tcp_.socket(), asio::buffer(s->wire), whole, [s](const error_code& ec, std::size_t) {
    s->busy = false;
    if (ec) {
      s->error = ec;
    } else {
      s->sent += s->wire.size();
      s->taken.store(s->sent, std::memory_order_relaxed);  // the last socket call is not offered to `whole`
    }
    s->wire.clear();
    s->wake.cancel();
  });
}

Task<TlsStream::Outcome> TlsStream::wait_written(std::uint64_t upto, std::size_t size, error_code error) {
  if (error) co_return Outcome{error, 0};
  auto s = sending_;
  for (;;) {
    send_queued();  // what came after the last send, this write's records included
    if (s->sent >= upto) co_return Outcome{{}, size};
    if (s->error) co_return Outcome{s->error, 0};
    (void)co_await s->wake.async_wait(as_tuple(use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Outcome{asio::error::operation_aborted, 0};
  }
}

error_code TlsStream::begin_write() {
  staging_.clear();
  return {};
}

namespace {

error_code write_plain(SSL* ssl, const char* data, std::size_t size) {
  ERR_clear_error();
  std::size_t written = 0;
  const int r = SSL_write_ex(ssl, data, size, &written);
  if (r != 1) return ssl_failure(SSL_get_error(ssl, r));
  return {};
}

}  // namespace

error_code TlsStream::encrypt(const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  if (!staging_.empty() || size < record_size) {
    const std::size_t take = std::min(size, record_size - staging_.size());
    staging_.append(at, take);
    at += take;
    size -= take;
    if (staging_.size() == record_size) {
      if (auto ec = write_plain(ssl_, staging_.data(), staging_.size())) return ec;
      staging_.clear();
    }
  }
  if (size >= record_size) return write_plain(ssl_, at, size);
  staging_.append(at, size);
  return {};
}

error_code TlsStream::end_write() {
  if (staging_.empty()) return {};
  auto ec = write_plain(ssl_, staging_.data(), staging_.size());
  staging_.clear();
  return ec;
}

Task<error_code> TlsStream::receive() {
  if (received_begin_ == received_end_) {
    received_begin_ = received_end_ = 0;
  } else if (received_.size() - received_end_ < record_size) {
    std::memmove(received_.data(), received_.data() + received_begin_, received_end_ - received_begin_);
    received_end_ -= received_begin_;
    received_begin_ = 0;
  }
  auto [ec, n] = co_await tcp_.socket().async_read_some(
      asio::buffer(received_.data() + received_end_, received_.size() - received_end_), as_tuple(use_awaitable));
  if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  if (ec) co_return ec;
  received_end_ += n;
  co_return error_code{};
}

Task<TlsStream::Outcome> TlsStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return Outcome{{}, 0};
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    const error_code failed = r == 1 || e == SSL_ERROR_WANT_READ ? error_code{} : ssl_failure(e);
    send_queued();  // what reading had to answer (a key update)
    if (r == 1) co_return Outcome{{}, n};
    if (failed) co_return Outcome{failed, 0};
    if (auto ec = co_await receive()) co_return Outcome{ec, 0};
  }
}

Task<error_code> TlsStream::handshake() {
  SSL_set_connect_state(ssl_);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    const error_code failed = r == 1 || e == SSL_ERROR_WANT_READ ? error_code{} : ssl_failure(e);
    auto [sent, n] = co_await wait_written(queued(), 0, {});
    if (failed) co_return failed;
    if (sent) co_return sent;
    if (r == 1) co_return error_code{};
    if (auto ec = co_await receive()) co_return ec;
  }
}

Task<error_code> TlsStream::shutdown() {
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);  // queues close_notify; the peer's is not awaited
  ERR_clear_error();
  auto [ec, n] = co_await wait_written(queued(), 0, {});
  co_return ec;
}

void teardown(boost::beast::role_type, TlsStream& stream, error_code& ec) {
  auto& socket = stream.next_layer().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// As Beast's TCP teardown: close_notify, our end shut, the peer's end read
// until it closes, then the socket closed.
Task<error_code> tls_teardown(boost::beast::role_type, TlsStream& stream) {
  auto ec = co_await stream.shutdown();
  auto& socket = stream.next_layer().socket();
  error_code ignored;
  if (!ec) {
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    char drain[2048];
    for (;;) {
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(drain), as_tuple(use_awaitable));
      if (!read_error) continue;
      if (read_error != asio::error::eof) ec = read_error;
      break;
    }
  }
  socket.close(ignored);
  co_return ec;
}

}  // namespace velmora::net
