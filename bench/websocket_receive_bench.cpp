// Receiving large WebSocket messages over TLS on 127.0.0.1, as the hub session
// reads the hub's: net::WebSocket (Beast over the launcher's TlsStream, the
// hub's 64 MiB message cap), paired round by round with a reference receiver,
// the strongest way to do the same job: OpenSSL on a blocking socket, each
// frame's header read alone and its payload decrypted straight into a buffer of
// its size (never zero-filled; a large one on 2 MiB pages), then checked as
// UTF-8 as Beast checks a text message. The server is a child process, forked before any thread, that sends
// each connection the text messages its request target asks for, one frame
// each, from the one copy it holds, then a close frame; so the CPU figures are
// the receivers' alone (this process, each side timed apart).
// Printed per message size: MiB/s and CPU s/GiB of both, per round and their
// medians, and the ratio of ours to the reference; then, for each side, the
// per-byte rate of the largest messages against the smallest.
// Usage: velmora_bench_websocket_receive [rounds, default 5] [MiB per round,
//        default 128] [message sizes in MiB, default 1 16 64]
#include "devhub/tls.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "paired.h"
#include "tls_file_server.h"
#include "ws_upgrade.h"

#include <boost/asio/use_future.hpp>

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace velmora;
using SteadyClock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

constexpr std::uint64_t message_cap = 64ull << 20;  // as the hub session's

// A hub message of `size` bytes: a JSON text with one long string, as a large
// "req" body in Base64 would be.
std::string message_of(std::size_t size) {
  static constexpr std::string_view head = R"({"t":"req","body":")", tail = R"("})";
  std::string text(size, 'A');
  std::memcpy(text.data(), head.data(), head.size());
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = head.size(); i + tail.size() < size; ++i) text[i] = alphabet[(i * 7) % 64];
  std::memcpy(text.data() + size - tail.size(), tail.data(), tail.size());
  return text;
}

// In the server process: "/messages/<size>/<count>" gets `count` text messages
// of `size` bytes, then a normal close; the connection ends when the client's does.
void serve(int listener, SSL_CTX* ctx) {
  std::map<std::size_t, std::string> messages;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string rest;
    std::optional<std::string> target;
    if (SSL_accept(ssl) == 1) target = bench::answer_upgrade(ssl, rest);
    std::size_t size = 0, count = 0;
    if (target && std::sscanf(target->c_str(), "/messages/%zu/%zu", &size, &count) == 2 && size >= 32) {
      auto known = messages.find(size);
      if (known == messages.end()) known = messages.emplace(size, message_of(size)).first;
      const std::string& text = known->second;
      unsigned char header[10] = {0x81, 127};
      for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(std::uint64_t(size) >> (56 - 8 * i));
      bool ok = true;
      for (std::size_t i = 0; ok && i < count; ++i) {
        std::size_t written = 0;
        ok = SSL_write_ex(ssl, header, sizeof header, &written) == 1 &&
             SSL_write_ex(ssl, text.data(), text.size(), &written) == 1;
      }
      const unsigned char close[] = {0x88, 2, 0x03, 0xe8};
      std::size_t written = 0;
      if (ok && SSL_write_ex(ssl, close, sizeof close, &written) == 1) {
        char sink[4096];
        while (SSL_read(ssl, sink, sizeof sink) > 0) {
        }
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

struct Sample {
  double seconds = 0;
  double cpu = 0;
};

std::string target_of(std::size_t size, std::size_t count) {
  return "/messages/" + std::to_string(size) + "/" + std::to_string(count);
}

Sample ours(Executor ex, const std::shared_ptr<const net::TrustStore>& trust, std::uint16_t port, std::size_t size,
            std::size_t count) {
  auto run = [&]() -> Task<void> {
    net::WsOptions options;
    options.max_message = message_cap;
    options.trust = trust;
    net::Headers headers;
    auto connecting =
        net::WebSocket::connect("wss://127.0.0.1:" + std::to_string(port) + target_of(size, count), headers, options);
    auto opened = co_await std::move(connecting);
    if (!opened) die("WebSocket: " + opened.error().text);
    for (std::size_t i = 0; i < count; ++i) {
      auto message = co_await opened->receive();
      if (!message) die("WebSocket: " + message.error());
      if (message->kind != net::WsMessage::Kind::text || message->data.size() != size || message->data.back() != '}')
        die("WebSocket: a message is not what was sent");
    }
    auto end = co_await opened->receive();
    if (!end || end->kind != net::WsMessage::Kind::close) die("WebSocket: no close after the messages");
  };
  const double cpu_before = bench::self_cpu_seconds();
  const auto start = SteadyClock::now();
  asio::co_spawn(ex, run(), asio::use_future).get();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return {seconds, bench::self_cpu_seconds() - cpu_before};
}

// A UTF-8 check with the ASCII fast path Beast's has (eight bytes at a time).
bool valid_utf8(const unsigned char* p, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      n = 2, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (i + n > size) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// 2 MiB pages asked for under a large fresh buffer, as net::WebSocket asks:
// otherwise its 4 KiB page faults cost more than the reads that fill it.
void large_pages(char* from, char* end) {
  constexpr std::uintptr_t page = 2u << 20;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

class ReferenceReceiver {
 public:
  explicit ReferenceReceiver(const devhub::TlsIdentity& identity) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    auto trust = net::TrustStore::create({identity.ca_cert_pem});
    if (!ctx_ || !trust) die("reference: TLS context");
    (*trust)->apply(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    (void)SSL_CTX_set_ciphersuites(ctx_, net::tls13_client_suites);
  }
  ~ReferenceReceiver() { SSL_CTX_free(ctx_); }
  ReferenceReceiver(const ReferenceReceiver&) = delete;
  ReferenceReceiver& operator=(const ReferenceReceiver&) = delete;

  Sample receive(std::uint16_t port, std::size_t size, std::size_t count) {
    const double cpu_before = bench::self_cpu_seconds();
    const auto start = SteadyClock::now();
    const int fd = bench::connect_loopback(port);
    if (fd < 0) die("reference: connect");
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    // Large socket reads: one receive brings many records.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, 256u << 10);
    if (SSL_connect(ssl) != 1) die("reference: TLS handshake");
    if (!bench::request_upgrade(ssl, target_of(size, count), rest_)) die("reference: upgrade refused");
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char head[2];
      take(ssl, head, 2);
      if (head[0] != 0x81 || (head[1] & 0x80)) die("reference: not a whole unmasked text frame");
      std::uint64_t length = head[1] & 0x7f;
      if (length >= 126) {
        unsigned char extended[8];
        const std::size_t bytes = length == 126 ? 2 : 8;
        take(ssl, extended, bytes);
        length = 0;
        for (std::size_t k = 0; k < bytes; ++k) length = (length << 8) | extended[k];
      }
      if (length > message_cap) die("reference: message over the cap");
      std::string message;
      message.reserve(length);
      if (message.capacity() >= (32u << 20)) large_pages(message.data(), message.data() + message.capacity());
      message.resize_and_overwrite(length, [&](char* at, std::size_t n) {
        take(ssl, at, n);
        return n;
      });
      if (!valid_utf8(reinterpret_cast<const unsigned char*>(message.data()), message.size()) ||
          message.size() != size || message.back() != '}')
        die("reference: a message is not what was sent");
    }
    unsigned char close[4];
    take(ssl, close, sizeof close);
    if (close[0] != 0x88) die("reference: no close after the messages");
    SSL_free(ssl);
    ::close(fd);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return {seconds, bench::self_cpu_seconds() - cpu_before};
  }

 private:
  // Exactly `size` decrypted bytes: first what came with the upgrade's answer.
  void take(SSL* ssl, void* to, std::size_t size) {
    auto* out = static_cast<char*>(to);
    const std::size_t early = std::min(size, rest_.size());
    std::memcpy(out, rest_.data(), early);
    rest_.erase(0, early);
    for (std::size_t got = early; got < size;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, out + got, size - got, &n) != 1) die("reference: the connection ended early");
      got += n;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  std::string rest_;
};

struct Rates {
  double ours = 0, reference = 0;  // median MiB/s
};

Rates run_size(Executor ex, const std::shared_ptr<const net::TrustStore>& trust, ReferenceReceiver& reference,
               std::uint16_t port, std::size_t mib, std::size_t count, int rounds) {
  const std::size_t size = mib << 20;
  const double total_mib = static_cast<double>(mib * count);
  const double total_gib = total_mib / 1024;
  std::printf("%zu MiB messages, %zu a round, %d paired rounds\n", mib, count, rounds);
  std::printf("  round  first  %-26s %-26s  speed\n", "net::WebSocket", "reference receiver");
  std::printf("                %10s %15s %10s %15s  ratio\n", "MiB/s", "CPU s/GiB", "MiB/s", "CPU s/GiB");
  std::vector<double> our_rates, their_rates, our_cpu, their_cpu, ratios;
  for (int i = 0; i < rounds; ++i) {
    // Who goes first alternates, so that neither always finds a warmer cache.
    const bool theirs_first = i % 2 == 1;
    Sample a, b;
    if (theirs_first) b = reference.receive(port, size, count);
    a = ours(ex, trust, port, size, count);
    if (!theirs_first) b = reference.receive(port, size, count);
    our_rates.push_back(total_mib / a.seconds);
    their_rates.push_back(total_mib / b.seconds);
    our_cpu.push_back(a.cpu / total_gib);
    their_cpu.push_back(b.cpu / total_gib);
    ratios.push_back(our_rates.back() / their_rates.back());
    std::printf("  %5d  %-5s  %10.1f %15.2f %10.1f %15.2f  %5.2f\n", i + 1, theirs_first ? "ref" : "ours",
                our_rates.back(), our_cpu.back(), their_rates.back(), their_cpu.back(), ratios.back());
  }
  const Rates medians{bench::median(our_rates), bench::median(their_rates)};
  std::printf("  median        %10.1f %15.2f %10.1f %15.2f  %5.2f\n", medians.ours, bench::median(our_cpu),
              medians.reference, bench::median(their_cpu), bench::median(ratios));
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t per_round = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  std::vector<std::size_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1, 16, 64};
  if (rounds <= 0 || per_round == 0 ||
      std::ranges::any_of(sizes, [](std::size_t mib) { return mib == 0 || (mib << 20) > message_cap; }))
    die("usage: velmora_bench_websocket_receive [rounds] [MiB per round] [message sizes in MiB, at most 64]");

  auto identity = devhub::make_tls_identity();
  if (!identity) die("tls identity: " + identity.error());
  unsigned short port = 0;
  const int listener = bench::listen_loopback(port);
  if (listener < 0) die("bind");
  // Forked before this process starts any thread.
  const pid_t server = bench::fork_server(*identity, [&](SSL_CTX* ctx) { serve(listener, ctx); });
  if (server < 0) die("fork");
  ::close(listener);

  auto trust = net::TrustStore::create({identity->ca_cert_pem});
  if (!trust) die("trust: " + trust.error());
  ReferenceReceiver reference(*identity);
  std::map<std::size_t, Rates> rates;
  {
    Runtime runtime(2, 1);
    for (std::size_t mib : sizes) {
      const std::size_t count = std::max<std::size_t>(1, per_round / mib);
      rates[mib] = run_size(runtime.executor(), *trust, reference, port, mib, count, rounds);
    }
  }
  if (rates.size() > 1) {
    const auto& [small, small_rates] = *rates.begin();
    const auto& [large, large_rates] = *rates.rbegin();
    std::printf("per-byte rate, %zu MiB messages against %zu MiB: net::WebSocket %.2f, reference %.2f\n", large,
                small, large_rates.ours / small_rates.ours, large_rates.reference / small_rates.reference);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
