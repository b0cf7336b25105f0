#include "net/websocket.h"

#include "net/tls_stream.h"
#include "util/base64.h"
#include "velmora/config.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "util/url.h"

namespace velmora::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

struct WsUrl {
  bool secure = false;
  std::string host;  // without IPv6 brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // as it goes into "Host"
  std::string target;       // path and query
};

Result<WsUrl> parse_ws_url(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) return fail("invalid WebSocket URL: " + parsed.error());
  const Url& parsed_url = *parsed;
  WsUrl url;
  if (parsed_url.scheme() == "wss")
    url.secure = true;
  else if (parsed_url.scheme() != "ws")
    return fail("invalid WebSocket URL: scheme is not ws or wss");
  if (!parsed_url.username().empty() || !parsed_url.password().empty()) return fail("invalid WebSocket URL: bad host");
  auto host = parsed_url.host().value_or("");
  if (host.empty()) return fail("invalid WebSocket URL: bad host");
  url.host_is_ip = parsed_url.host_kind() == HostKind::ipv4 || parsed_url.host_kind() == HostKind::ipv6;
  url.host =
      parsed_url.host_kind() == HostKind::ipv6 ? std::string(host.substr(1, host.size() - 2)) : std::string(host);
  url.port = parsed_url.port_or_default().value_or(url.secure ? 443 : 80);
  url.host_header =
      parsed_url.port() ? std::string(host) + ":" + std::to_string(*parsed_url.port()) : std::string(host);
  url.target = parsed_url.path();
  if (parsed_url.query()) url.target += "?" + *parsed_url.query();
  return url;
}

WsError plain_error(std::string text) { return WsError{std::move(text), std::nullopt}; }

// A client's frame header, FIN set: opcode, length and the mask key (its
// bytes as they lie in memory). Its size.
std::size_t frame_header(std::array<unsigned char, 14>& out, bool text, std::size_t size, std::uint32_t key) {
  out[0] = 0x80 | (text ? 0x1 : 0x2);
  std::size_t at = 2;
  if (size < 126) {
    out[1] = static_cast<unsigned char>(0x80 | size);
  } else if (size <= 0xffff) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(std::uint64_t(size) >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(out.data() + at, &key, 4);
  return at + 4;
}

// The key as it applies from offset `at` of the payload on (its byte at & 3 first).
std::uint32_t key_from(std::uint32_t key, std::size_t at) { return std::rotr(key, static_cast<int>(at & 3) * 8); }

// XORs `size` bytes at `p` with the mask key, `p` being at offset `at` of the
// payload (the key's byte at & 3 comes first).
void mask_bytes(char* p, std::size_t size, std::uint32_t key, std::size_t at) {
  const std::uint32_t turned = key_from(key, at);
  const std::uint64_t wide = (std::uint64_t(turned) << 32) | turned;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= wide;
    std::memcpy(p + i, &word, 8);
  }
  unsigned char bytes[4];
  std::memcpy(bytes, &turned, 4);
  for (; i < size; ++i) p[i] = static_cast<char>(p[i] ^ bytes[i & 3]);
}

void mask_in_place(std::string& data, std::uint32_t key) { mask_bytes(data.data(), data.size(), key, 0); }

// Mask keys come from OpenSSL's generator, a batch per thread at a time: a
// call costs microseconds, as much for 256 bytes as for 4, and a call per
// frame was 1.7 % of the tunnel's CPU.
bool random_key(std::uint32_t& key) {
  thread_local std::array<std::uint32_t, 64> keys{};
  thread_local std::size_t left = 0;
  if (left == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys.data()), sizeof keys) != 1) return false;
    left = keys.size();
  }
  key = keys[--left];
  return true;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// A write-side failure: rethrown when the caller was cancelled, else its text.
template <class State>
Status write_outcome(const boost::system::error_code& ec, const State& state) {
  if (!ec) return {};
  if (ec == asio::error::operation_aborted && cancelled(state)) throw boost::system::system_error(ec);
  if (ec == asio::error::operation_aborted) return fail("WebSocket closed");
  return fail(ec.message());
}

}  // namespace

// Each message is written whole: without this, a small message written while
// the previous one is unacknowledged waits for the peer's delayed ACK (~40 ms).
static void no_delay(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

struct WebSocket::Impl {
  explicit Impl(asio::strand<Executor> s) : strand(std::move(s)) {}
  virtual ~Impl() = default;

  // The socket's, taken once connected: read from any thread without
  // touching the socket object, which only the strand uses.
  std::atomic<int> descriptor{-1};
  asio::strand<Executor> strand;

  virtual Task<Result<WsMessage>> read() = 0;
  // `data` stays the caller's until the write has completed.
  virtual Task<Status> write(std::string_view data, bool text) = 0;
  // The same, masking `data` in place where the stream allows it.
  virtual Task<Status> write_in_place(std::string& data, bool text) = 0;
  // A frame built by TextFrame, as it lies.
  virtual Task<Status> write_built(std::string& frame) = 0;
  virtual Task<Status> send_ping(std::string payload) = 0;
  virtual Task<Status> send_close(unsigned code) = 0;
  [[nodiscard]] virtual std::uint64_t bytes_sent() const = 0;
};

namespace {

// Rooms this large are mapped by malloc on their own (its largest threshold),
// and unmapped when freed: a hint on them outlives no message.
constexpr std::size_t large_message_room = 32u << 20;

// Asks for 2 MiB pages under a large room not yet written: a fresh 64 MiB
// buffer is otherwise faulted in 4 KiB at a time as the reads fill it, 16,384
// faults (each costing more than the read of its page on a virtual machine).
// Only a hint.
void advise_large_pages([[maybe_unused]] char* from, [[maybe_unused]] char* end) {
#ifdef __linux__
  constexpr std::uintptr_t page = 2u << 20;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// A dynamic buffer over a message's std::string that prepares room without
// writing it. Beast prepares a frame's whole remaining length before each
// socket read, and asio's string buffer zero-filled that room at every read:
// a message cost time in the square of its size (a 64 MiB one, seconds).
// Here the room grows geometrically, once, and is only written by the reads.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  MessageBuffer(std::string& text, std::size_t max) : text_(&text), max_(max) { text.clear(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t max_size() const { return max_; }
  [[nodiscard]] std::size_t capacity() const { return text_->capacity(); }
  [[nodiscard]] const_buffers_type data() const { return {text_->data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - size_) throw std::length_error("WebSocket message over its limit");
    if (size_ + n > text_->capacity()) {
      text_->reserve(size_ + n);  // at least twice the last room
      if (text_->capacity() >= large_message_room)
        advise_large_pages(text_->data() + size_, text_->data() + text_->capacity());
    }
    // Bytes past size_ are left as they are: each read writes those it reports.
    text_->resize_and_overwrite(size_ + n, [](char*, std::size_t room) { return room; });
    return {text_->data() + size_, n};
  }
  void commit(std::size_t n) {
    size_ += std::min(n, text_->size() - size_);
    text_->resize(size_);
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    text_->erase(0, n);
    size_ -= n;
  }

 private:
  std::string* text_;
  std::size_t max_;
  std::size_t size_ = 0;
};

template <class Next>
struct ImplOf final : WebSocket::Impl {
  template <class... Args>
  ImplOf(asio::strand<Executor> s, Args&&... args) : Impl(std::move(s)), ws(std::forward<Args>(args)...) {}

  websocket::stream<Next> ws;
  std::uint64_t max_message = 0;
  std::atomic<std::uint64_t> written{0};  // plain TCP: the data messages written whole

  std::uint64_t bytes_sent() const override {
    if constexpr (std::is_same_v<Next, TlsStream>)
      return ws.next_layer().bytes_on_socket();
    else
      return written.load(std::memory_order_relaxed);
  }

  Task<Result<WsMessage>> read() override {
    WsMessage message;
    MessageBuffer buffer(message.data, static_cast<std::size_t>(max_message));
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (!ec) {
      message.kind = ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
      co_return message;
    }
    if (ec == asio::error::operation_aborted) {
      // Beast also reports this when our own close ended the connection
      // under a pending read; only a cancellation of the caller is rethrown.
      if (cancelled(co_await asio::this_coro::cancellation_state)) throw boost::system::system_error(ec);
      message.data.clear();
      message.kind = WsMessage::Kind::close;
      message.close_frame = true;
      co_return message;
    }
    message.data.clear();
    if (ec == websocket::error::closed) {
      message.kind = WsMessage::Kind::close;
      message.close_frame = true;
      message.close_code = static_cast<unsigned>(ws.reason().code);
      co_return message;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      message.kind = WsMessage::Kind::close;
      co_return message;
    }
    co_return fail(ec.message());
  }

  Task<Status> write(std::string_view data, bool text) override {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), as_tuple(use_awaitable));
    if (!ec) written.fetch_add(n, std::memory_order_relaxed);
    co_return write_outcome(ec, co_await asio::this_coro::cancellation_state);
  }

  Task<Status> write_in_place(std::string& data, bool text) override {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      // The frame is written whole in one write of the stream, which no
      // control frame of Beast's (a pong, a close) can split.
      if (!ws.is_open()) co_return fail("WebSocket closed");
      std::array<unsigned char, 14> header{};
      std::uint32_t key = 0;
      if (!random_key(key)) co_return fail("no random mask key");
      const std::size_t header_size = frame_header(header, text, data.size(), key);
      mask_in_place(data, key);
      const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), header_size), asio::buffer(data)};
      auto [ec, n] = co_await ws.next_layer().async_write_some(frame, as_tuple(use_awaitable));
      co_return write_outcome(ec, co_await asio::this_coro::cancellation_state);
    } else {
      co_return co_await write(data, text);
    }
  }

  Task<Status> write_built(std::string& frame) override {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      if (!ws.is_open()) co_return fail("WebSocket closed");
      const std::size_t from = frame.find_first_not_of('\0');
      auto [ec, n] = co_await ws.next_layer().async_write_some(asio::buffer(frame.data() + from, frame.size() - from),
                                                               as_tuple(use_awaitable));
      co_return write_outcome(ec, co_await asio::this_coro::cancellation_state);
    } else {
      // Without TLS (the tests' and the local relays' sockets) Beast frames
      // the text itself: unmasked first.
      const std::size_t from = frame.find_first_not_of('\0');
      const auto* head = reinterpret_cast<const unsigned char*>(frame.data() + from);
      const std::size_t length_code = head[1] & 0x7f;
      const std::size_t header = length_code < 126 ? 6 : length_code == 126 ? 8 : 14;
      std::uint32_t key = 0;
      std::memcpy(&key, head + header - 4, 4);
      char* text = frame.data() + from + header;
      const std::size_t size = frame.size() - from - header;
      mask_bytes(text, size, key, 0);
      co_return co_await write(std::string_view(text, size), true);
    }
  }

  Task<Status> send_ping(std::string payload) override {
    if (payload.size() > 125) co_return fail("ping payload larger than 125 bytes");
    websocket::ping_data data(payload.data(), payload.data() + payload.size());
    auto [ec] = co_await ws.async_ping(data, as_tuple(use_awaitable));
    co_return write_outcome(ec, co_await asio::this_coro::cancellation_state);
  }

  Task<Status> send_close(unsigned code) override {
    websocket::close_reason reason;
    if (code != 0) reason.code = static_cast<websocket::close_code>(code);
    auto [ec] = co_await ws.async_close(reason, as_tuple(use_awaitable));
    if (ec == websocket::error::closed) co_return Status{};
    co_return write_outcome(ec, co_await asio::this_coro::cancellation_state);
  }
};

using PlainImpl = ImplOf<beast::tcp_stream>;
using TlsImpl = ImplOf<TlsStream>;

// Keeps the TLS context alive as long as the stream that uses it.
struct TlsHolder {
  explicit TlsHolder(const TrustStore& trust) : ctx(asio::ssl::context::tls_client) {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    trust.apply(ctx.native_handle());
    // A constant list, which OpenSSL refuses only when malformed.
    (void)SSL_CTX_set_ciphersuites(ctx.native_handle(), tls13_client_suites);
  }
  asio::ssl::context ctx;
};

template <class ImplT>
Task<WsResult<std::shared_ptr<WebSocket::Impl>>> upgrade(std::shared_ptr<ImplT> impl, const WsUrl& url,
                                                         const Headers& headers, const WsOptions& options) {
  auto& ws = impl->ws;
  impl->max_message = options.max_message;
  ws.read_message_max(options.max_message);
  ws.write_buffer_bytes(options.write_buffer);
  ws.auto_fragment(false);
  std::string agent = options.user_agent.empty() ? std::string(config::user_agent) : options.user_agent;
  ws.set_option(websocket::stream_base::decorator([headers, agent](websocket::request_type& req) {
    req.set(http::field::user_agent, agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, as_tuple(use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    const unsigned status = response.result_int();
    co_return std::unexpected(WsError{"WebSocket upgrade refused: HTTP " + std::to_string(status), status});
  }
  if (ec) co_return std::unexpected(plain_error(ec.message()));
  co_return std::shared_ptr<WebSocket::Impl>(std::move(impl));
}

Task<WsResult<tcp::resolver::results_type>> resolve(const WsUrl& url) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(plain_error(ec.message()));
  co_return results;
}

// Runs on the connection's strand from start to end.
Task<WsResult<std::shared_ptr<WebSocket::Impl>>> open(asio::strand<Executor> strand, WsUrl url, Headers headers,
                                                      WsOptions options, std::shared_ptr<TlsHolder> tls) {
  std::vector<tcp::endpoint> endpoints;
  if (url.host_is_ip) {
    endpoints.emplace_back(asio::ip::make_address(url.host), url.port);
  } else {
    auto found = co_await resolve(url);
    if (!found) co_return std::unexpected(found.error());
    for (const auto& entry : *found) endpoints.push_back(entry.endpoint());
  }

  if (!tls) {
    auto impl = std::make_shared<PlainImpl>(strand, strand);
    auto [ec, ep] = co_await beast::get_lowest_layer(impl->ws).async_connect(endpoints, as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(plain_error(ec.message()));
    no_delay(beast::get_lowest_layer(impl->ws));
    impl->descriptor = beast::get_lowest_layer(impl->ws).socket().native_handle();
    co_return co_await upgrade(impl, url, headers, options);
  }

  // The context must outlive the stream: the impl keeps the holder alive.
  struct Owned final : WebSocket::Impl {
    Owned(asio::strand<Executor> s, std::shared_ptr<TlsHolder> h)
        : Impl(s), holder(std::move(h)), inner(std::make_shared<TlsImpl>(s, s, holder->ctx.native_handle())) {}
    std::shared_ptr<TlsHolder> holder;
    std::shared_ptr<TlsImpl> inner;
    Task<Result<WsMessage>> read() override { return inner->read(); }
    Task<Status> write(std::string_view d, bool t) override { return inner->write(d, t); }
    Task<Status> write_in_place(std::string& d, bool t) override { return inner->write_in_place(d, t); }
    Task<Status> write_built(std::string& f) override { return inner->write_built(f); }
    Task<Status> send_ping(std::string p) override { return inner->send_ping(std::move(p)); }
    Task<Status> send_close(unsigned c) override { return inner->send_close(c); }
    std::uint64_t bytes_sent() const override { return inner->bytes_sent(); }
  };
  auto owned = std::make_shared<Owned>(strand, tls);
  auto& stream = owned->inner->ws.next_layer();
  auto [ec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(plain_error(ec.message()));
  no_delay(beast::get_lowest_layer(stream));
  owned->descriptor = beast::get_lowest_layer(stream).socket().native_handle();

  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (url.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
  }
  auto hec = co_await stream.handshake();
  if (hec) {
    std::string text = hec.message();
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    co_return std::unexpected(plain_error("TLS handshake failed: " + text));
  }
  auto upgraded = co_await upgrade(owned->inner, url, headers, options);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  co_return std::shared_ptr<WebSocket::Impl>(owned);
}

}  // namespace

Task<WsResult<WebSocket>> WebSocket::connect(std::string url_text, Headers headers, WsOptions options) {
  auto url = parse_ws_url(url_text);
  if (!url) co_return std::unexpected(plain_error(url.error()));
  if (auto ok = check_headers(headers); !ok) co_return std::unexpected(plain_error(ok.error()));
  std::shared_ptr<TlsHolder> tls;
  if (url->secure) {
    if (!options.trust) {
      auto trust = TrustStore::system();
      if (!trust) co_return std::unexpected(plain_error(trust.error()));
      options.trust = std::move(*trust);
    }
    tls = std::make_shared<TlsHolder>(*options.trust);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto opened = co_await run_on(strand, open(strand, std::move(*url), std::move(headers), options, tls));
  if (!opened) co_return std::unexpected(opened.error());
  co_return WebSocket(std::move(*opened));
}

WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

WebSocket WebSocket::share() const { return WebSocket(impl_); }

std::uint64_t WebSocket::bytes_sent() const { return impl_ ? impl_->bytes_sent() : 0; }

std::optional<SendProgress> WebSocket::send_progress() const {
  return impl_ ? tcp_send_progress(impl_->descriptor.load()) : std::nullopt;
}

Executor WebSocket::executor() const {
  if (!impl_) throw std::logic_error("WebSocket not connected");
  return impl_->strand;
}

// Each operation runs on the connection's strand. (No lambda is passed along
// here: g++ 12 mis-copies closures with captures across co_await.)
Task<Result<WsMessage>> WebSocket::receive() {
  if (!impl_) co_return fail("WebSocket closed");
  auto impl = impl_;
  co_return co_await run_on(impl->strand, impl->read());
}

Task<Status> WebSocket::send_text(std::string text) { co_return co_await send_text_in_place(text); }

Task<Status> WebSocket::send_text_in_place(std::string& text) {
  if (!impl_) co_return fail("WebSocket closed");
  auto impl = impl_;
  if (impl->strand.running_in_this_thread()) co_return co_await impl->write_in_place(text, true);
  co_return co_await run_on(impl->strand, impl->write_in_place(text, true));
}

Task<Status> WebSocket::send_built_frame(std::string& frame) {
  if (!impl_) co_return fail("WebSocket closed");
  if (!is_built_frame(frame)) co_return fail("not a built frame");
  auto impl = impl_;
  if (impl->strand.running_in_this_thread()) co_return co_await impl->write_built(frame);
  co_return co_await run_on(impl->strand, impl->write_built(frame));
}

Task<Status> WebSocket::send_text_from(const std::string& text) {
  if (!impl_) co_return fail("WebSocket closed");
  auto impl = impl_;
  if (impl->strand.running_in_this_thread()) co_return co_await impl->write(text, true);
  co_return co_await run_on(impl->strand, impl->write(text, true));
}

Task<Status> WebSocket::send_binary(std::string bytes) {
  if (!impl_) co_return fail("WebSocket closed");
  auto impl = impl_;
  if (impl->strand.running_in_this_thread()) co_return co_await impl->write_in_place(bytes, false);
  co_return co_await run_on(impl->strand, impl->write_in_place(bytes, false));
}

Task<Status> WebSocket::ping(std::string payload) {
  if (!impl_) co_return fail("WebSocket closed");
  auto impl = impl_;
  co_return co_await run_on(impl->strand, impl->send_ping(std::move(payload)));
}

Task<Status> WebSocket::close(unsigned code) {
  if (!impl_) co_return fail("WebSocket closed");
  auto impl = impl_;
  co_return co_await run_on(impl->strand, impl->send_close(code));
}

bool TextFrame::start(std::string& buffer) {
  buffer.assign(frame_header_room, '\0');
  return random_key(key_);
}

void TextFrame::mask(char* data, std::size_t size, std::size_t at) const { mask_bytes(data, size, key_, at); }

void TextFrame::append_base64(std::string& buffer, std::string_view bytes) {
  const std::size_t from = buffer.size();
  const std::size_t size = base64_encoded_size(bytes.size());
  const std::uint32_t key = key_from(key_, from - frame_header_room);
  buffer.resize_and_overwrite(from + size, [&](char* data, std::size_t) {
    (void)base64_encode_masked_to(bytes, data + from, key);
    return from + size;
  });
}

void TextFrame::finish(std::string& buffer) const {
  std::array<unsigned char, 14> header{};
  const std::size_t size = frame_header(header, true, buffer.size() - frame_header_room, key_);
  std::memcpy(buffer.data() + frame_header_room - size, header.data(), size);
}

bool is_built_frame(std::string_view message) {
  const std::size_t from = message.find_first_not_of('\0');
  if (from == std::string_view::npos || from >= frame_header_room || message[from] != '\x81') return false;
  if (message.size() - from < 2) return false;
  const auto code = static_cast<unsigned char>(message[from + 1]);
  if (!(code & 0x80)) return false;
  const std::size_t length_code = code & 0x7f;
  const std::size_t header = length_code < 126 ? 6 : length_code == 126 ? 8 : 14;
  return from + header == frame_header_room;
}

}  // namespace velmora::net
