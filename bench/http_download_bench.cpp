// Throughput of the shared HTTP client on a large streamed download from
// 127.0.0.1, printed beside `curl -o /dev/null` fetching the same file from the
// same server. Usage: velmora_bench_http_download [size in MiB, default 1024]
#include "net/http_client.h"

#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Serves the one file to every connection: its whole content, then close.
class FileServer {
 public:
  FileServer(int file, std::uint64_t size) : file_(file), size_(size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      if (::write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
        off_t offset = 0;
        while (static_cast<std::uint64_t>(offset) < size_) {
          ssize_t sent = ::sendfile(c, file_, &offset, size_ - static_cast<std::uint64_t>(offset));
          if (sent <= 0) break;
        }
      }
      ::close(c);
    }
  }

  int file_;
  std::uint64_t size_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double client_rate(net::HttpClient& client, Executor ex, const std::string& url, std::uint64_t size) {
  auto run = [&]() -> Task<double> {
    const auto start = Clock::now();
    auto stream = co_await client.send(net::Request("GET", url));
    if (!stream) {
      std::fprintf(stderr, "request failed: %s\n", stream.error().c_str());
      co_return 0.0;
    }
    std::uint64_t total = 0, chunks = 0;
    std::string buffer;
    for (;;) {
      auto more = co_await stream->next_chunk_into(buffer);
      if (!more) {
        std::fprintf(stderr, "body failed: %s\n", more.error().c_str());
        co_return 0.0;
      }
      if (!*more) break;
      total += buffer.size();
      ++chunks;
    }
    if (std::getenv("BENCH_CHUNKS")) std::fprintf(stderr, "%llu chunks\n", static_cast<unsigned long long>(chunks));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (total != size) std::fprintf(stderr, "short body: %llu bytes\n", static_cast<unsigned long long>(total));
    co_return static_cast<double>(total) / seconds;
  };
  return asio::co_spawn(ex, run(), asio::use_future).get();
}

double curl_rate(const std::string& url) {
  std::string command = "curl -s -o /dev/null -w '%{speed_download}' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0.0;
  char out[64] = {};
  std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  out[n] = '\0';
  return std::strtod(out, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;

  char path[] = "/tmp/velmora-bench-XXXXXX";
  int file = ::mkstemp(path);
  if (file < 0) {
    std::perror("mkstemp");
    return 1;
  }
  ::unlink(path);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t i = 0; i < mib; ++i)
    if (::write(file, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
      return 1;
    }

  FileServer server(file, size);
  Runtime runtime(2, 1);
  auto client = net::HttpClient::create(runtime.executor());
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }

  constexpr int rounds = 3;
  double best_client = 0, best_curl = 0;
  for (int i = 0; i < rounds; ++i) {
    best_client = std::max(best_client, client_rate(**client, runtime.executor(), server.url(), size));
    best_curl = std::max(best_curl, curl_rate(server.url()));
  }
  client->reset();
  ::close(file);

  std::printf("streamed download of %llu MiB from 127.0.0.1, best of %d\n", static_cast<unsigned long long>(mib),
              rounds);
  std::printf("  velmora HttpClient  %10.1f MiB/s\n", best_client / (1 << 20));
  std::printf("  curl -o /dev/null   %10.1f MiB/s\n", best_curl / (1 << 20));
  std::printf("  ratio               %10.2f\n", best_curl > 0 ? best_client / best_curl : 0.0);
  return 0;
}
