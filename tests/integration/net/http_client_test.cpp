#include "net/http_client.h"
#include "integration/net/test_server.h"
#include "support/closing_server.h"
#include "support/drive.h"
#include "util/wake_signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

namespace velmora::net {
namespace {

using velmora::testing::eventually;

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Exchange;
using testing::HttpTestServer;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

Request get(std::string url) { return Request("GET", std::move(url)); }

// A copy of `r` changed by `edit`, so that a request can be built in one expression.
template <class F>
Request with(Request r, F edit) {
  edit(r);
  return r;
}

Task<bool> send_chunk(Exchange& ex, std::string_view data) {
  char size[32];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string frame(size, end);
  frame += "\r\n";
  frame += data;
  frame += "\r\n";
  co_return co_await ex.write(frame);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = make_client(); }

  std::shared_ptr<HttpClient> make_client(ClientOptions options = {}) {
    auto made = HttpClient::create(runtime.executor(), std::move(options));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  Runtime runtime{2, 2};
  std::shared_ptr<HttpClient> client;  // declared after the runtime: destroyed first
};

// The server sends each part only once the client has received everything
// before it, so the body can only complete if chunks reach the caller while
// the response is still open; nothing depends on how the bytes are timed.
TEST_F(HttpClientTest, StreamsChunksAndReusesTheConnection) {
  const std::vector<std::string> parts = {"premier morceau ", "deuxième ", "et le dernier"};
  WakeSignal part_received;
  std::atomic<bool> server_gave_up{false};
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    if (ex.request.target == "/stream") {
      co_await ex.write("HTTP/1.1 200 OK\r\nX-Test: oui\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (const auto& p : parts) {
        co_await send_chunk(ex, p);
        // A real-time bound only: a client that holds chunks back fails here.
        auto got = co_await (part_received.wait() || ex.sleep(30s));
        if (got.index() != 0) {
          server_gave_up = true;
          ex.close_after = true;
          co_return;
        }
      }
      co_await ex.write("0\r\n\r\n");
    } else {
      co_await ex.respond(200, R"({"ok":true})", "Content-Type: application/json\r\n");
    }
  });

  auto body = run([&]() -> Task<std::string> {
    auto stream = co_await client->send(get(server.url("/stream")));
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) co_return "";
    EXPECT_EQ(stream->head().status, 200u);
    EXPECT_EQ(stream->head().header("x-test"), "oui");
    EXPECT_EQ(stream->head().final_url, server.url("/stream"));
    std::string all;
    std::size_t expected = 0, next_part = 0;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      EXPECT_TRUE(chunk) << chunk.error();
      if (!chunk || !*chunk) break;
      all += **chunk;
      while (next_part < parts.size() && all.size() >= expected + parts[next_part].size()) {
        expected += parts[next_part++].size();
        part_received.raise();
      }
    }
    co_return all;
  }());
  EXPECT_FALSE(server_gave_up) << "a part was held back until more of the body arrived";
  EXPECT_EQ(body, parts[0] + parts[1] + parts[2]);

  auto second = run(client->fetch(get(server.url("/json"))));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->body, R"({"ok":true})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(seen[1].header("user-agent"), "velmora-launcher/0.5.0");
  EXPECT_EQ(client->active_transfers(), 0u);
}

// A chunk writer sees the final answer's body only (not a redirect's), each
// byte once and in order; every chunk handed over was started and finished by
// it, one at a time, and (the length being announced) holds no more body than
// it was started for, which is never more than a chunk (a quarter of a MiB)
// and one more of curl's pieces: a writer's buffers stay the size of what
// they carry.
TEST_F(HttpClientTest, AChunkWriterShapesEveryChunk) {
  const std::string body = pattern(3u << 20);
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    if (ex.request.target == "/ailleurs")
      co_await ex.respond(302, "déplacé", "Location: /corps\r\n");
    else
      co_await ex.respond(200, body);
  });
  struct Brackets final : ChunkWriter {
    std::vector<std::size_t> rooms;
    bool open = false, nested = false;
    std::string start(std::size_t body_size) override {
      nested |= open;
      open = true;
      rooms.push_back(body_size);
      return "<";
    }
    void append(std::string& chunk, std::string_view bytes) override { chunk += bytes; }
    void finish(std::string& chunk) override {
      chunk += ">";
      open = false;
    }
  };
  auto writer = std::make_shared<Brackets>();
  auto chunks = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto stream =
        co_await client->send(with(get(server.url("/ailleurs")), [&](Request& r) { r.chunk_writer = writer; }));
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) co_return out;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      EXPECT_TRUE(chunk) << chunk.error();
      if (!chunk || !*chunk) break;
      out.push_back(std::move(**chunk));
    }
    co_return out;
  }());
  ASSERT_EQ(writer->rooms.size(), chunks.size());
  EXPECT_FALSE(writer->nested);
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& c = chunks[i];
    ASSERT_TRUE(c.size() > 2 && c.front() == '<' && c.back() == '>') << i;
    EXPECT_LE(c.size() - 2, writer->rooms[i]);
    EXPECT_LE(writer->rooms[i], (256u << 10) + CURL_MAX_WRITE_SIZE) << i;
    joined += c.substr(1, c.size() - 2);
  }
  EXPECT_EQ(joined, body);
}

TEST_F(HttpClientTest, PausesWhileTheCallerDoesNotRead) {
  constexpr std::size_t piece = 1 << 20;
  constexpr std::size_t pieces = 96;
  const std::string block = pattern(piece);
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece * pieces) + "\r\n\r\n");
    for (std::size_t i = 0; i < pieces; ++i)
      if (!co_await ex.write(block)) co_return;
  });

  run([&]() -> Task<void> {
    auto stream = co_await client->send(get(server.url("/big")));
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) co_return;
    for (int i = 0; i < 1000 && !stream->receive_paused(); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(stream->receive_paused());
    if (!stream->receive_paused()) co_return;
    // Only what the buffers hold has left the server; the rest waits for us.
    EXPECT_LT(server.bytes_written(), piece * pieces / 2);
    std::size_t total = 0;
    bool intact = true;
    std::string buffer;  // reused: its storage goes back to the transfer
    for (;;) {
      auto more = co_await stream->next_chunk_into(buffer);
      EXPECT_TRUE(more) << more.error();
      if (!more || !*more) break;
      for (std::size_t i = 0; i < buffer.size(); i += 4099) intact = intact && buffer[i] == block[(total + i) % piece];
      total += buffer.size();
    }
    EXPECT_EQ(total, piece * pieces);
    EXPECT_TRUE(intact);
  }());
}

// A paused transfer keeps its socket registered while it waits for its
// reader. Abandoning it must still let go of that registration before the
// socket closes: a later connection given the same descriptor number would
// otherwise never be watched, and its request would hang.
TEST_F(HttpClientTest, AbandoningAPausedBodyLeavesLaterConnectionsWatched) {
  constexpr std::size_t piece = 1 << 20;
  constexpr std::size_t pieces = 64;
  const std::string block = pattern(piece);
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    if (ex.request.target == "/big") {
      co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece * pieces) + "\r\n\r\n");
      for (std::size_t i = 0; i < pieces; ++i)
        if (!co_await ex.write(block)) co_return;
      co_return;
    }
    ex.close_after = true;  // every later request on a new connection
    co_await ex.respond(200, "petit", "Connection: close\r\n");
  });

  // curl's connect timer would run an unwatched socket after 15 s; with this
  // one it never does, so the fault shows as a request that does not end.
  auto patient = make_client(ClientOptions{.connect_timeout = 600s});
  run([&]() -> Task<void> {
    auto stream = co_await patient->send(get(server.url("/big")));
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) co_return;
    for (int i = 0; i < 1000 && !stream->receive_paused(); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(stream->receive_paused());
  }());  // the paused stream is dropped here
  EXPECT_TRUE(eventually([&] { return server.closed() == 1; }));
  EXPECT_TRUE(eventually([&] { return patient->active_transfers() == 0; }));

  for (int i = 0; i < 4; ++i) {
    // A real-time bound only: a request on an unwatched socket never ends.
    auto outcome = run([&]() -> Task<std::variant<Result<Response>, std::monostate>> {
      co_return co_await (patient->fetch(get(server.url("/small"))) || sleep_for(30s));
    }());
    ASSERT_EQ(outcome.index(), 0u) << "request " << i << " hung";
    const auto& response = std::get<0>(outcome);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "petit");
  }
  EXPECT_EQ(server.connections(), 5u);
}

// curl's own timer ends a connect that gets no answer: the listener's queue is
// full, so its SYN is dropped and only the connect time-out can end it.
TEST_F(HttpClientTest, ConnectTimeOutEndsAnUnansweredConnect) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  auto impatient = make_client(ClientOptions{.connect_timeout = 300ms});
  auto outcome = run([&]() -> Task<std::variant<Result<Response>, std::monostate>> {
    co_return co_await (impatient->fetch(get(url)) || sleep_for(30s));
  }());
  ASSERT_EQ(outcome.index(), 0u) << "the connect was never given up";
  const auto& response = std::get<0>(outcome);
  // curl words it "Connection timeout after …" or "Timeout was reached" by
  // where the connect stands; the failure within the bound is what counts.
  ASSERT_FALSE(response);
  EXPECT_EQ(impatient->active_transfers(), 0u);
  ::close(filler);
  ::close(listener);
}

// A resource of 100 bytes answering Range like a file server; "/cut" stops after 40 bytes.
Task<void> ranged_file(Exchange& ex, const std::string& file) {
  auto range = ex.request.header("range");
  if (ex.request.target == "/cut") {
    co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + file.substr(0, 40));
    ex.close_after = true;
    co_return;
  }
  if (!range) {
    co_await ex.respond(200, file);
    co_return;
  }
  std::size_t from = std::stoul(range->substr(std::string("bytes=").size()));
  if (from >= file.size()) {
    co_await ex.respond(416, "", "Content-Range: bytes */100\r\n");
    co_return;
  }
  co_await ex.respond(206, file.substr(from), "Content-Range: bytes " + std::to_string(from) + "-99/100\r\n");
}

TEST_F(HttpClientTest, ResumesACutBodyWithARange) {
  const std::string file = pattern(100);
  HttpTestServer server([&](Exchange& ex) { return ranged_file(ex, file); });

  run([&]() -> Task<void> {
    std::string got;
    auto first = co_await client->send(get(server.url("/cut")));
    EXPECT_TRUE(first) << first.error();
    if (!first) co_return;
    EXPECT_EQ(first->head().content_length, 100u);
    std::optional<std::string> failure;
    for (;;) {
      auto chunk = co_await first->next_chunk();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (!*chunk) break;
      got += **chunk;
    }
    EXPECT_TRUE(failure.has_value()) << "a body cut short must end with an error";
    EXPECT_EQ(got, file.substr(0, 40));

    Request resume = get(server.url("/file"));
    resume.headers.emplace_back("Range", "bytes=40-");
    auto rest = co_await client->fetch(resume);
    EXPECT_TRUE(rest) << rest.error();
    EXPECT_EQ(rest->head.status, 206u);
    EXPECT_EQ(got + rest->body, file);

    Request past_end = get(server.url("/file"));
    past_end.headers.emplace_back("Range", "bytes=100-");
    auto done = co_await client->fetch(past_end);
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(done->head.status, 416u);
  }());
}

TEST_F(HttpClientTest, BodyCapRefusesAnnouncedAndStreamedExcess) {
  struct Case {
    std::string target;
    bool expect_ok;
  };
  // "/announced/N" announces N bytes and sends them only if the client asks for
  // more after the head; "/chunked/N" sends N bytes in pieces of 300 without a length.
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    const auto& target = ex.request.target;
    const auto n = std::stoul(target.substr(target.rfind('/') + 1));
    if (target.starts_with("/announced/")) {
      co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
      co_await ex.sleep(100ms);
      co_await ex.write(std::string(n, 'x'));
    } else {
      co_await ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t sent = 0; sent < n; sent += 300)
        if (!co_await send_chunk(ex, std::string(std::min<std::size_t>(300, n - sent), 'y'))) co_return;
      co_await ex.write("0\r\n\r\n");
    }
  });
  const Case cases[] = {
      {"/announced/1000", true},
      {"/announced/1001", false},
      {"/chunked/1000", true},
      {"/chunked/1500", false},
  };
  for (const auto& c : cases) {
    auto got = run(client->fetch(with(get(server.url(c.target)), [](Request& r) { r.max_body = 1000; })));
    EXPECT_EQ(got.has_value(), c.expect_ok) << c.target;
    if (got) {
      EXPECT_EQ(got->body.size(), 1000u) << c.target;
    }
    if (!got) {
      EXPECT_NE(got.error().find("limite de 1000 octets"), std::string::npos) << got.error();
    }
  }

  // An announced excess fails at the head, before any of the body is read.
  HttpTestServer silent([&](Exchange& ex) -> Task<void> {
    co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n");
    co_await ex.wait_closed();
  });
  auto head = run(client->send(with(get(silent.url("/x")), [](Request& r) { r.max_body = 1000; })));
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("limite"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return silent.closed() == 1; }));
}

TEST_F(HttpClientTest, TimeOutCoversTheHeadAndAStalledBody) {
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    if (ex.request.target == "/stall") co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    co_await ex.wait_closed();  // never more
  });

  auto silent = run(client->send(with(get(server.url("/silent")), [](Request& r) { r.timeout = 300ms; })));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "délai de la requête dépassé (300 ms)");

  run([&]() -> Task<void> {
    auto request = with(get(server.url("/stall")), [](Request& r) { r.timeout = 300ms; });
    auto stream = co_await client->send(std::move(request));
    EXPECT_TRUE(stream) << stream.error();
    // Whatever part of the ten bytes arrived before the deadline comes first,
    // then the time-out; how much arrived depends on scheduling, not the order.
    std::string got;
    Result<std::optional<std::string>> next;
    for (;;) {
      next = co_await stream->next_chunk();
      if (!next || !*next) break;
      got += **next;
    }
    EXPECT_TRUE(std::string_view("0123456789").starts_with(got)) << got;
    EXPECT_FALSE(next);
    if (!next) {
      EXPECT_EQ(next.error(), "délai de la requête dépassé (300 ms)");
    }
  }());
  EXPECT_TRUE(eventually([&] { return server.closed() == 2; })) << server.closed() << " of " << server.connections();
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineStopsTheTransfer) {
  std::atomic<bool> server_write_failed{false};
  WakeSignal request_seen;
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    if (ex.request.target == "/silent") {
      request_seen.raise();
      co_await ex.wait_closed();
      co_return;
    }
    co_await ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (;;) {
      if (!co_await send_chunk(ex, std::string(1000, 'z'))) break;
      co_await ex.sleep(5ms);
    }
    server_write_failed = true;
  });

  // Mid-body: the reader is cancelled while it waits for the next chunk.
  std::atomic<std::size_t> received{0};
  run([&]() -> Task<void> {
    auto stream = co_await client->send(get(server.url("/endless")));
    EXPECT_TRUE(stream) << stream.error();
    WakeSignal got_some;
    auto reader = [&]() -> Task<void> {
      for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk || !*chunk) co_return;
        received += (*chunk)->size();
        got_some.raise();
      }
    };
    auto outcome = co_await (reader() || got_some.wait());
    EXPECT_EQ(outcome.index(), 1u) << "the endless body ended";
  }());
  EXPECT_GT(received.load(), 0u);
  // The connection is closed: the server's next write fails.
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return server_write_failed.load(); }));

  // Before the head: send() itself is cancelled once the server has the request.
  run([&]() -> Task<void> {
    auto outcome = co_await (client->send(get(server.url("/silent"))) || request_seen.wait());
    EXPECT_EQ(outcome.index(), 1u);
  }());
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return server.closed() == 2; }));
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  HttpTestServer other([&](Exchange& ex) -> Task<void> { co_await ex.respond(200, "ailleurs"); });
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    const auto& target = ex.request.target;
    if (target == "/elsewhere")
      co_await ex.respond(302, "moved", "Location: " + std::string(other.url("/landing")) + "\r\n");
    else if (target == "/other-host")
      co_await ex.respond(307, "", "Location: http://localhost:" + std::to_string(other.port()) + "/named\r\n");
    else if (target == "/local")
      co_await ex.respond(301, "", "Location: " + std::string("/landing?x=1") + "\r\n");
    else if (target == "/ftp")
      co_await ex.respond(302, "", "Location: " + std::string("ftp://127.0.0.1/file") + "\r\n");
    else if (target == "/see-other")
      co_await ex.respond(303, "", "Location: " + std::string("/landing") + "\r\n");
    else if (target == "/loop")
      co_await ex.respond(302, "", "Location: " + std::string("/loop") + "\r\n");
    else
      co_await ex.respond(200, "ici");
  });
  const Headers credentials = {{"Authorization", "Bearer vlm_secret"}, {"Cookie", "session=1"}, {"X-Other", "kept"}};

  auto away = run(client->fetch(with(get(server.url("/elsewhere")), [&](Request& r) { r.headers = credentials; })));
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->body, "ailleurs");
  EXPECT_EQ(away->head.final_url, other.url("/landing"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization"));
  EXPECT_FALSE(other.requests()[0].header("cookie"));
  EXPECT_EQ(other.requests()[0].header("x-other"), "kept");

  // Same address, other host name: still another origin.
  auto named = run(client->fetch(with(get(server.url("/other-host")), [&](Request& r) { r.headers = credentials; })));
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(other.requests()[1].target, "/named");
  EXPECT_FALSE(other.requests()[1].header("authorization"));
  EXPECT_FALSE(other.requests()[1].header("cookie"));

  auto local = run(client->fetch(with(get(server.url("/local")), [&](Request& r) { r.headers = credentials; })));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->head.final_url, server.url("/landing?x=1"));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer vlm_secret");
  EXPECT_EQ(server.requests().back().header("cookie"), "session=1");

  Request head("HEAD", server.url("/see-other"));
  auto see_other = run(client->fetch(head));
  ASSERT_TRUE(see_other) << see_other.error();
  EXPECT_EQ(server.requests().back().method, "HEAD");
  EXPECT_EQ(server.requests().back().target, "/landing");

  auto ftp = run(client->fetch(get(server.url("/ftp"))));
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().find("(http ou https uniquement)"), std::string::npos) << ftp.error();

  auto loop = run(client->fetch(get(server.url("/loop"))));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "trop de redirections (10)");

  auto unfollowed =
      run(client->fetch(with(get(server.url("/elsewhere")), [](Request& r) { r.follow_redirects = false; })));
  ASSERT_TRUE(unfollowed) << unfollowed.error();
  EXPECT_EQ(unfollowed->head.status, 302u);
  EXPECT_EQ(other.requests().size(), 2u);
}

// An upload is answered by the address it was sent to or fails: a redirect
// would either drop the body and report a GET's answer, or send the body on.
// A redirect naming user info is refused whatever the request.
TEST_F(HttpClientTest, RedirectsOfUploadsAndToUserInfoAreRefused) {
  HttpTestServer other([&](Exchange& ex) -> Task<void> { co_await ex.respond(200, "ailleurs"); });
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    const auto& target = ex.request.target;
    if (target.starts_with("/moved/")) {
      const unsigned status = std::stoul(target.substr(7));
      co_await ex.respond(status, "", "Location: " + other.url("/landing") + "\r\n");
    } else if (target == "/user-info") {
      co_await ex.respond(302, "", "Location: http://user:secret@127.0.0.1:" + std::to_string(other.port()) + "/x\r\n");
    } else if (target == "/user-only") {
      co_await ex.respond(302, "", "Location: http://user@localhost:" + std::to_string(other.port()) + "/x\r\n");
    } else {
      co_await ex.respond(200, "ici");
    }
  });
  auto streamed = [](std::uint64_t length) {
    auto given = std::make_shared<bool>(false);
    return BodySource{length, [given, length]() -> Task<Result<std::string>> {
                        if (std::exchange(*given, true)) co_return std::string();
                        co_return std::string(length, 'b');
                      }};
  };
  struct Case {
    const char* method;
    unsigned status;
    bool stream;
  };
  const Case cases[] = {
      {"POST", 301, false}, {"POST", 302, false}, {"POST", 303, false}, {"POST", 307, false},
      {"PUT", 308, false},  {"POST", 302, true},  {"POST", 303, true},  {"PUT", 307, true},
  };
  for (const auto& c : cases) {
    Request upload(c.method, server.url("/moved/" + std::to_string(c.status)));
    if (c.stream)
      upload.body_stream = streamed(3000);
    else
      upload.body = "payload";
    auto got = run(client->fetch(upload));
    ASSERT_FALSE(got) << c.method << " " << c.status;
    EXPECT_EQ(got.error(),
              "requête avec un corps redirigée (HTTP " + std::to_string(c.status) + ") : redirection non suivie");
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));

  // Without a body the same redirect is followed.
  auto followed = run(client->fetch(get(server.url("/moved/307"))));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "ailleurs");

  for (const char* target : {"/user-info", "/user-only"}) {
    auto refused = run(client->fetch(get(server.url(target))));
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), "redirection refusée : adresse avec identifiants");
  }
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusesInjectionBeforeSendingAnything) {
  HttpTestServer server([&](Exchange& ex) -> Task<void> { co_await ex.respond(200, ""); });
  struct Case {
    std::string method;
    std::string url;
    Headers headers;
    std::string error;
  };
  const std::string url = server.url("/");
  const Case cases[] = {
      {"GET\r\nX-Injected: 1", url, {}, "méthode HTTP invalide"},
      {"GET /evil HTTP/1.1\r\n\r\nGET", url, {}, "méthode HTTP invalide"},
      {"", url, {}, "méthode HTTP invalide"},
      {"GET", url, {{"X-A", "1\r\nX-Injected: 1"}}, "valeur d'en-tête HTTP invalide"},
      {"GET", url, {{"X-A", "1\nX-Injected: 1"}}, "valeur d'en-tête HTTP invalide"},
      {"GET", url, {{"Authorization", std::string("Bearer a\0b", 10)}}, "valeur d'en-tête HTTP invalide"},
      {"GET", url, {{"X-A\r\nX-Injected", "1"}}, "nom d'en-tête HTTP invalide"},
      {"GET", url, {{"", "1"}}, "nom d'en-tête HTTP invalide"},
      {"GET", server.url("/a\r\nX-Injected: 1"), {}, "adresse invalide : espace ou caractère de contrôle"},
      {"GET", "file:///etc/passwd", {}, "adresse refusée (http ou https uniquement) : file"},
  };
  for (const auto& c : cases) {
    auto got = run(client->fetch(with(Request(c.method, c.url), [&](Request& r) { r.headers = c.headers; })));
    ASSERT_FALSE(got) << c.method;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0u);

  // An extension method in lower case is sent unchanged.
  auto lower = run(client->fetch(Request("get", server.url("/"))));
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_EQ(server.requests().back().method, "get");
}

TEST_F(HttpClientTest, StreamsARequestBodyWithItsLength) {
  HttpTestServer server(
      [&](Exchange& ex) -> Task<void> { co_await ex.respond(201, std::to_string(ex.request.body.size())); });
  const std::string block = pattern(1 << 20);

  auto pieces_of = [&](int count, std::uint64_t length) {
    auto given = std::make_shared<int>(0);
    return BodySource{length, [given, count, &block]() -> Task<Result<std::string>> {
                        if (*given == count) co_return std::string();
                        ++*given;
                        co_return block;
                      }};
  };
  Request put("PUT", server.url("/blob"));
  put.headers = {{"Content-Length", "999"}};
  put.body_stream = pieces_of(3, 3 * block.size());
  auto sent = run(client->fetch(put));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->head.status, 201u);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("content-length"), std::to_string(3 * block.size()));
  EXPECT_FALSE(seen.header("transfer-encoding"));
  EXPECT_FALSE(seen.header("content-type"));
  EXPECT_EQ(seen.body, block + block + block);

  Request short_post("POST", server.url("/blob"));
  short_post.body_stream = pieces_of(1, 2 * block.size());
  auto short_body = run(client->fetch(short_post));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), "corps de la requête plus court que sa longueur annoncée");
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));

  Request json("POST", server.url("/json"));
  set_json_body(json, Json{{"machine", "PC"}, {"a", 1}});
  ASSERT_TRUE(run(client->fetch(json)));
  EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
  EXPECT_EQ(server.requests().back().body, R"({"a":1,"machine":"PC"})");
}

TEST_F(HttpClientTest, HttpsTrustsOnlyTheStoreItWasGiven) {
  const auto ca = testing::TestCa::create();
  HttpTestServer server([&](Exchange& ex) -> Task<void> { co_await ex.respond(200, "secret"); }, &ca);

  auto refused = run(client->fetch(get(server.url("/"))));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

  auto trusting = make_client(ClientOptions{.extra_roots = {ca.ca_cert_pem}});
  auto ok = run(trusting->fetch(get(server.url("/"))));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "secret");

  // A trusted certificate that names another host is refused.
  const auto elsewhere = testing::TestCa::create({"ailleurs.test"}, {});
  HttpTestServer misnamed([&](Exchange& ex) -> Task<void> { co_await ex.respond(200, "x"); }, &elsewhere);
  auto trusting_other = make_client(ClientOptions{.extra_roots = {elsewhere.ca_cert_pem}});
  auto wrong_name = run(trusting_other->fetch(get(misnamed.url("/"))));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().find("127.0.0.1"), std::string::npos) << wrong_name.error();
}

// A request that must stay on https never sends anything in the clear: a
// redirect to http fails before its target hears of it.
TEST_F(HttpClientTest, HttpsOnlyRequestsRefuseHttpBeforeSendingAnything) {
  HttpTestServer clear([&](Exchange& ex) -> Task<void> { co_await ex.respond(200, "en clair"); });
  const auto ca = testing::TestCa::create();
  HttpTestServer secure(
      [&](Exchange& ex) -> Task<void> {
        if (ex.request.target == "/to-http")
          co_await ex.respond(302, "", "Location: " + clear.url("/paquet") + "\r\n");
        else if (ex.request.target == "/to-https")
          co_await ex.respond(301, "", "Location: /landing\r\n");
        else
          co_await ex.respond(200, "chiffré");
      },
      &ca);
  auto trusting = make_client(ClientOptions{.extra_roots = {ca.ca_cert_pem}});
  auto https_only = [](std::string url) { return with(get(std::move(url)), [](Request& r) { r.https_only = true; }); };

  auto redirected = run(trusting->fetch(https_only(secure.url("/to-http"))));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "redirection refusée (https uniquement) : http");
  auto direct = run(trusting->fetch(https_only(clear.url("/paquet"))));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "adresse refusée (https uniquement) : http");
  EXPECT_EQ(clear.connections(), 0u);

  auto within = run(trusting->fetch(https_only(secure.url("/to-https"))));
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->body, "chiffré");
  EXPECT_EQ(within->head.final_url, secure.url("/landing"));

  // The same redirect without the restriction does reach the clear server.
  auto followed = run(trusting->fetch(get(secure.url("/to-http"))));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "en clair");
  EXPECT_EQ(clear.requests().size(), 1u);
}

// A server that ends each connection after one answer, without saying so: the
// client reuses the connection and finds it closed, reset once its next
// request is sent there, or reset right after the answer, as that request may be going out (libcurl then fails
// the send itself: "Broken pipe"). Every request must still get its answer, on
// a fresh connection.
TEST_F(HttpClientTest, ConnectionsTheServerEndsLoseNoRequest) {
  using testing::ClosingServer;
  struct Case {
    const char* name;
    ClosingServer::Ending ending;
    unsigned concurrency;
  };
  const Case cases[] = {
      {"fermée après la réponse", ClosingServer::Ending::close, 1},
      {"fermée après la réponse", ClosingServer::Ending::close, 8},
      {"fermée après la réponse", ClosingServer::Ending::close, 64},
      {"réinitialisée à la requête suivante", ClosingServer::Ending::on_next_request, 1},
      {"réinitialisée après la réponse", ClosingServer::Ending::reset, 8},
      {"réinitialisée après la réponse", ClosingServer::Ending::reset, 64},
  };
  constexpr unsigned total = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.concurrency) + " à la fois");
    ClosingServer server(c.ending);
    auto fresh = make_client();
    std::atomic<unsigned> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    auto worker = [&]() -> Task<void> {
      while (next++ < total) {
        auto answer = co_await fresh->fetch(get(server.url("/")));
        if (answer && answer->head.status == 200 && answer->body == "ok") continue;
        std::lock_guard lock(mutex);
        failures.push_back(answer ? "HTTP " + std::to_string(answer->head.status) : answer.error());
      }
    };
    std::vector<std::future<void>> workers;
    for (unsigned i = 0; i < c.concurrency; ++i)
      workers.push_back(asio::co_spawn(runtime.executor(), worker(), asio::use_future));
    for (auto& w : workers) w.get();
    EXPECT_TRUE(failures.empty()) << failures.size() << " requests lost, the first: " << failures.front();
    EXPECT_EQ(server.answered(), total);
    EXPECT_EQ(server.connections(), total);  // one answer each
  }
}

// A request whose body the server cuts with a reset on a reused connection
// (it takes the next request's head and 1 MiB of its body, then resets): a
// body in memory goes again, unseen by the caller, on a new connection; a
// streamed one has been partly consumed, so its request fails with the reason.
TEST_F(HttpClientTest, ABodyCutOnAReusedConnectionIsSentAgainWhenHeldInMemory) {
  using testing::ClosingServer;
  // Larger than what the socket buffers take, so that the reset comes while it is sent.
  const std::string body = pattern(24u << 20);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "corps lu au fil de l'envoi" : "corps en mémoire");
    ClosingServer server(ClosingServer::Ending::on_next_request);
    auto fresh = make_client();
    auto first = run(fresh->fetch(get(server.url("/"))));
    ASSERT_TRUE(first) << first.error();
    auto upload = with(Request("POST", server.url("/televersement")), [&](Request& r) {
      if (!streamed) {
        r.body = body;
        return;
      }
      auto offset = std::make_shared<std::size_t>(0);
      BodySource source;
      source.length = body.size();
      source.read = [&body, offset]() -> Task<Result<std::string>> {
        auto piece = body.substr(*offset, 1u << 20);
        *offset += piece.size();
        co_return piece;
      };
      r.body_stream = std::move(source);
    });
    auto answer = run(fresh->fetch(std::move(upload)));
    if (streamed) {
      ASSERT_FALSE(answer);
      EXPECT_FALSE(answer.error().empty());
      EXPECT_EQ(server.answered(), 1u);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body, "ok");
      EXPECT_EQ(server.answered(), 2u);
      EXPECT_EQ(server.connections(), 2u);
    }
  }
}

TEST_F(HttpClientTest, DroppingTheClientEndsWaitingRequests) {
  HttpTestServer server([&](Exchange& ex) -> Task<void> { co_await ex.wait_closed(); });
  auto pending = asio::co_spawn(runtime.executor(), client->send(get(server.url("/"))), asio::use_future);
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  client.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "client HTTP arrêté");
  EXPECT_TRUE(eventually([&] { return server.closed() == 1; }));
}

// With a stall limit, a transfer that moves nothing for that long fails,
// before its head or in its body. A peer that sends slowly but steadily, and
// a caller that leaves the body unread for longer than the limit (a slow
// disk), are not cut.
TEST_F(HttpClientTest, AStallLimitEndsATransferThatMovesNothingButNotASlowOne) {
  const std::string big = pattern(8u << 20);
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    const auto& target = ex.request.target;
    if (target == "/stall") {
      co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(1000, 's'));
    } else if (target == "/steady") {
      co_await ex.write("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n");
      for (int i = 0; i < 20; ++i) {
        co_await ex.sleep(250ms);  // five seconds in all
        if (!co_await ex.write(std::string(100, 'p'))) co_return;
      }
      co_return;
    } else if (target == "/big") {
      co_await ex.respond(200, big);
      co_return;
    }
    co_await ex.wait_closed();  // "/silent", and the rest of "/stall"
  });
  auto limited = [&](const std::string& target) {
    return with(get(server.url(target)), [](Request& r) { r.stall_limit = 2s; });
  };
  auto whole_body = [&](std::string target, std::chrono::milliseconds pause) -> Task<Result<std::string>> {
    auto stream = co_await client->send(limited(target));
    if (!stream) co_return fail(stream.error());
    std::string body;
    auto first = co_await stream->next_chunk();
    if (!first) co_return fail(first.error());
    if (*first) body += **first;
    co_await sleep_for(pause);  // the transfer pauses meanwhile
    auto rest = co_await stream->read_all();
    if (!rest) co_return fail(rest.error());
    co_return body + *rest;
  };
  auto on_runtime = [&](Task<Result<std::string>> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  };
  auto silent = on_runtime(whole_body("/silent", 0ms));
  auto stalled = on_runtime(whole_body("/stall", 0ms));
  auto steady = on_runtime(whole_body("/steady", 0ms));
  auto unread = on_runtime(whole_body("/big", 4s));
  for (auto* failed : {&silent, &stalled}) {
    auto outcome = failed->get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Operation too slow")) << outcome.error();
  }
  auto slow = steady.get();
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(*slow, std::string(2000, 'p'));
  auto paused = unread.get();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_TRUE(*paused == big);
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

// Connections kept once their transfers end are bounded: many requests at once
// each have their own connection, and afterwards all but the bound are closed;
// a kept one serves the next request.
TEST_F(HttpClientTest, ConnectionsKeptAfterwardsAreBounded) {
  constexpr unsigned at_once = 16;
  constexpr long kept = 4;
  std::atomic<unsigned> arrived{0};
  HttpTestServer server([&](Exchange& ex) -> Task<void> {
    // Every request waits until all have arrived, so that none reuses another's connection.
    if (ex.request.target == "/together") {
      ++arrived;
      for (int i = 0; i < 30'000 && arrived.load() < at_once; ++i) co_await ex.sleep(1ms);
    }
    co_await ex.respond(200, "ok");
  });
  auto bounded = make_client(ClientOptions{.max_kept_connections = kept});
  std::vector<std::future<Result<Response>>> responses;
  for (unsigned i = 0; i < at_once; ++i)
    responses.push_back(
        asio::co_spawn(runtime.executor(), bounded->fetch(get(server.url("/together"))), asio::use_future));
  for (auto& response : responses) {
    auto r = response.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.connections(), at_once);
  EXPECT_TRUE(eventually([&] { return server.connections() - server.closed() <= kept; }))
      << server.connections() - server.closed() << " kept";
  auto again = run(bounded->fetch(get(server.url("/again"))));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server.connections(), at_once) << "a kept connection served it";
}

}  // namespace
}  // namespace velmora::net
