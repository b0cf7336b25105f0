#include "devhub/server.h"

#include "devhub/server_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>

namespace velmora::devhub {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Compares header names without regard to case. The casts to unsigned char keep negative char
  // values away from tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Without a '?', find gives npos and substr keeps the whole target.
std::string Request::path() const { return target.substr(0, target.find('?')); }

// Keys are percent-decoded before comparing, and the first match wins: for "?a&b=2", a gives ""
// and b gives "2".
std::optional<std::string> Request::query(std::string_view name) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A linear scan in which the first header matching in any case wins, so "content-type" finds
// "Content-Type".
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::json(unsigned status, const Json& body) {
  Reply reply;
  reply.status = status;
  reply.body = dump_compact(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

Reply Reply::html(std::string body) { return text(200, std::move(body), "text/html; charset=utf-8"); }

Reply& Reply::with_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The rvalue overload moves the reply out, so a chain on a temporary, as in whole() below, yields
// a Reply without copying.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// Only a single "bytes=first-last" or "bytes=first-" range is honoured. A suffix range such as
// "-500", several ranges, or anything unparsable gets the whole body with a 200.
Reply range_reply(const Request& request, const std::string& content, std::string content_type) {
  const std::size_t size = content.size();
  auto whole = [&] { return Reply::text(200, content, content_type).with_header("Accept-Ranges", "bytes"); };
  auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=")) return whole();
  std::string_view spec = std::string_view(*range).substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) return whole();
  std::uint64_t first = 0;
  auto [p, ec] = std::from_chars(spec.data(), spec.data() + dash, first);
  if (ec != std::errc() || p != spec.data() + dash) return whole();
  // last starts at the final byte, and a larger requested end is clipped to it. For size 100,
  // "bytes=90-200" gives bytes 90 to 99.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (std::string_view tail = spec.substr(dash + 1); !tail.empty()) {
    std::uint64_t asked = 0;
    auto [q, ec2] = std::from_chars(tail.data(), tail.data() + tail.size(), asked);
    if (ec2 != std::errc() || q != tail.data() + tail.size() || asked < first) return whole();
    last = std::min<std::uint64_t>(asked, last);
  }
  if (first >= size) {
    return Reply::text(416, "", content_type).with_header("Content-Range", "bytes */" + std::to_string(size));
  }
  // For size 100, "bytes=10-19" returns 10 bytes with Content-Range "bytes 10-19/100".
  Reply reply = Reply::text(206, content.substr(first, last - first + 1), content_type);
  reply.headers.emplace_back(
      "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  return reply;
}

// A duration of zero or less returns without creating a timer. as_tuple keeps a timer error, such
// as cancellation, from being thrown.
Task<void> Server::Impl::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(as_tuple(use_awaitable));
}


// Any exception from the handler becomes a JSON 500 carrying its message, so a throwing handler
// still yields a reply. With no handler set, every request gets a 404.
Reply Server::Impl::answer(Server& server, const Request& request) {
  try {
    if (server.handlers_.http) return server.handlers_.http(request);
    return Reply::json(404, Json{{"erreur", "introuvable"}});
  } catch (const std::exception& e) {
    return Reply::json(500, Json{{"erreur", std::string("erreur interne : ") + e.what()}});
  }
}


Task<void> Server::Impl::accept_loop(Server& server) {
  for (;;) {
    // as_tuple turns accept errors into values instead of exceptions.
    auto [ec, socket] = co_await server.acceptor_->async_accept(as_tuple(use_awaitable));
    if (ec) {
      // The loop stops once the acceptor is closed, as stop does, or the accept is aborted. Any
      // other error just tries again.
      if (!server.acceptor_->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Turns off Nagle's delay for small request and reply exchanges. A failure here is only stored
    // in ec and ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Exceptions that escape a connection's coroutine are discarded here rather than reaching
    // io_.run().
    auto ignore = [](std::exception_ptr) {};
    if (server.ssl_) {
      asio::co_spawn(server.io_, serve_tls(std::move(socket), server), ignore);
    } else {
      asio::co_spawn(server.io_, serve_plain(std::move(socket), server), ignore);
    }
  }
}

Server::Server(Options options, Handlers handlers) : options_(std::move(options)), handlers_(std::move(handlers)) {}

Result<std::unique_ptr<Server>> Server::start(Options options, Handlers handlers) {
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(handlers)));
  try {
    if (server->options_.tls) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      const auto& tls = *server->options_.tls;
      ctx->use_certificate_chain(asio::buffer(tls.cert_pem));
      ctx->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem);
      server->ssl_ = std::move(ctx);
    }
    // Port 0 lets the system choose. port_ is read back from the bound socket so callers learn the
    // real port.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), server->options_.port);
    server->acceptor_.emplace(server->io_);
    server->acceptor_->open(endpoint.protocol());
    // reuse_address lets a restart bind while connections from an earlier run are still in
    // TIME_WAIT.
    server->acceptor_->set_option(tcp::acceptor::reuse_address(true));
    server->acceptor_->bind(endpoint);
    server->acceptor_->listen();
    server->port_ = server->acceptor_->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    // The error's own text, without Boost's header path and function name.
    return fail("serveur sur 127.0.0.1:" + std::to_string(server->options_.port) + " : " + e.code().message());
  } catch (const std::exception& e) {
    return fail(std::string("serveur sur 127.0.0.1 : ") + e.what());
  }
  // accept_loop is spawned before the thread starts, so io_.run() has work and does not return at
  // once.
  asio::co_spawn(server->io_, Impl::accept_loop(*server), [](std::exception_ptr) {});
  // After a handler throws, the loop calls run again. It returns only when run finishes normally,
  // as it does after io_.stop().
  server->thread_ = std::thread([s = server.get()] {
    for (;;) {
      try {
        s->io_.run();
        return;
      } catch (...) {  // NOLINT(bugprone-empty-catch): a handler fault must not take the whole server down
      }
    }
  });
  return server;
}

void Server::stop() {
  // exchange makes stop idempotent, so the destructor does nothing after an explicit stop.
  if (stopped_.exchange(true)) return;
  // The acceptor is closed by a task posted to io_, rather than directly from the calling thread.
  asio::post(io_, [this] {
    beast::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
  io_.stop();
  // Waits until io_.run() has returned on the server thread.
  if (thread_.joinable()) thread_.join();
}

Server::~Server() { stop(); }

}  // namespace velmora::devhub
