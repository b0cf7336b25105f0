// The shared HTTP client streaming a large body from 127.0.0.1 through
// ResponseStream (each chunk read into one buffer and dropped), paired round by
// round with `curl -o /dev/null` fetching the same URL from the same server,
// over HTTP and over HTTPS (a throwaway CA). The server runs in a child process,
// so the CPU figures are the client's alone: ours from getrusage(RUSAGE_SELF),
// curl's from wait4() on its process.
// Usage: velmora_bench_http_download [size in MiB, default 1024] [rounds, default 5] [ours]
// With "ours" only the client runs (one HTTP stream per round), for profiling it
// under strace or perf.
#include "devhub/tls.h"
#include "net/http_client.h"
#include "paired.h"
#include "tls_file_server.h"

#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every failure, including one inside the coroutine on a runtime thread, ends the whole process
// with status 1, so no round reports a partial figure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// In the server process: the whole file to every connection, then close.
void serve_plain(int listener, int file, std::uint64_t size) {
  // Serves connections one after another until accept fails. Each client gets the same full body,
  // whatever it asked for.
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    // Reads only until the blank line that ends the request head, or until the peer closes or
    // errors. The request itself is never parsed.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = bench::file_response_head(size);
    if (::write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
      off_t offset = 0;
      // sendfile advances `offset` itself and may send less than asked, so it loops from the new
      // offset until `size` bytes are out. An error or zero return stops early, and the client
      // then sees a short body.
      while (static_cast<std::uint64_t>(offset) < size)
        if (::sendfile(c, file, &offset, size - static_cast<std::uint64_t>(offset)) <= 0) break;
    }
    ::close(c);
  }
}

// One fetch's figures: wall-clock seconds and CPU seconds.
struct Sample {
  double seconds = 0;
  double cpu = 0;
};

// Runs one GET through the client on the runtime's executor and blocks this thread on the future
// until the whole body has been counted. A total different from `size` ends the run.
Sample ours(net::HttpClient& client, Executor ex, const std::string& url, std::uint64_t size) {
  auto run = [&]() -> Task<std::uint64_t> {
    auto stream = co_await client.send(net::Request("GET", url));
    if (!stream) die("request failed: " + stream.error());
    std::uint64_t total = 0;
    std::string buffer;
    for (;;) {
      // Every chunk lands in the same `buffer`, so each size is added before the next call reuses
      // it. `*more == false` marks the end of the body.
      auto more = co_await stream->next_chunk_into(buffer);
      if (!more) die("body failed: " + more.error());
      if (!*more) break;
      total += buffer.size();
    }
    co_return total;
  };
  // The CPU figure is the process's own, taken around the whole fetch, so it includes the runtime
  // threads' work.
  const double cpu_before = bench::self_cpu_seconds();
  const auto start = Clock::now();
  const std::uint64_t total = asio::co_spawn(ex, run(), asio::use_future).get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::self_cpu_seconds() - cpu_before;
  if (total != size) die("short body: " + std::to_string(total) + " bytes");
  return {seconds, cpu};
}

// An empty `ca` means plain HTTP, so --cacert is only passed for HTTPS. The wall time includes
// starting the curl process.
Sample theirs(const std::string& url, const std::string& ca) {
  std::vector<std::string> args = {"curl", "-s", "-S", "-f", "-o", "/dev/null"};
  if (!ca.empty()) args.insert(args.end(), {"--cacert", ca});
  args.push_back(url);
  const auto start = Clock::now();
  const auto cpu = bench::run_counted(args);
  if (!cpu) die("curl failed");
  return {std::chrono::duration<double>(Clock::now() - start).count(), *cpu};
}

struct Spread {
  double min, median, max;
};

// Sorts its own copy. For an even count the median is the mean of the two middle values: {0.9,
// 1.0, 1.1, 1.2} gives 1.05. It needs at least one value, which holds because main rejects rounds
// <= 0.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

void run_pairs(const char* title, net::HttpClient& client, Executor ex, const std::string& url, const std::string& ca,
               std::uint64_t size, int rounds) {
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("%s: %.0f MiB from 127.0.0.1, %d paired rounds\n", title, mib, rounds);
  std::printf("  round  %-20s %-20s   speed  CPU\n", "HttpClient", "curl -o /dev/null");
  std::printf("         %9s %9s  %9s %9s   ratio  ratio\n", "MiB/s", "CPU s", "MiB/s", "CPU s");
  std::vector<double> speed, cpu;
  for (int i = 0; i < rounds; ++i) {
    // Alternate who goes first so that neither always finds a warmer cache.
    Sample a, b;
    if (i % 2 == 0) {
      a = ours(client, ex, url, size);
      b = theirs(url, ca);
    } else {
      b = theirs(url, ca);
      a = ours(client, ex, url, size);
    }
    // The speed ratio is curl's time over ours, so above 1 means faster than curl: curl 2.0 s and
    // ours 2.5 s give 0.80. The CPU ratio is the other way round, ours over curl, so below 1 means
    // less CPU.
    speed.push_back(b.seconds / a.seconds);
    cpu.push_back(a.cpu / b.cpu);
    std::printf("  %5d  %9.1f %9.3f  %9.1f %9.3f   %5.2f  %5.2f\n", i + 1, mib / a.seconds, a.cpu, mib / b.seconds,
                b.cpu, speed.back(), cpu.back());
  }
  const auto s = spread(speed), c = spread(cpu);
  std::printf("  speed ours/curl  min %.2f  median %.2f  max %.2f   (goal >= 0.95)\n", s.min, s.median, s.max);
  std::printf("  CPU   ours/curl  min %.2f  median %.2f  max %.2f   (goal <= 1.2)\n", c.min, c.median, c.max);
}

}  // namespace

int main(int argc, char** argv) {
  // A size that isn't a number parses as 0 and is rejected below. `mib << 20` turns 1024 into 1
  // GiB.
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || rounds <= 0) die("usage: velmora_bench_http_download [MiB] [rounds]");
  const bool ours_only = argc > 3 && std::string(argv[3]) == "ours";
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  auto identity = devhub::make_tls_identity();
  if (!identity) die("tls identity: " + identity.error());
  const fs::path ca = dir / "ca.pem";
  if (!devhub::write_pem_file(ca, identity->ca_cert_pem)) die("ca");
  const fs::path source = dir / "body.bin";
  {
    FILE* out = std::fopen(source.c_str(), "wb");
    std::vector<char> block(1 << 20);
    // The same 1 MiB block is written `mib` times, so the file is exactly `size` bytes.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < mib; ++i)
      if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) die("write");
    std::fclose(out);
  }
  // The server child inherits this descriptor. Both servers pass sendfile an offset of their own,
  // which leaves the descriptor's file position untouched.
  const int file = ::open(source.c_str(), O_RDONLY);
  unsigned short plain_port = 0, tls_port = 0;
  const int plain = bench::listen_loopback(plain_port);
  const int tls = bench::listen_loopback(tls_port);
  if (plain < 0 || tls < 0) die("bind");

  // Forked before this process starts any thread.
  const pid_t server = bench::fork_server(*identity, [&](SSL_CTX* ctx) {
    std::thread other([&] { bench::serve_tls(tls, ctx, file, size); });
    serve_plain(plain, file, size);
    other.join();
  });
  if (server < 0) die("fork");
  ::close(plain);
  ::close(tls);

  {
    Runtime runtime(2, 1);
    auto client =
        net::HttpClient::create(runtime.executor(), net::ClientOptions{.extra_roots = {identity->ca_cert_pem}});
    if (!client) die("client: " + client.error());
    const std::string host = "127.0.0.1:";
    if (ours_only) {
      for (int i = 0; i < rounds; ++i) {
        const Sample s =
            ours(**client, runtime.executor(), "http://" + host + std::to_string(plain_port) + "/body", size);
        std::printf("HttpClient  %9.1f MiB/s  %7.3f s CPU\n", static_cast<double>(mib) / s.seconds, s.cpu);
      }
      // Setting rounds to zero skips both paired runs.
      rounds = 0;
    }
    if (rounds > 0)
      run_pairs("HTTP stream", **client, runtime.executor(), "http://" + host + std::to_string(plain_port) + "/body",
                "", size, rounds);
    if (rounds > 0)
      run_pairs("HTTPS stream", **client, runtime.executor(), "https://" + host + std::to_string(tls_port) + "/body",
                ca.string(), size, rounds);
    // Drops the client while the runtime that its executor comes from still exists.
    client->reset();
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(file);
  // Removes the CA file and the body file together with their folder.
  fs::remove_all(dir);
  return 0;
}
