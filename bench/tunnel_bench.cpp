// The tunnel on 127.0.0.1: a fake Ollama (a child process) -> the launcher's
// session and tunnel -> a hub side (a WSS server in this process that decodes
// each "data" message and checks every byte against the body served, keeping
// nothing). Prints, beside the same requests fetched directly from the fake
// with the shared HTTP client:
//   - the throughput of a 64 MiB body (median of the runs each way), with the
//     CPU time of the launcher, the hub side and the service per tunnel run,
//   - the added latency (median, p99) of 1 KiB requests,
//   - 1,000 concurrent requests: errors and the time they took,
//   - the process's peak RSS growth during the 64 MiB runs through the tunnel.
// Usage: velmora_bench_tunnel [body MiB, default 64] [runs, default 3]
#include "devhub/server.h"
#include "devhub/tls.h"
#include "fakes/fake_ollama.h"
#include "hub/session.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "state/core.h"
#include "tunnel/tunnel.h"

#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using BenchClock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velmora_bench_tunnel: %s\n", what.c_str());
  std::exit(1);
}

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system time of another process, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The large body: bytes that differ along the body, so that a chunk lost,
// repeated or out of order shows.
std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  return body;
}

// Standard Base64 into `out`; false on anything else.
bool decode_base64(std::string_view text, std::string& out) {
  static const auto table = [] {
    std::array<std::int16_t, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = std::int16_t(i);
    return t;
  }();
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int a = table[in[i]], b = table[in[i + 1]];
    const int c = last && pad == 2 ? 0 : table[in[i + 2]];
    const int d = last && pad >= 1 ? 0 : table[in[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    o[0] = static_cast<char>(group >> 16);
    o[1] = static_cast<char>(group >> 8);
    o[2] = static_cast<char>(group);
    o += 3;
  }
  out.resize(out.size() - pad);
  return true;
}

// The fake service in a child process of its own, so that its memory is not
// the launcher's. Returns its port.
std::uint16_t start_service(const std::string& big_body, pid_t& child) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(fds[0]);
    auto fake = fakes::FakeOllama::start();
    if (!fake) std::_Exit(2);
    devhub::Reply big;
    for (std::size_t done = 0; done < big_body.size(); done += 1u << 20)
      big.chunks.push_back(big_body.substr(done, 1u << 20));
    (*fake)->script().on("GET", "/gros", big);
    (*fake)->script().on("GET", "/petit", devhub::Reply::text(200, std::string(1024, 'p')));
    const std::uint16_t port = (*fake)->port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(3);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) die("the fake service did not start");
  ::close(fds[0]);
  return port;
}

// The hub's side: sends "req" and follows each request to its "end".
class HubSide {
 public:
  struct Outcome {
    BenchClock::time_point sent;
    BenchClock::time_point ended;
    std::size_t bytes = 0;
    bool done = false;
    bool error = false;
    bool mismatch = false;  // a "data" message that was not Base64 or not the body's next bytes
    std::string_view expected;
  };

  explicit HubSide(const devhub::TlsIdentity& tls) {
    devhub::Server::Options options;
    options.tls = tls;
    devhub::Handlers handlers;
    handlers.upgrade = [](const devhub::Request& r) -> std::optional<devhub::Reply> {
      if (r.path() != "/api/agent") return devhub::Reply::text(404, "");
      return std::nullopt;
    };
    handlers.ws_open = [this](const std::shared_ptr<devhub::WsPeer>& peer) {
      std::lock_guard lock(mutex_);
      peer_ = peer;
      changed_.notify_all();
    };
    handlers.ws_message = [this](const std::shared_ptr<devhub::WsPeer>&, const devhub::WsFrame& frame) {
      on_message(frame.data);
    };
    auto server = devhub::Server::start(options, handlers);
    if (!server) die(server.error());
    server_ = std::move(*server);
  }
  ~HubSide() { server_->stop(); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

  void wait_for_session() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return peer_ != nullptr; }))
      die("no session reached the hub side");
  }

  // `expected` is the body the service answers `path` with; it must outlive the request.
  void request(const std::string& id, const std::string& path, std::string_view expected) {
    const std::string text =
        R"({"id":")" + id + R"(","method":"GET","path":")" + path + R"(","svc":"ollama","t":"req"})";
    std::shared_ptr<devhub::WsPeer> peer;
    {
      std::lock_guard lock(mutex_);
      outcomes_[id] = Outcome{BenchClock::now(), {}, 0, false, false, false, expected};
      peer = peer_;
    }
    peer->send_text(text);
  }

  // Waits until every id given has ended; false on the time-out.
  bool wait(const std::vector<std::string>& ids, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return outcomes_[id].done; });
    });
  }
  Outcome outcome(const std::string& id) {
    std::lock_guard lock(mutex_);
    return outcomes_[id];
  }
  // CPU time of the hub side's thread, as of its last message.
  double cpu() const { return cpu_.load(); }

 private:
  static std::string field(const std::string& text, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    auto at = text.rfind(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return text.substr(at, text.find('"', at) - at);
  }

  // Runs on the server's one thread. A "data" message is decoded and compared
  // with the body's next bytes; the decoding buffer is reused.
  void on_message(const std::string& text) {
    const std::string kind = field(text, "t");
    const std::string id = field(text, "id");
    bool good = true;
    if (kind == "data") {
      static constexpr std::string_view head = R"({"b64":")";
      const auto end = text.find('"', head.size());
      good = text.starts_with(head) && end != std::string::npos &&
             decode_base64(std::string_view(text).substr(head.size(), end - head.size()), decoded_);
      if (!good) decoded_.clear();
    }
    std::lock_guard lock(mutex_);
    cpu_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto it = outcomes_.find(id);
    if (it == outcomes_.end()) return;
    Outcome& o = it->second;
    if (!good || o.bytes + decoded_.size() > o.expected.size() ||
        std::memcmp(decoded_.data(), o.expected.data() + o.bytes, decoded_.size()) != 0)
      o.mismatch = true;
    o.bytes += decoded_.size();
    decoded_.clear();
    if (kind == "end" || kind == "error") {
      it->second.done = true;
      it->second.error = kind == "error";
      it->second.ended = BenchClock::now();
      changed_.notify_all();
    }
  }

  std::string decoded_;  // the server's thread only
  std::atomic<double> cpu_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<devhub::WsPeer> peer_;
  std::map<std::string, Outcome> outcomes_;
  std::unique_ptr<devhub::Server> server_;
};

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// A direct fetch, streamed and dropped chunk by chunk: its time and byte count.
Task<std::pair<BenchClock::duration, std::size_t>> fetch_direct(std::shared_ptr<net::HttpClient> http,
                                                                std::string url) {
  const auto start = BenchClock::now();
  net::Request request("GET", std::move(url));
  auto sent = co_await http->send(std::move(request));
  if (!sent) die(sent.error());
  net::ResponseStream body = std::move(*sent);
  std::string chunk;
  std::size_t bytes = 0;
  for (;;) {
    auto more = co_await body.next_chunk_into(chunk);
    if (!more) die(more.error());
    if (!*more) break;
    bytes += chunk.size();
  }
  co_return std::make_pair(BenchClock::now() - start, bytes);
}

Task<void> run_session(std::shared_ptr<Core> core, hub::HubLinks& links) {
  auto outcome = co_await hub::hub_session(std::move(core), links);
  if (!outcome) die("session: " + outcome.error().text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t big_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::size_t big_bytes = big_mib << 20;
  const std::string big_body = make_body(big_bytes);
  const std::string small_body(1024, 'p');
  pid_t child = 0;
  const std::uint16_t port = start_service(big_body, child);

  auto tls = devhub::make_tls_identity();
  if (!tls) die(tls.error());
  HubSide hub(*tls);

  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-tunnel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Settings settings;
  settings.hub_url = hub.url();
  if (auto saved = save_settings(dir, settings); !saved) die(saved.error());

  Runtime runtime(2, 4);
  auto client = net::HttpClient::create(runtime.executor(), net::ClientOptions{.extra_roots = {tls->ca_cert_pem}});
  if (!client) die(client.error());
  std::shared_ptr<net::HttpClient> http = *client;
  CoreParts parts;
  parts.data_dir = dir;
  parts.local_dir = dir;
  parts.http_client = http;
  parts.executor = runtime.executor();
  parts.blocking_executor = runtime.blocking_executor();
  auto core = Core::create(std::move(parts));
  core->token.set(DeviceToken{"vlm_banc", hub_origin(hub.url())});

  tunnel::TunnelLinks tunnel_links;
  tunnel_links.gpu = std::make_shared<gpu::GpuShared>();
  tunnel_links.gpu->llm_ready = true;
  tunnel_links.ollama_port = port;
  hub::HubLinks links;
  links.tunnel = std::make_shared<hub::TunnelLink>(tunnel::tunnel_starters(tunnel_links));
  auto session = spawn_abortable(runtime.executor(), "session", run_session(core, links));
  hub.wait_for_session();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto direct = [&](const std::string& path) {
    return asio::co_spawn(runtime.executor(), fetch_direct(http, base + path), asio::use_future).get();
  };
  unsigned next = 0;
  auto tunneled = [&](const std::string& path, std::string_view expected) {
    const std::string id = "b" + std::to_string(++next);
    hub.request(id, path, expected);
    if (!hub.wait({id}, std::chrono::seconds(120))) die("a tunnel request did not end");
    return hub.outcome(id);
  };

  // Warm-up: connections and allocator.
  (void)direct("/petit");
  (void)tunneled("/petit", small_body);

  // 64 MiB each way, alternated; RSS sampled during the tunnel's runs.
  std::vector<double> direct_s, tunnel_s;
  std::vector<std::array<double, 3>> tunnel_cpu;  // launcher, hub side, service
  std::vector<std::array<double, 2>> direct_cpu;  // launcher, service
  std::size_t rss_base = rss_bytes(), rss_peak = rss_base;
  for (int run = 0; run < runs; ++run) {
    const double direct_process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), direct_service0 = process_cpu_seconds(child);
    auto [d, bytes] = direct("/gros");
    direct_cpu.push_back(
        {cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - direct_process0, process_cpu_seconds(child) - direct_service0});
    if (bytes != big_bytes) die("direct: wrong size");
    direct_s.push_back(std::chrono::duration<double>(d).count());

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{rss_bytes()};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), rss_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), hub0 = hub.cpu(),
                 service0 = process_cpu_seconds(child);
    auto outcome = tunneled("/gros", big_body);
    const double hub_cpu = hub.cpu() - hub0;
    tunnel_cpu.push_back(
        {cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - hub_cpu, hub_cpu, process_cpu_seconds(child) - service0});
    sampling = false;
    sampler.join();
    rss_peak = std::max(rss_peak, peak.load());
    if (outcome.error || outcome.mismatch || outcome.bytes != big_bytes) die("tunnel: wrong body or error");
    tunnel_s.push_back(std::chrono::duration<double>(outcome.ended - outcome.sent).count());
  }
  const double mib = static_cast<double>(big_bytes) / (1 << 20);
  const double direct_rate = mib / percentile(direct_s, 0.5);
  const double tunnel_rate = mib / percentile(tunnel_s, 0.5);

  // 1 KiB requests, one at a time, alternated.
  std::vector<double> direct_ms, tunnel_ms;
  for (int i = 0; i < 300; ++i) {
    direct_ms.push_back(ms(direct("/petit").first));
    auto o = tunneled("/petit", small_body);
    if (o.error || o.mismatch || o.bytes != 1024) die("1 KiB request failed");
    tunnel_ms.push_back(ms(o.ended - o.sent));
  }

  // 1,000 at once.
  std::vector<std::string> ids;
  const auto burst_start = BenchClock::now();
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("c" + std::to_string(i));
    hub.request(ids.back(), "/petit", small_body);
  }
  const bool all = hub.wait(ids, std::chrono::seconds(120));
  const double burst_ms = ms(BenchClock::now() - burst_start);
  unsigned errors = 0;
  for (const auto& id : ids) {
    auto o = hub.outcome(id);
    if (!o.done || o.error || o.mismatch || o.bytes != 1024) ++errors;
  }

  std::printf("body of %zu MiB, service -> launcher -> hub side, median of %d runs:\n", big_mib, runs);
  std::printf("  direct (HTTP client)   %8.1f MiB/s\n", direct_rate);
  std::printf("  through the tunnel     %8.1f MiB/s  (%.2fx direct; %.1f MiB/s of Base64 on the hub link)\n",
              tunnel_rate, tunnel_rate / direct_rate, tunnel_rate * 4 / 3);
  std::printf("  run by run, wall time and CPU time (launcher / hub side / service):\n");
  for (std::size_t i = 0; i < tunnel_s.size(); ++i)
    std::printf("    %zu: direct %.3f s, CPU %.3f / - / %.2f s; tunnel %.3f s, CPU %.3f / %.3f / %.2f s\n", i + 1,
                direct_s[i], direct_cpu[i][0], direct_cpu[i][1], tunnel_s[i], tunnel_cpu[i][0], tunnel_cpu[i][1],
                tunnel_cpu[i][2]);
  std::printf("  peak RSS growth during the tunnel runs: %.1f MiB (from %.1f MiB)\n",
              static_cast<double>(rss_peak - rss_base) / (1 << 20), static_cast<double>(rss_base) / (1 << 20));
  std::printf("1 KiB requests, 300 one at a time:\n");
  std::printf("  direct        median %.3f ms  p99 %.3f ms\n", percentile(direct_ms, 0.5), percentile(direct_ms, 0.99));
  std::printf("  tunnel        median %.3f ms  p99 %.3f ms\n", percentile(tunnel_ms, 0.5), percentile(tunnel_ms, 0.99));
  std::printf("  added         median %.3f ms  p99 %.3f ms\n", percentile(tunnel_ms, 0.5) - percentile(direct_ms, 0.5),
              percentile(tunnel_ms, 0.99) - percentile(direct_ms, 0.99));
  std::printf("1,000 concurrent 1 KiB requests: %s, %u errors, %.0f ms\n", all ? "all ended" : "TIME-OUT", errors,
              burst_ms);

  session.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  core.reset();
  http.reset();
  runtime.stop();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return errors == 0 && all ? 0 : 1;
}
