/*
 * Test servers and the HubLinkTest fixture used by the hub integration tests. SilentServer accepts
 * TCP connections and holds them without a word. TlsTestServer runs a TLS accept loop on its own
 * io_context and thread, reads each request's head, then hands the stream to a subclass's serve:
 * EndlessServer streams a chunked body that never ends, and DeafHub streams WebSocket frames
 * without end. DeafService does a WebSocket upgrade over raw POSIX sockets and then reads nothing.
 * HubLinkTest starts the development hub, the HTTP client and a per-test directory, and tears them
 * down so that every coroutine ends before Core, the client and the io_context go.
 */
#include "integration/hub/fixture.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "support/drive.h"
#include "util/base64.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace velmora::testing {

SilentServer::SilentServer() {
  // Port 0 lets the system pick a free port on loopback; it is read back before the thread starts
  // running the accept chain.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

SilentServer::~SilentServer() {
  // The close runs on the server's own thread through post. Closing the acceptor cancels the
  // pending accept, whose handler then returns without queuing another, so io_.run runs out of
  // work and the join returns.
  asio::post(io_, [this] {
    acceptor_.close();
    held_.clear();
  });
  thread_.join();
}

void SilentServer::accept() {
  // The socket is heap-allocated and moved into the handler so it outlives the async accept. On
  // success it is kept in held_, never read or written, and the next accept is queued; any error
  // ends the chain.
  auto socket = std::make_unique<asio::ip::tcp::socket>(io_);
  auto* raw = socket.get();
  acceptor_.async_accept(*raw, [this, socket = std::move(socket)](boost::system::error_code ec) mutable {
    if (ec) return;
    held_.push_back(std::move(socket));
    ++accepted_;
    accept();
  });
}

TlsTestServer::TlsTestServer(const TestCa& ca, int receive_window) {
  tls_.use_certificate_chain(asio::buffer(ca.server_cert_pem));
  tls_.use_private_key(asio::buffer(ca.server_key_pem), asio::ssl::context::pem);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  // SO_RCVBUF is set on the listener before listen, so accepted connections inherit it.
  if (receive_window > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_window));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

void TlsTestServer::start() {
  // The accept loop is queued before the thread calls io_.run, so the context has work and run
  // does not return at once.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void TlsTestServer::stop() {
  // Stopping the context leaves the accept loop and every connection's coroutine suspended where
  // they are; the join waits for the thread to leave run.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Task<void> TlsTestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so a serve that never ends does not block further
    // accepts.
    asio::co_spawn(io_, run(std::move(socket)), asio::detached);
  }
}

Task<void> TlsTestServer::run(asio::ip::tcp::socket socket) {
  using asio::as_tuple;
  using asio::use_awaitable;
  TlsServerStream stream(std::move(socket), tls_);
  // A failed handshake, or a head whose blank line never arrives, drops the connection silently.
  // `head` may hold bytes past the blank line, since async_read_until can read beyond its
  // delimiter.
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable)); ec)
    co_return;
  std::string head;
  if (auto [ec, n] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", as_tuple(use_awaitable));
      ec)
    co_return;
  // `stream` lives in this frame, and serve's reference to it stays valid because serve is awaited
  // here.
  auto served = serve(stream, std::move(head));
  co_await std::move(served);
}

Task<void> EndlessServer::serve(TlsServerStream& stream, std::string) {
  using asio::as_tuple;
  using asio::use_awaitable;
  ++requests_;
  // Frames data as one HTTP chunk: hex size, CRLF, data, CRLF. The 18-byte opening
  // `{"notifications":[` gets the size "12".
  auto chunk = [](const std::string& data) {
    char size[16];
    const int digits = std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size, digits) + "\r\n" + data + "\r\n";
  };
  const std::string opening =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunk(R"({"notifications":[)");
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(opening), as_tuple(use_awaitable)); ec) co_return;
  // Each entry is 20 bytes, so the loop stops at exactly 3000 entries, 60000 bytes, sent as a
  // chunk of size "ea60". The array is never closed.
  std::string entries;
  while (entries.size() < 60'000) entries += R"({"id":1,"lu":false},)";
  const std::string more = chunk(entries);
  for (;;) {
    // The same chunk is written until a write fails, as it does once the client leaves. written_
    // counts only the entries of chunks that were fully written.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(more), as_tuple(use_awaitable));
    if (ec) break;
    written_ += entries.size();
  }
  // Counted once per connection whose writes ended, whatever the error.
  ++dropped_;
}

std::string upgrade_answer(const std::string& head) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The header name is found case-insensitively in a lowered copy, and the value is then taken
  // from the original head at the same offset, since lowering keeps lengths; 18 is the length of
  // "sec-websocket-key:".
  const auto at = lower.find("sec-websocket-key:") + 18;
  std::string key = head.substr(at, lower.find("\r\n", at) - at);
  std::erase(key, ' ');
  // As the WebSocket handshake requires, the key with spaces removed is joined to the protocol's
  // fixed GUID, hashed with SHA-1, and base64-encoded as Sec-WebSocket-Accept.
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  unsigned digest_size = 0;
  EVP_Digest(key.data(), key.size(), digest, &digest_size, EVP_sha1(), nullptr);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size)) + "\r\n\r\n";
}

DeafService::DeafService() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int window = 16 << 10;  // inherited by the connection
  (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The kernel picks the loopback port, which getsockname reads back; any failure throws before
  // the thread starts.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("service sourd : écoute impossible");
  port_ = ntohs(address.sin_port);
  // Serves a single connection: reads until the head's blank line, sends the upgrade answer once,
  // and returns without reading more. The socket stays open until the destructor closes it after
  // the join.
  thread_ = std::thread([this] {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    connection_ = connection;
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = upgrade_answer(head);
    (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
}

DeafService::~DeafService() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting
  thread_.join();
  ::close(listener_);
  if (connection_ >= 0) ::close(connection_);
}

// After the upgrade answer, numbers the connection and sends "req" frames until a write fails.
// Each id is unique by connection and sequence, padded with id_size 'x' bytes. With 16384 bytes of
// padding the JSON stays under 65536 bytes, so the 16-bit length holds it.
Task<void> DeafHub::serve(TlsServerStream& stream, std::string head) {
  using asio::as_tuple;
  using asio::use_awaitable;
  const std::string answer = upgrade_answer(head);
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), as_tuple(use_awaitable)); ec) co_return;
  const std::size_t connection = ++connections_;
  const std::string padding(id_size, 'x');
  for (std::size_t n = 0;; ++n) {
    const std::string id = "c" + std::to_string(connection) + "-" + std::to_string(n) + "-" + padding;
    const std::string text = dump_compact(Json{{"t", "req"}, {"id", id}, {"svc", "ollama"}});
    // An unmasked text frame, as a server sends, its length in 16 bits.
    const std::string frame = std::string{'\x81', static_cast<char>(126), static_cast<char>(text.size() >> 8),
                                          static_cast<char>(text.size() & 0xff)} +
                              text;
    if (auto [ec, k] = co_await asio::async_write(stream, asio::buffer(frame), as_tuple(use_awaitable)); ec) co_return;
  }
}

HubLinkTest::HubLinkTest() {
  auto started = devhub::DevHub::start();
  // A failure in starting the hub or building the client throws, which fails the test before its
  // body runs.
  if (!started) throw std::runtime_error(started.error());
  hub = std::move(*started);
  hub->add_token(test_token, devhub::Account{"Camille Martin", true, "PC de test"});
  auto client = net::HttpClient::create(io.get_executor(), net::ClientOptions{.extra_roots = {hub->ca_pem()}});
  if (!client) throw std::runtime_error(client.error());
  http = std::move(*client);
  // The directory name joins suite, test and process id, so tests do not share files; any leftover
  // from an earlier run is wiped first.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir = std::filesystem::temp_directory_path() /
        (std::string("velmora-hub-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  links.auth = auth;
}

HubLinkTest::~HubLinkTest() {
  // Every task unwinds before Core goes: a frame left for the io_context's
  // destructor could outlive the last reference to what it uses.
  for (const auto& t : tasks) t.abort();
  (void)run_until([&] { return std::ranges::all_of(tasks, [](const AbortHandle& t) { return t.finished(); }); });
  // So do detached tasks (a notification count in flight, say): Core must go
  // before the io_context whose services its strand uses.
  (void)run_until([&] { return !core || core.use_count() == 1; });
  // Core goes before the client it uses. The clock's pending work is settled, the blocking pool
  // joined, and only then is the directory removed.
  core.reset();
  http.reset();
  ManualClock::settle(io);
  blocking.join();
  std::filesystem::remove_all(dir);
}

void HubLinkTest::make_core(std::optional<std::string> hub_url, bool with_desktop) {
  Settings settings;
  settings.hub_url = hub_url.value_or(hub->url());
  auto saved = save_settings(dir, settings);
  // On failure the assertion returns from make_core early, leaving `core` unset.
  ASSERT_TRUE(saved) << saved.error();
  CoreParts parts;
  // Core gets the fake desktop only when with_desktop; it shares the fixture's client, sink,
  // clock, executors and directory.
  if (with_desktop) parts.app = desktop;
  parts.events = sink;
  parts.data_dir = dir;
  parts.local_dir = dir;
  parts.http_client = http;
  parts.executor = io.get_executor();
  parts.blocking_executor = blocking.get_executor();
  parts.clock = &clock;
  core = Core::create(std::move(parts));
}

void HubLinkTest::start_supervisor() {
  // Kept in `tasks` so the destructor can abort it and wait for it to finish.
  tasks.push_back(spawn_abortable(io.get_executor(), "superviseur", hub::hub_supervisor(core, links)));
}

void HubLinkTest::start_login() {
  tasks.push_back(spawn_abortable(io.get_executor(), "connexion", auth::device_login(core, auth)));
}

bool HubLinkTest::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return testing::drive_until(io, done, limit);
}

std::string HubLinkTest::login_code() const {
  // Returns everything after the first "code=" in the login window's address, or an empty string
  // when there is no window or no code.
  auto window = desktop->window("connexion");
  if (!window) return {};
  const std::string& url = window->options.url;
  auto at = url.find("code=");
  return at == std::string::npos ? std::string() : url.substr(at + 5);
}

}  // namespace velmora::testing
