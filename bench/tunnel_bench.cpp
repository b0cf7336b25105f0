// The tunnel on 127.0.0.1, three processes: a service (a child process that
// answers from memory, writing the body straight from the one copy it holds)
// -> the launcher's session and tunnel (this process) -> a hub side (a child
// process: a WSS server of its own, whose threads check every "data" message
// against the body, keeping nothing). Each side's CPU time is
// read from its own process, so the reader can see which side limits.
// Printed, beside the same requests fetched directly from the service with the
// shared HTTP client, the same body carried by a reference pipeline (the
// strongest way to do the tunnel's job: two threads, one TLS connection of
// their own to the hub side) and the encoding's own cost measured in the same
// run (Base64, AES-GCM as on the TLS link, WebSocket masking):
//   - the throughput of a large body, runs of direct, tunnel and reference in
//     turn, with min / median / max and the CPU seconds per GiB of each process
//     (of the reference's two threads),
//   - the added latency (median, p99) of 1 KiB requests,
//   - 1,000 concurrent requests: errors and the time they took,
//   - this process's peak RSS growth during the large runs through the tunnel.
// Usage: velmora_bench_tunnel [body MiB, default 64] [runs, default 5]
#include "app/links.h"
#include "devhub/tls.h"
#include "loopback_tls.h"
#include "tls13_records.h"
#include "ws_upgrade.h"
#include "hub/session.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "settings/settings.h"
#include "state/core.h"
#include "tunnel/registry.h"
#include "tunnel/tunnel.h"
#include "util/base64.h"

#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <immintrin.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Minor page faults of this process so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double seconds_of(const timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time (user and system, every thread) of this process or another one.
// CPU time of the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) die("clock_gettime");
  return seconds_of(ts);
}

double process_cpu_seconds(pid_t pid = 0) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) die("no CPU clock for process " + std::to_string(pid));
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) die("clock_gettime");
  return seconds_of(ts);
}

struct ThreadCpu {
  double seconds = 0;
  std::string name;
};

// CPU seconds and name of each thread of a process, by thread id, from /proc.
std::map<int, ThreadCpu> thread_cpu_seconds(pid_t pid) {
  std::map<int, ThreadCpu> threads;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto name_at = line.find('('), after_name = line.rfind(')');
    if (name_at == std::string::npos || after_name == std::string::npos) continue;
    std::istringstream fields(line.substr(after_name + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // utime and stime are fields 14 and 15
      if (i == 14) user = std::atof(field.c_str());
      if (i == 15) system = std::atof(field.c_str());
    }
    threads[std::atoi(entry.path().filename().c_str())] =
        ThreadCpu{(user + system) / tick, line.substr(name_at + 1, after_name - name_at - 1)};
  }
  return threads;
}

// The thread of a process busiest since `before`: its share of `seconds` and its name.
struct Busiest {
  double share = 0;
  std::string name;
};
Busiest busiest_thread(pid_t pid, const std::map<int, ThreadCpu>& before, double seconds) {
  Busiest busiest;
  for (const auto& [tid, now] : thread_cpu_seconds(pid)) {
    auto was = before.find(tid);
    const double busy = (now.seconds - (was == before.end() ? 0.0 : was->second.seconds)) / seconds;
    if (busy > busiest.share || busiest.name.empty()) busiest = Busiest{busy, now.name};
  }
  return busiest;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now().time_since_epoch()).count();
}

// A buffer from `pool` (empty when there is none), its room kept for reuse.
std::string take_pooled(std::mutex& mutex, std::vector<std::string>& pool) {
  std::lock_guard lock(mutex);
  if (pool.empty()) return {};
  std::string buffer = std::move(pool.back());
  pool.pop_back();
  return buffer;
}

// The large body: bytes that differ along the body, so that a chunk lost,
// repeated or out of order shows.
std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  return body;
}

// Standard Base64 of `size` bytes at `out` (padded), by a table of its own
// (two characters for each 12 bits): the hub side checks the project's
// encoder against it over the whole body before it trusts it; the end of
// what it wrote.
char* encode_base64(const unsigned char* in, std::size_t size, char* out) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const auto pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
    return t;
  }();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(out, pairs[group >> 12].data(), 2);
    std::memcpy(out + 2, pairs[group & 0xfff].data(), 2);
  }
  if (i < size) {
    const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (i + 1 < size ? std::uint32_t(in[i + 1]) << 8 : 0);
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 63];
    out[2] = i + 1 < size ? alphabet[(group >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

// XORs a WebSocket mask into `size` bytes whose first is at offset `at` of
// the payload (masking and unmasking alike).
__attribute__((target("avx2"))) void mask_avx2(unsigned char* data, std::size_t size, std::uint32_t turned) {
  const __m256i wide = _mm256_set1_epi32(static_cast<int>(turned));
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    auto* at = reinterpret_cast<__m256i*>(data + i);
    _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), wide));
  }
  for (; i < size; ++i) data[i] ^= static_cast<unsigned char>(turned >> (8 * (i & 3)));
}
void mask_bytes(unsigned char* data, std::size_t size, std::array<unsigned char, 4> mask, std::size_t at = 0) {
  std::uint32_t turned = 0;  // the key as it applies from data[0], in memory order
  for (std::size_t i = 0; i < 4; ++i) turned |= std::uint32_t(mask[(at + i) & 3]) << (8 * i);
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return mask_avx2(data, size, turned);
  std::size_t i = 0;
  const std::uint64_t wide = (std::uint64_t(turned) << 32) | turned;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] ^= static_cast<unsigned char>(turned >> (8 * (i & 3)));
}

// A WebSocket frame's header with FIN set, masked when `mask` is given; its size.
std::size_t frame_header(std::array<unsigned char, 14>& header, unsigned opcode, std::size_t size,
                         const std::array<unsigned char, 4>* mask = nullptr) {
  const unsigned char masked = mask ? 0x80 : 0;
  header[0] = static_cast<unsigned char>(0x80 | opcode);
  std::size_t at = 2;
  if (size < 126) {
    header[1] = static_cast<unsigned char>(masked | size);
  } else if (size < 65536) {
    header[1] = masked | 126;
    for (int shift = 8; shift >= 0; shift -= 8) header[at++] = static_cast<unsigned char>(size >> shift);
  } else {
    header[1] = masked | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[at++] = static_cast<unsigned char>(size >> shift);
  }
  if (mask) {
    std::memcpy(header.data() + at, mask->data(), 4);
    at += 4;
  }
  return at;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- The service: HTTP/1.1 with keep-alive, a thread per connection, every
// answer written with one writev from the body held in memory.

void serve_connection(int fd, const std::string& big, const std::string& small) {
  std::string in;
  char buffer[4096];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    const auto from = head.find(' ') + 1;
    const std::string path = head.substr(from, head.find(' ', from) - from);
    const std::string* body = path == "/gros" ? &big : path == "/petit" ? &small : nullptr;
    const std::string status = body ? "200 OK" : "404 Not Found";
    const std::size_t size = body ? body->size() : 0;
    const std::string reply_head =
        "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    iovec parts[2] = {{const_cast<char*>(reply_head.data()), reply_head.size()},
                      {const_cast<char*>(body ? body->data() : ""), size}};
    int count = 2;
    iovec* at = parts;
    while (count > 0) {
      const ssize_t n = ::writev(fd, at, count);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= at->iov_len) {
        left -= at->iov_len;
        ++at;
        --count;
      }
      if (count > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + left;
        at->iov_len -= left;
      }
    }
  }
}

// A TCP listener on 127.0.0.1 at a port the system picks; dies with `what`.
int loopback_listener(int backlog, std::uint16_t& port, const char* what) {
  const int listener = bench::listen_loopback(port, backlog);
  if (listener < 0) die(what);
  return listener;
}

// Forks the service; returns its port.
std::uint16_t start_service(const std::string& big_body, pid_t& child) {
  std::uint16_t port = 0;
  const int listener = loopback_listener(1024, port, "service socket");
  child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a benchmark that dies takes its service along
    static const std::string small(1024, 'p');
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve_connection, fd, std::cref(big_body), std::cref(small)).detach();
    }
  }
  ::close(listener);
  return port;
}

// ---- The hub side, in a child process. Commands on its input, one a line:
// "R <id> <path>" sends a "req" on the session; "P <id> <path>" only expects
// the body of <path> under <id> (the reference pipeline sends it on a
// connection of its own). Reports on its output: "S <TLS suite>" once the session
// is open, then "E <id> <error> <mismatch> <bytes> <sent ns> <ended ns>" as
// each request ends and its last "data" has been checked (error 1 after a
// "res", 2 before any: the launcher refused the request).
// OpenSSL does each connection's handshake and the WebSocket upgrade (reading
// record by record, so that it holds none of the records after it), then
// keeps only the write direction (the "req" frames, pongs, the close), on a
// writer thread of the connection. The
// read direction is the hub side's own, spread so that no thread of it is
// busier than the side it measures: the connection's reader only receives
// large pieces and splits them into TLS records, handing each piece's records
// with their sequence numbers to the decrypting threads (in place); the
// connection's framer walks the plaintext in order, reading frame headers and
// jumping over payloads, and routes each message by its small end; the
// checking threads unmask every "data" message's Base64 and compare it
// with the body's Base64, across the records it spans. The received bytes go round a
// pool of chunks, so that the hub side allocates no buffer per message once warm.

// Raw records as received, decrypted in place; shared by the batches and
// messages that point into it, back to the pool when the last one goes.
struct Chunk {
  static constexpr std::size_t capacity = 2u << 20;
  static constexpr std::size_t least_room = 256u << 10;  // for each receive
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[capacity]};
};
using ChunkRef = std::shared_ptr<Chunk>;

// Plaintext bytes of one record, or a part of them.
struct Piece {
  ChunkRef chunk;
  unsigned char* data = nullptr;
  std::size_t size = 0;
};

struct Connection;

// One receive's whole records: opened by a decrypting thread, then walked by the framer.
struct Batch {
  Connection* connection = nullptr;
  ChunkRef chunk;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // offset in the chunk, size with the header
  std::uint64_t first_seq = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> texts;  // each record's content: offset, size
  bool opened = false;                                         // under the connection's mutex
};

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool session = false;
  bench::RecordTap tap;
  bench::TrafficKey key;
  std::mutex mutex;
  std::condition_variable opened;
  std::deque<std::shared_ptr<Batch>> in_order;  // received, for the framer
  std::mutex out_mutex;
  std::condition_variable out_ready;
  std::string out_queue;  // frames for the writer
  bool closing = false;   // under out_mutex: a close was answered
};

// A frame being walked: its header as far as it came, then its payload's pieces.
struct FrameWalk {
  std::array<unsigned char, 14> header{};
  std::size_t have = 0;
  bool in_payload = false;
  std::size_t left = 0;
  std::size_t size = 0;
  std::vector<Piece> pieces;
};

[[noreturn]] void hub_fails(const std::string& what) {
  std::fprintf(stderr, "velmora_bench_tunnel: hub side: %s\n", what.c_str());
  std::_Exit(8);
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

class HubChild {
 public:
  HubChild(const devhub::TlsIdentity& tls, const std::string& big, int report_fd) : big_(big), report_fd_(report_fd) {
    ctx_ = bench::server_context(tls);
    if (!ctx_) die("hub side: TLS context");

    // The checks compare the Base64 received with the body's encoded by the
    // project's encoder (AVX2), which must then agree with an encoder of this
    // file's own over the body, at each of the three offsets a message may
    // start from.
    for (std::size_t start = 0; start < 3; ++start) {
      const std::string_view part = std::string_view(big_).substr(start);
      std::string ours(base64_encoded_size(part.size()), '\0'), theirs = ours;
      encode_base64(reinterpret_cast<const unsigned char*>(part.data()), part.size(), ours.data());
      base64_encode_to(part, theirs.data());
      if (ours != theirs) die("hub side: the project's Base64 encoder disagrees with the check's own");
    }

    listener_ = loopback_listener(4, port_, "hub side: socket");
    for (int i = 0; i < decrypters; ++i) workers_.emplace_back([this] { open_batches(); });
    for (int i = 0; i < checkers; ++i) workers_.emplace_back([this] { check(); });
    io_thread_ = std::thread([this] {
      name_thread("hub accept");
      for (bool session = true;; session = false) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) std::_Exit(5);
        std::thread([this, fd, session] { serve(fd, session); }).detach();
      }
    });
  }

  std::uint16_t port() const { return port_; }

  // Reads commands until the parent closes the pipe.
  void run(std::FILE* commands) {
    char line[256];
    while (std::fgets(line, sizeof line, commands)) {
      char kind = 0, id[64], path[64];
      if (std::sscanf(line, "%c %63s %63s", &kind, id, path) != 3 || (kind != 'R' && kind != 'P')) continue;
      {
        std::lock_guard lock(mutex_);
        pending_[id] =
            Pending{std::string(path) == "/gros" ? std::string_view(big_) : std::string_view(small_), now_ns()};
      }
      if (kind == 'P') continue;
      std::string text =
          R"({"id":")" + std::string(id) + R"(","method":"GET","path":")" + path + R"(","svc":"ollama","t":"req"})";
      send(*session_.load(), 0x1, text);
    }
  }

 private:
  static constexpr int decrypters = 2;
  static constexpr int checkers = 4;

  struct Pending {
    std::string_view expected;
    std::int64_t sent_ns = 0;
    std::size_t dispatched = 0;  // bytes handed to the checkers so far
    std::size_t bytes = 0;       // bytes checked
    int jobs = 0;                // handed, not yet checked
    bool mismatch = false;       // not Base64, or not the body's next bytes
    bool ended = false;
    bool error = false;
    bool answered = false;  // a "res" came: an error after it is a failure, before it a refusal
  };
  struct Job {
    std::string id;
    std::vector<Piece> b64;  // still masked; the Base64 starts at mask phase 0
    std::array<unsigned char, 4> mask{};
    std::size_t offset = 0;  // of its bytes in the body
    std::size_t bytes = 0;   // how many the Base64 says
    std::string_view expected;
  };

  // A server frame (unmasked), FIN set.
  static void append_frame(std::string& out, unsigned opcode, std::string_view payload) {
    std::array<unsigned char, 14> header;
    out.append(reinterpret_cast<const char*>(header.data()), frame_header(header, opcode, payload.size()));
    out.append(payload);
  }

  // Queues a frame for the connection's writer.
  static void send(Connection& c, unsigned opcode, std::string_view payload, bool close = false) {
    {
      std::lock_guard lock(c.out_mutex);
      append_frame(c.out_queue, opcode, payload);
      c.closing |= close;
    }
    c.out_ready.notify_one();
  }

  ChunkRef new_chunk() {
    Chunk* chunk = nullptr;
    {
      std::lock_guard lock(chunks_mutex_);
      if (!chunks_.empty()) {
        chunk = chunks_.back();
        chunks_.pop_back();
      }
    }
    if (!chunk) chunk = new Chunk;
    return ChunkRef(chunk, [this](Chunk* done) {
      std::lock_guard lock(chunks_mutex_);
      chunks_.push_back(done);
    });
  }

  // The connection's reader: the handshake and upgrade through OpenSSL, then
  // receives and splits records (blocking: a writer of its own writes).
  void serve(int fd, bool session) {
    name_thread("hub reader");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Connection;  // lives until the process ends: the framer and the pieces point to it
    c->fd = fd;
    c->session = session;
    c->ssl = SSL_new(ctx_);
    SSL_set_fd(c->ssl, fd);
    SSL_set_mode(c->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    bench::tap_records(ctx_, c->ssl, c->tap);
    if (SSL_accept(c->ssl) != 1) std::_Exit(5);
    c->tap.counting = true;
    std::string leftover;  // decrypted with the upgrade
    if (!bench::answer_upgrade(c->ssl, leftover)) std::_Exit(5);
    if (SSL_has_pending(c->ssl)) hub_fails("OpenSSL read past the upgrade");
    auto key = bench::client_traffic_key(c->ssl, c->tap);
    if (!key) hub_fails("no client traffic key for the suite " + std::string(SSL_get_cipher_name(c->ssl)));
    c->key = *key;
    std::uint64_t seq = c->tap.read;
    if (!leftover.empty()) {  // frames that came with the upgrade: already plaintext
      auto batch = std::make_shared<Batch>();
      batch->connection = c;
      batch->chunk = new_chunk();
      std::memcpy(batch->chunk->bytes.get(), leftover.data(), leftover.size());
      batch->texts.emplace_back(0, static_cast<std::uint32_t>(leftover.size()));
      batch->opened = true;
      c->in_order.push_back(std::move(batch));
    }
    std::thread([this, c] { walk_frames(*c); }).detach();
    if (session) {
      session_ = c;
      report(std::string("S ") + SSL_get_cipher_name(c->ssl) + "\n");
    }

    std::thread([this, c] { write_frames(*c); }).detach();
    ChunkRef chunk = new_chunk();
    std::size_t used = 0, split = 0;  // bytes received into the chunk; the first not in a batch yet
    for (;;) {
      const ssize_t n = ::recv(fd, chunk->bytes.get() + used, Chunk::capacity - used, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the launcher went
        if (session) std::_Exit(0);
        return;  // the writer may still hold the socket: it stays open
      }
      used += static_cast<std::size_t>(n);
      seq = hand_records(*c, chunk, split, used, seq);
      if (Chunk::capacity - used < Chunk::least_room) {  // the part of a record left goes to a new chunk
        ChunkRef next = new_chunk();
        std::memcpy(next->bytes.get(), chunk->bytes.get() + split, used - split);
        used -= split;
        split = 0;
        chunk = std::move(next);
      }
    }
  }

  // The connection's writer: OpenSSL's write direction, blocking, beside the
  // reader's receives on the same socket.
  void write_frames(Connection& c) {
    name_thread("hub writer");
    std::string out;
    for (;;) {
      bool closing = false;
      {
        std::unique_lock lock(c.out_mutex);
        c.out_ready.wait(lock, [&] { return !c.out_queue.empty(); });
        out.swap(c.out_queue);
        closing = c.closing;
      }
      for (std::size_t at = 0; at < out.size();) {
        const int n = SSL_write(c.ssl, out.data() + at, static_cast<int>(std::min<std::size_t>(out.size() - at, 1u << 20)));
        if (n <= 0) {
          closing = true;
          break;
        }
        at += static_cast<std::size_t>(n);
      }
      out.clear();
      if (closing) {
        if (c.session) std::_Exit(0);
        return;
      }
    }
  }

  // Hands the whole records in [split, used) of `chunk` to the decrypting
  // threads as one batch; moves `split` past them; the next sequence number.
  std::uint64_t hand_records(Connection& c, const ChunkRef& chunk, std::size_t& split, std::size_t used,
                             std::uint64_t seq) {
    auto batch = std::make_shared<Batch>();
    const unsigned char* bytes = chunk->bytes.get();
    while (used - split >= bench::record_header_size) {
      const unsigned char* header = bytes + split;
      const std::size_t size = bench::record_header_size + (std::size_t(header[3]) << 8 | header[4]);
      if (header[0] != bench::content_application_data)
        hub_fails("a record of outer type " + std::to_string(header[0]) + " after the upgrade");
      if (size > bench::record_header_size + bench::record_text_limit + 256) hub_fails("a record over the limit");
      if (used - split < size) break;
      batch->records.emplace_back(static_cast<std::uint32_t>(split), static_cast<std::uint32_t>(size));
      split += size;
    }
    if (batch->records.empty()) return seq;
    batch->connection = &c;
    batch->chunk = chunk;
    batch->first_seq = seq;
    seq += batch->records.size();
    {
      std::lock_guard lock(c.mutex);
      c.in_order.push_back(batch);
    }
    {
      std::lock_guard lock(batches_mutex_);
      batches_.push_back(std::move(batch));
    }
    batches_ready_.notify_one();
    return seq;
  }

  // A decrypting thread: opens each batch's records in place.
  void open_batches() {
    name_thread("hub decrypt");
    std::map<Connection*, std::unique_ptr<bench::RecordCipher>> ciphers;
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(batches_mutex_);
        batches_ready_.wait(lock, [&] { return !batches_.empty(); });
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      Connection& c = *batch->connection;
      auto& cipher = ciphers[&c];
      if (!cipher) cipher = std::make_unique<bench::RecordCipher>(c.key);
      std::uint64_t seq = batch->first_seq;
      for (const auto& [offset, size] : batch->records) {
        const auto opened = cipher->open(batch->chunk->bytes.get() + offset, size, seq);
        if (!opened) hub_fails("record " + std::to_string(seq) + " does not authenticate");
        ++seq;
        if (opened->second == bench::content_alert) {  // the launcher's close_notify, at its end
          if (c.session) std::_Exit(0);
          break;
        }
        if (opened->second != bench::content_application_data)
          hub_fails("a record of content type " + std::to_string(opened->second) +
                    " after the upgrade (a key update?): this hub side reads application data only");
        batch->texts.emplace_back(offset + bench::record_header_size, static_cast<std::uint32_t>(opened->first));
      }
      std::lock_guard lock(c.mutex);
      batch->opened = true;
      if (c.in_order.front() == batch) c.opened.notify_one();
    }
  }

  // The connection's framer: the plaintext in order, frame by frame.
  void walk_frames(Connection& c) {
    name_thread("hub framer");
    FrameWalk walk;
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(c.mutex);
        c.opened.wait(lock, [&] { return !c.in_order.empty() && c.in_order.front()->opened; });
        batch = std::move(c.in_order.front());
        c.in_order.pop_front();
      }
      for (const auto& [offset, size] : batch->texts) walk_text(c, walk, batch->chunk, offset, size);
    }
  }

  // The size of a client frame's header, as far as its first bytes tell.
  static std::size_t header_size(const FrameWalk& walk) {
    if (walk.have < 2) return 2;
    const unsigned code = walk.header[1] & 0x7f;
    return code == 126 ? 8 : code == 127 ? 14 : 6;
  }

  void walk_text(Connection& c, FrameWalk& walk, const ChunkRef& chunk, std::size_t offset, std::size_t size) {
    unsigned char* p = chunk->bytes.get() + offset;
    while (size > 0) {
      if (!walk.in_payload) {
        const std::size_t n = std::min(size, header_size(walk) - walk.have);
        std::memcpy(walk.header.data() + walk.have, p, n);
        walk.have += n;
        p += n;
        size -= n;
        if (walk.have < header_size(walk)) continue;
        if (!(walk.header[0] & 0x80)) hub_fails("a fragmented message");
        if (!(walk.header[1] & 0x80)) hub_fails("a client frame not masked");
        const unsigned code = walk.header[1] & 0x7f;
        walk.size = code;
        if (code >= 126) {
          walk.size = 0;
          for (std::size_t i = 2; i < (code == 126 ? 4u : 10u); ++i) walk.size = (walk.size << 8) | walk.header[i];
        }
        walk.left = walk.size;
        walk.pieces.clear();
        walk.in_payload = true;
      }
      const std::size_t n = std::min(size, walk.left);
      if (n > 0) walk.pieces.push_back(Piece{chunk, p, n});
      p += n;
      size -= n;
      walk.left -= n;
      if (walk.left > 0) continue;
      on_frame(c, walk);
      walk.in_payload = false;
      walk.have = 0;
    }
  }

  // Copies `size` bytes from offset `from` of the pieces' payload, unmasked.
  static std::string copy_out(const std::vector<Piece>& pieces, std::size_t from, std::size_t size,
                              std::array<unsigned char, 4> mask) {
    std::string out;
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
      if (out.size() == size) break;
      if (from < at + piece.size) {
        const std::size_t skip = from > at ? from - at : 0;
        const std::size_t n = std::min(piece.size - skip, size - out.size());
        out.append(reinterpret_cast<const char*>(piece.data + skip), n);
      }
      at += piece.size;
    }
    mask_bytes(reinterpret_cast<unsigned char*>(out.data()), out.size(), mask, from);
    return out;
  }

  // The pieces of `size` bytes from offset `from` of the payload.
  static std::vector<Piece> slice(const std::vector<Piece>& pieces, std::size_t from, std::size_t size) {
    std::vector<Piece> part;
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
      const std::size_t begin = std::max(from, at), end = std::min(from + size, at + piece.size);
      if (begin < end) part.push_back(Piece{piece.chunk, piece.data + (begin - at), end - begin});
      at += piece.size;
    }
    return part;
  }

  void on_frame(Connection& c, const FrameWalk& walk) {
    const std::array<unsigned char, 4> mask{walk.header[walk.have - 4], walk.header[walk.have - 3],
                                            walk.header[walk.have - 2], walk.header[walk.have - 1]};
    switch (walk.header[0] & 0x0f) {
      case 0x8: send(c, 0x8, {}, true); break;
      case 0x9: send(c, 0xA, copy_out(walk.pieces, 0, walk.size, mask)); break;
      case 0x1: on_message(walk, mask); break;
      default: break;
    }
  }

  static std::string_view field(std::string_view text, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    auto at = text.rfind(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return text.substr(at, text.find('"', at) - at);
  }

  void report(const std::string& line) {
    std::lock_guard lock(report_mutex_);
    if (!write_all(report_fd_, line.data(), line.size())) std::_Exit(4);
  }

  // Under mutex_: reports a request whose end has come and whose data is all checked.
  void finish_if_done(std::map<std::string, Pending, std::less<>>::iterator it) {
    const Pending& p = it->second;
    if (!p.ended || p.jobs > 0) return;
    const int error = p.error ? (p.answered ? 1 : 2) : 0;
    report("E " + it->first + " " + std::to_string(error) + " " + std::to_string(p.mismatch) + " " +
           std::to_string(p.bytes) + " " + std::to_string(p.sent_ns) + " " + std::to_string(now_ns()) + "\n");
    pending_.erase(it);
  }

  // The framer, with the message still masked: its end (where "id" and "t"
  // are) is unmasked into a copy to route it; "data" goes to the checkers
  // masked, with the offset its bytes must have in the body.
  void on_message(const FrameWalk& walk, std::array<unsigned char, 4> mask) {
    static constexpr std::string_view head = R"({"b64":")";
    const std::size_t length = walk.size;
    const std::size_t tail_from = length > 160 ? (length - 160) & ~std::size_t(3) : 0;
    const std::string tail = copy_out(walk.pieces, tail_from, length - tail_from, mask);
    const std::string_view kind = field(tail, "t");
    const std::string_view id = field(tail, "id");
    std::unique_lock lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending& p = it->second;
    if (kind == "data") {
      const auto id_at = std::string_view(tail).rfind(R"(","id":")");
      if (id_at == std::string::npos || copy_out(walk.pieces, 0, std::min(length, head.size()), mask) != head ||
          (tail_from + id_at - head.size()) % 4 != 0) {
        p.mismatch = true;
        return;
      }
      const std::size_t b64_length = tail_from + id_at - head.size();
      std::size_t pad = 0;
      if (b64_length > 0 && tail[id_at - 1] == '=') pad = tail[id_at - 2] == '=' ? 2 : 1;
      // head.size() is a multiple of 4, so the Base64 starts at mask phase 0.
      Job job{std::string(id), slice(walk.pieces, head.size(), b64_length), mask, p.dispatched,
              b64_length / 4 * 3 - pad, p.expected};
      p.dispatched += job.bytes;
      ++p.jobs;
      lock.unlock();
      {
        std::lock_guard jobs_lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
      }
      jobs_ready_.notify_one();
      return;
    }
    p.answered |= kind == "res";
    if (kind == "end" || kind == "error") {
      p.ended = true;
      p.error = kind == "error";
      finish_if_done(it);
    }
  }

  // A checking thread: unmasks each "data" message's Base64 and compares it,
  // piece by piece, with the Base64 of the body's bytes it must carry: the
  // same text, since Base64 has one encoding of given bytes.
  void check() {
    name_thread("hub check");
    std::string expected_text;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      bool good = job.offset + job.bytes <= job.expected.size();
      if (good) {
        expected_text.resize(base64_encoded_size(job.bytes));
        base64_encode_to(job.expected.substr(job.offset, job.bytes), expected_text.data());
      }
      std::size_t at = 0;
      for (const Piece& piece : job.b64) {
        mask_bytes(piece.data, piece.size, job.mask, at);
        good = good && at + piece.size <= expected_text.size() &&
               std::memcmp(piece.data, expected_text.data() + at, piece.size) == 0;
        at += piece.size;
      }
      good = good && at == expected_text.size();
      job.b64.clear();  // the chunks go back to the pool
      std::lock_guard lock(mutex_);
      auto it = pending_.find(job.id);
      if (it == pending_.end()) continue;
      if (good) it->second.bytes += job.bytes;
      it->second.mismatch |= !good;
      --it->second.jobs;
      finish_if_done(it);
    }
  }

  const std::string& big_;
  const std::string small_ = std::string(1024, 'p');
  const int report_fd_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Connection*> session_{nullptr};
  std::mutex report_mutex_;
  std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::mutex chunks_mutex_;
  std::vector<Chunk*> chunks_;  // spare chunks
  std::mutex batches_mutex_;
  std::condition_variable batches_ready_;
  std::deque<std::shared_ptr<Batch>> batches_;  // received, not yet opened
  std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;  // never joined: the process ends with _Exit
  std::thread io_thread_;             // accepts; a thread of its own serves each connection
};

// The parent's handle on the hub side.
class HubSide {
 public:
  struct Outcome {
    bool done = false;
    bool error = false;
    bool refused = false;  // an error before any "res": the launcher did not take the request
    bool mismatch = false;
    std::size_t bytes = 0;
    std::int64_t sent_ns = 0;
    std::int64_t ended_ns = 0;
    double seconds() const { return static_cast<double>(ended_ns - sent_ns) * 1e-9; }
  };

  HubSide(const devhub::TlsIdentity& tls, const std::string& big) {
    int commands[2], reports[2], port_pipe[2];
    if (::pipe(commands) != 0 || ::pipe(reports) != 0 || ::pipe(port_pipe) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(reports[0]);
      ::close(port_pipe[0]);
      name_thread("hub commands");
      auto* child = new HubChild(tls, big, reports[1]);  // lives until _Exit
      const std::uint16_t port = child->port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(3);
      child->run(::fdopen(commands[0], "r"));
      std::_Exit(0);
    }
    ::close(commands[0]);
    ::close(reports[1]);
    ::close(port_pipe[1]);
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) die("the hub side did not start");
    ::close(port_pipe[0]);
    commands_ = ::fdopen(commands[1], "w");
    reports_fd_ = reports[0];
  }

  // The reader thread starts once this process may have threads (after every fork).
  void start_reading() {
    reader_ = std::thread([this] {
      std::FILE* reports = ::fdopen(reports_fd_, "r");
      char line[256];
      while (std::fgets(line, sizeof line, reports)) {
        std::lock_guard lock(mutex_);
        if (line[0] == 'S') {
          session_ = true;
          char name[128] = {};
          if (std::sscanf(line, "S %127s", name) == 1) cipher_ = name;
        } else {
          char id[64];
          int error = 0, mismatch = 0;
          Outcome o;
          long long sent = 0, ended = 0;
          unsigned long long bytes = 0;
          if (std::sscanf(line, "E %63s %d %d %llu %lld %lld", id, &error, &mismatch, &bytes, &sent, &ended) != 6)
            continue;
          o = Outcome{true, error != 0, error == 2, mismatch != 0, static_cast<std::size_t>(bytes), sent, ended};
          outcomes_[id] = o;
        }
        changed_.notify_all();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }

  ~HubSide() {
    std::fclose(commands_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void wait_for_session() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return session_; }))
      die("no session reached the hub side");
  }
  // The TLS suite the session negotiated, as OpenSSL names it.
  std::string cipher() {
    std::lock_guard lock(mutex_);
    return cipher_;
  }

  // A "req" on the session; with `expect_only`, the hub side only expects the
  // body under `id` (the reference pipeline's).
  void request(const std::string& id, const std::string& path, bool expect_only = false) {
    {
      std::lock_guard lock(mutex_);
      outcomes_.erase(id);
    }
    std::fprintf(commands_, "%c %s %s\n", expect_only ? 'P' : 'R', id.c_str(), path.c_str());
    std::fflush(commands_);
  }

  // Waits until every id given has ended; false on the time-out. Dies when
  // the hub side ends first (it has said why on the standard error).
  bool wait(const std::vector<std::string>& ids, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const bool done = changed_.wait_for(lock, limit, [&] {
      return ended_ || std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return outcomes_[id].done; });
    });
    if (ended_) die("the hub side ended during a transfer");
    return done;
  }
  Outcome outcome(const std::string& id) {
    std::lock_guard lock(mutex_);
    return outcomes_[id];
  }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::FILE* commands_ = nullptr;
  int reports_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool session_ = false;
  bool ended_ = false;  // its reports ended
  std::string cipher_;
  std::map<std::string, Outcome> outcomes_;
};

// ---- The reference: the strongest way to do the tunnel's job on one TLS
// connection, in two threads of this process with nothing between them but a
// queue of frames. Thread A reads the service's socket and writes each read
// as a whole client frame, the "data" message's Base64 written straight into
// it and masked as it is written, a slice at a time while the slice is in the
// cache; thread B seals each frame into TLS records straight from the frame
// (the connection's write direction taken off OpenSSL after the upgrade, so
// that no copy of the frame or of the records is made on the way) and writes
// them with one socket call per frame. A thread waits only
// on an empty queue (B) or a queue over the tunnel's 8 MiB bound (A), and is
// woken only when that changes. Frames go round a pool, as the tunnel's
// message buffers do.

class ReferencePipeline {
 public:
  ReferencePipeline(const devhub::TlsIdentity& tls, std::uint16_t hub_port, std::uint16_t service_port)
      : service_port_(service_port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    auto trust = net::TrustStore::create({tls.ca_cert_pem});
    if (!ctx_ || !trust) die("reference: TLS context");
    (*trust)->apply(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    (void)SSL_CTX_set_ciphersuites(ctx_, net::tls13_client_suites);
    hub_fd_ = bench::connect_loopback(hub_port);
    if (hub_fd_ < 0) die("reference: connect");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, hub_fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    bench::tap_records(ctx_, ssl_, tap_);
    if (SSL_connect(ssl_) != 1) die("reference: TLS handshake");
    tap_.counting = true;
    std::string leftover;
    if (!bench::request_upgrade(ssl_, "/api/agent", leftover)) die("reference: upgrade refused");
    // From here on thread B seals the records itself.
    auto key = bench::client_traffic_key(ssl_, tap_);
    if (!key) die("reference: no traffic key for " + std::string(SSL_get_cipher_name(ssl_)));
    cipher_.emplace(*key, true);
    seq_ = tap_.written;
  }
  ~ReferencePipeline() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(hub_fd_);
  }
  ReferencePipeline(const ReferencePipeline&) = delete;
  ReferencePipeline& operator=(const ReferencePipeline&) = delete;

  // The CPU seconds each of the two threads spent on one transfer.
  struct Cpu {
    double framing = 0, sealing = 0;
    double total() const { return framing + sealing; }
  };

  // Carries the service's `path` under `id` ("data" messages, then "end").
  Cpu carry(const std::string& id, const std::string& path) {
    Cpu cpu;
    finished_ = false;
    std::thread a([&] {
      const double start = thread_cpu_seconds();
      read_and_frame(id, path);
      cpu.framing = thread_cpu_seconds() - start;
    });
    std::thread b([&] {
      const double start = thread_cpu_seconds();
      seal_and_send();
      cpu.sealing = thread_cpu_seconds() - start;
    });
    a.join();
    b.join();
    return cpu;
  }

 private:
  static constexpr std::size_t read_size = 256u << 10;  // as the HTTP client's receive buffer
  static constexpr std::size_t queue_limit = 8u << 20;  // as the tunnel's bound on the hub queue
  static constexpr std::size_t encode_slice = 12288;    // bytes of body, 16 KiB of Base64

  // A masked client text frame holding the "data" message of `chunk` (or
  // `message` as it is when `chunk` is none), laid out as the tunnel lays it
  // out (room for the header, then the text, masked as it is written) and
  // its header just before the text.
  static void frame(std::string& out, std::string_view id_json, std::optional<std::string_view> chunk,
                    std::string_view message = {}) {
    std::array<unsigned char, 4> mask;
    if (RAND_bytes(mask.data(), mask.size()) != 1) die("reference: no mask key");
    out.assign(net::frame_header_room, '\0');
    auto append = [&](std::size_t size, auto&& write) {
      const std::size_t from = out.size();
      // The size is returned from here: g++ 12's library hands the callback
      // the new capacity, which can be larger.
      std::size_t end = from;
      out.resize_and_overwrite(from + size, [&](char* data, std::size_t) {
        end = static_cast<std::size_t>(write(data + from) - data);
        mask_bytes(reinterpret_cast<unsigned char*>(data) + from, end - from, mask, from - net::frame_header_room);
        return end;
      });
    };
    auto append_text = [&](std::string_view text) {
      append(text.size(), [&](char* at) { return std::copy(text.begin(), text.end(), at); });
    };
    if (chunk) {
      append_text(R"({"b64":")");
      for (std::size_t from = 0; from < chunk->size(); from += encode_slice) {
        const std::string_view slice = chunk->substr(from, encode_slice);
        append(base64_encoded_size(slice.size()), [&](char* at) { return base64_encode_to(slice, at); });
      }
      append_text(std::string(R"(","id":)") + std::string(id_json) + R"(,"t":"data"})");
    } else {
      append_text(message);
    }
    std::array<unsigned char, 14> header;
    const std::size_t size = frame_header(header, 0x1, out.size() - net::frame_header_room, &mask);
    std::memcpy(out.data() + net::frame_header_room - size, header.data(), size);
  }

  std::string take_buffer() { return take_pooled(mutex_, pool_); }

  void push(std::string frame_bytes, bool last) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_bytes_ <= queue_limit; });
    const bool was_empty = queue_.empty();
    queued_bytes_ += frame_bytes.size();
    queue_.push_back(std::move(frame_bytes));
    if (last) finished_ = true;
    if (was_empty) filled_.notify_one();
  }

  // Thread A.
  void read_and_frame(const std::string& id, const std::string& path) {
    const int fd = bench::connect_loopback(service_port_);
    if (fd < 0) die("reference: connect");
    const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!write_all(fd, ask.data(), ask.size())) die("reference: service request");
    std::vector<char> buffer(read_size);
    std::string head;
    std::size_t head_end;
    std::size_t body_from = 0, got = 0;
    while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) die("reference: service head");
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos) die("reference: no length");
    const std::size_t length = std::strtoull(head.c_str() + length_at + 16, nullptr, 10);
    body_from = head_end + 4;
    const std::string id_json = "\"" + id + "\"";
    if (head.size() > body_from) {
      const std::string_view first(head.data() + body_from, head.size() - body_from);
      std::string f = take_buffer();
      frame(f, id_json, first);
      push(std::move(f), false);
      got += first.size();
    }
    while (got < length) {
      const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), length - got));
      if (n <= 0) die("reference: service body");
      got += static_cast<std::size_t>(n);
      std::string f = take_buffer();
      frame(f, id_json, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      push(std::move(f), false);
    }
    ::close(fd);
    std::string f = take_buffer();
    frame(f, id_json, std::nullopt, R"({"id":)" + id_json + R"(,"t":"end"})");
    push(std::move(f), true);
  }

  // Thread B.
  void seal_and_send() {
    std::string records;
    for (;;) {
      std::string frame_bytes;
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        filled_.wait(lock, [&] { return !queue_.empty(); });
        const bool was_over = queued_bytes_ > queue_limit;
        frame_bytes = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= frame_bytes.size();
        last = finished_ && queue_.empty();
        if (was_over && queued_bytes_ <= queue_limit) room_.notify_one();
      }
      // The header sits just before the text, its size known from the text's.
      const std::size_t text = frame_bytes.size() - net::frame_header_room;
      const std::size_t header = text < 126 ? 6 : text < 65536 ? 8 : 14;
      const auto* frame = reinterpret_cast<const unsigned char*>(frame_bytes.data()) + net::frame_header_room - header;
      const std::size_t size = header + text;
      const std::size_t count = (size + bench::record_text_limit - 1) / bench::record_text_limit;
      // The size is returned from here: g++ 12's library hands the callback
      // the new capacity, which can be larger.
      std::size_t sealed = 0;
      records.resize_and_overwrite(size + count * bench::RecordCipher::record_overhead, [&](char* out, std::size_t) {
        for (std::size_t from = 0; from < size; from += bench::record_text_limit)
          sealed += cipher_->seal(frame + from, std::min(bench::record_text_limit, size - from), seq_++,
                                  reinterpret_cast<unsigned char*>(out) + sealed);
        return sealed;
      });
      if (!write_all(hub_fd_, records.data(), records.size())) die("reference: send");
      {
        std::lock_guard lock(mutex_);
        pool_.push_back(std::move(frame_bytes));
      }
      if (last) return;
    }
  }

  const std::uint16_t service_port_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bench::RecordTap tap_;
  std::optional<bench::RecordCipher> cipher_;  // the client's write direction, thread B's
  std::uint64_t seq_ = 0;                      // the next record's sequence number
  int hub_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable filled_, room_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool finished_ = false;
  std::vector<std::string> pool_;
};

// ---- The encoding's own cost: what a tunnelled byte must go through at
// least, each step alone on one thread, in seconds per GiB of payload.

struct EncodingCost {
  double base64 = 0, cipher = 0, masking = 0;
  double total() const { return base64 + cipher + masking; }
};

template <class F>
double best_of_three(F&& step) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = process_cpu_seconds();
    step();
    best = std::min(best, process_cpu_seconds() - start);
  }
  return best;
}

EncodingCost measure_encoding(const std::string& body, const std::string& suite) {
  const double per_gib = static_cast<double>(1u << 30) / static_cast<double>(body.size());
  std::string text(base64_encoded_size(body.size()), '\0');
  EncodingCost cost;
  cost.base64 = best_of_three([&] { (void)base64_encode_to(body, text.data()); }) * per_gib;

  // TLS 1.3 records of 16 KiB, sealed with the suite the link negotiated.
  std::string sealed(16384 + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* aead = bench::suite_aead(suite);
  if (!aead) die("unexpected TLS suite on the link: " + suite);
  const unsigned char key[32] = {1}, iv[12] = {2};
  cost.cipher = best_of_three([&] {
                  for (std::size_t at = 0; at < text.size(); at += 16384) {
                    const int n = static_cast<int>(std::min<std::size_t>(16384, text.size() - at));
                    int out = 0;
                    EVP_EncryptInit_ex(ctx, aead, nullptr, key, iv);
                    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &out,
                                      reinterpret_cast<const unsigned char*>(text.data() + at), n);
                    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + out, &out);
                  }
                }) *
                per_gib;
  EVP_CIPHER_CTX_free(ctx);

  // The client's mask over the whole message, copied into a frame buffer as the
  // WebSocket writer does.
  std::string frame(text.size(), '\0');
  cost.masking = best_of_three([&] {
                   const std::uint64_t mask = 0x5a3c96e15a3c96e1ull;
                   std::size_t i = 0;
                   for (; i + 8 <= text.size(); i += 8) {
                     std::uint64_t word;
                     std::memcpy(&word, text.data() + i, 8);
                     word ^= mask;
                     std::memcpy(frame.data() + i, &word, 8);
                   }
                   for (; i < text.size(); ++i) frame[i] = static_cast<char>(text[i] ^ 0x5a);
                 }) *
                 per_gib;
  if (frame[0] == text[0]) die("masking removed");
  return cost;
}


// What one more loopback socket costs the sender: the encoded size of the body
// (Base64, a third more bytes) written into a TCP connection on 127.0.0.1 in
// messages of 350 KiB, a thread of its own draining the other end; the
// sending thread's CPU seconds per GiB of payload (on loopback the sender's
// system call also carries the receiving side's TCP work).
double measure_loopback_send(std::size_t payload_bytes) {
  std::uint16_t port = 0;
  const int listener = loopback_listener(1, port, "loopback socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("loopback connect");
  const int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread drain([receiver] {
    std::vector<char> sink(1u << 20);
    while (::recv(receiver, sink.data(), sink.size(), 0) > 0) {}
  });
  const std::size_t encoded = base64_encoded_size(payload_bytes);
  const std::string message(350u << 10, 'A');
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double start = thread_cpu_seconds();
    for (std::size_t sent = 0; sent < encoded;) {
      const std::size_t n = std::min(message.size(), encoded - sent);
      if (!write_all(sender, message.data(), n)) die("loopback send");
      sent += n;
    }
    best = std::min(best, thread_cpu_seconds() - start);
  }
  ::close(sender);
  drain.join();
  ::close(receiver);
  return best * static_cast<double>(1u << 30) / static_cast<double>(payload_bytes);
}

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

void print_spread(const char* label, const std::vector<double>& values, const char* unit) {
  std::printf("  %-34s %8.2f %8.2f %8.2f  %s\n", label, *std::min_element(values.begin(), values.end()),
              percentile(values, 0.5), *std::max_element(values.begin(), values.end()), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t big_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::size_t big_bytes = big_mib << 20;
  const std::string big_body = make_body(big_bytes);
  const std::string small_body(1024, 'p');

  // Both children are forked before this process starts any thread.
  auto tls = devhub::make_tls_identity();
  if (!tls) die(tls.error());
  pid_t service = 0;
  const std::uint16_t port = start_service(big_body, service);
  HubSide hub(*tls, big_body);
  hub.start_reading();

  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-tunnel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Settings settings;
  settings.hub_url = hub.url();
  if (auto saved = save_settings(dir, settings); !saved) die(saved.error());

  Runtime runtime(2, 4);  // as the launcher runs it
  // The runtime's threads keep the program's name; the threads started from
  // here on are this benchmark's own.
  char program_name[16] = {};
  ::pthread_getname_np(::pthread_self(), program_name, sizeof program_name);
  const std::string runtime_thread_name = program_name;
  name_thread("bench main");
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
  auto registry = tunnel::make_registry(app::tunnel_links(core, tunnel_links));
  links.tunnel_message = [registry](const std::string& kind, const Json& message) {
    registry->on_message(kind, message);
  };
  links.end_tunnel_session = [registry] { registry->end_session(); };
  auto session = spawn_abortable(runtime.executor(), "session", run_session(core, links));
  hub.wait_for_session();
  const std::string suite = hub.cipher();
  const EncodingCost encoding = measure_encoding(big_body, suite);
  const double loopback_send = measure_loopback_send(big_bytes);
  ReferencePipeline reference(*tls, hub.port(), port);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto direct = [&](const std::string& path) {
    return asio::co_spawn(runtime.executor(), fetch_direct(http, base + path), asio::use_future).get();
  };
  unsigned next = 0;
  auto tunneled = [&](const std::string& path) {
    const std::string id = "b" + std::to_string(++next);
    hub.request(id, path);
    if (!hub.wait({id}, std::chrono::seconds(120))) die("a tunnel request did not end");
    return hub.outcome(id);
  };

  auto referenced = [&](const std::string& path, ReferencePipeline::Cpu& cpu) {
    const std::string id = "ref" + std::to_string(++next);
    hub.request(id, path, true);
    cpu = reference.carry(id, path);
    if (!hub.wait({id}, std::chrono::seconds(120))) die("a reference transfer did not end");
    return hub.outcome(id);
  };

  // Warm-up: connections and allocator.
  ReferencePipeline::Cpu ignored_cpu;
  (void)direct("/petit");
  (void)tunneled("/petit");
  (void)direct("/gros");
  (void)tunneled("/gros");
  (void)referenced("/gros", ignored_cpu);

  // Paired runs, direct then tunnel; RSS sampled during the tunnel's runs.
  const double gib = static_cast<double>(big_bytes) / (1u << 30);
  const double mib = static_cast<double>(big_bytes) / (1u << 20);
  // The busiest thread of each side in each run: the side under test's, the hub side's.
  struct BusiestPair {
    Busiest measured, hub;
  };
  std::vector<BusiestPair> tunnel_busiest, reference_busiest;
  std::vector<double> direct_rate, tunnel_rate, ratio, direct_cpu, launcher_cpu, hub_cpu, service_cpu,
      direct_service_cpu;
  std::size_t rss_base = rss_bytes(), rss_peak = rss_base;
  std::vector<double> launcher_faults;  // minor page faults per GiB of each tunnel run
  std::vector<double> reference_rate, reference_ratio, reference_cpu, reference_hub_cpu, reference_framing_cpu,
      reference_sealing_cpu;
  for (int run = 0; run < runs; ++run) {
    const double direct0 = process_cpu_seconds(), direct_service0 = process_cpu_seconds(service);
    auto [d, bytes] = direct("/gros");
    direct_cpu.push_back((process_cpu_seconds() - direct0) / gib);
    direct_service_cpu.push_back((process_cpu_seconds(service) - direct_service0) / gib);
    if (bytes != big_bytes) die("direct: wrong size");
    direct_rate.push_back(mib / std::chrono::duration<double>(d).count());

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{rss_bytes()};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), rss_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const double launcher0 = process_cpu_seconds(), hub0 = process_cpu_seconds(hub.pid()),
                 service0 = process_cpu_seconds(service);
    const auto launcher_threads0 = thread_cpu_seconds(::getpid()), hub_threads0 = thread_cpu_seconds(hub.pid());
    const long faults0 = minor_faults();
    auto outcome = tunneled("/gros");
    launcher_faults.push_back(static_cast<double>(minor_faults() - faults0) / gib);
    tunnel_busiest.push_back({busiest_thread(::getpid(), launcher_threads0, outcome.seconds()),
                              busiest_thread(hub.pid(), hub_threads0, outcome.seconds())});
    launcher_cpu.push_back((process_cpu_seconds() - launcher0) / gib);
    hub_cpu.push_back((process_cpu_seconds(hub.pid()) - hub0) / gib);
    service_cpu.push_back((process_cpu_seconds(service) - service0) / gib);
    sampling = false;
    sampler.join();
    rss_peak = std::max(rss_peak, peak.load());
    if (outcome.error || outcome.mismatch || outcome.bytes != big_bytes) die("tunnel: wrong body or error");
    tunnel_rate.push_back(mib / outcome.seconds());
    ratio.push_back(tunnel_rate.back() / direct_rate.back());

    ReferencePipeline::Cpu pipeline_cpu;
    const double reference_hub0 = process_cpu_seconds(hub.pid());
    const auto reference_hub_threads0 = thread_cpu_seconds(hub.pid());
    auto carried = referenced("/gros", pipeline_cpu);
    reference_hub_cpu.push_back((process_cpu_seconds(hub.pid()) - reference_hub0) / gib);
    if (carried.error || carried.mismatch || carried.bytes != big_bytes) die("reference: wrong body");
    reference_rate.push_back(mib / carried.seconds());
    reference_ratio.push_back(reference_rate.back() / direct_rate.back());
    reference_cpu.push_back(pipeline_cpu.total() / gib);
    reference_framing_cpu.push_back(pipeline_cpu.framing / gib);
    reference_sealing_cpu.push_back(pipeline_cpu.sealing / gib);
    const bool framing_busier = pipeline_cpu.framing >= pipeline_cpu.sealing;
    reference_busiest.push_back(
        {Busiest{std::max(pipeline_cpu.framing, pipeline_cpu.sealing) / carried.seconds(),
                 framing_busier ? "read+frame" : "seal+send"},
         busiest_thread(hub.pid(), reference_hub_threads0, carried.seconds())});
  }

  // 1 KiB requests, one at a time, alternated.
  std::vector<double> direct_ms, tunnel_ms;
  for (int i = 0; i < 300; ++i) {
    direct_ms.push_back(ms(direct("/petit").first));
    auto o = tunneled("/petit");
    if (o.error || o.mismatch || o.bytes != 1024) die("1 KiB request failed");
    tunnel_ms.push_back(o.seconds() * 1e3);
  }

  // 1,000 at once.
  std::vector<std::string> ids;
  const auto burst_start = BenchClock::now();
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("c" + std::to_string(i));
    hub.request(ids.back(), "/petit");
  }
  const bool all = hub.wait(ids, std::chrono::seconds(120));
  const double burst_ms = ms(BenchClock::now() - burst_start);
  // Refused: beyond the requests the launcher holds at once, answered with
  // an error at once, by design.
  unsigned errors = 0, refused = 0;
  for (const auto& id : ids) {
    auto o = hub.outcome(id);
    if (o.done && o.refused)
      ++refused;
    else if (!o.done || o.error || o.mismatch || o.bytes != 1024)
      ++errors;
  }

  const double need = encoding.total() + percentile(direct_cpu, 0.5);
  std::printf("body of %zu MiB, service -> launcher -> hub side, %d runs of direct, tunnel, reference:\n", big_mib,
              runs);
  std::printf("  %-34s %8s %8s %8s\n", "", "min", "median", "max");
  print_spread("direct (HTTP client)", direct_rate, "MiB/s");
  print_spread("through the tunnel", tunnel_rate, "MiB/s");
  print_spread("tunnel / direct", ratio, "x");
  print_spread("reference pipeline", reference_rate, "MiB/s (two threads, one TLS connection)");
  print_spread("reference / direct", reference_ratio, "x");
  print_spread("CPU, direct fetch", direct_cpu, "s/GiB (this process)");
  print_spread("CPU, launcher through the tunnel", launcher_cpu, "s/GiB");
  print_spread("CPU, reference pipeline", reference_cpu, "s/GiB (its two threads)");
  print_spread("  its read+frame thread", reference_framing_cpu, "s/GiB");
  print_spread("  its seal+send thread", reference_sealing_cpu, "s/GiB");
  print_spread("CPU, hub side", hub_cpu, "s/GiB (its process)");
  print_spread("CPU, hub side (reference)", reference_hub_cpu, "s/GiB (its process)");
  print_spread("page faults, launcher", launcher_faults, "per GiB (minor, the RSS sampler's included)");
  print_spread("CPU, service (direct)", direct_service_cpu, "s/GiB (its process)");
  print_spread("CPU, service (tunnel)", service_cpu, "s/GiB (its process)");
  std::printf("  TLS suite negotiated on the hub link: %s\n", suite.c_str());
  std::printf("  encoding's own cost, one thread: Base64 %.3f + %s %.3f + masking %.3f = %.3f s/GiB\n", encoding.base64,
              suite.c_str(), encoding.cipher, encoding.masking, encoding.total());
  std::printf(
      "  the path's need (encoding + direct fetch's CPU): %.3f s/GiB; the launcher spends %.2fx that, "
      "%.2fx the encoding alone\n",
      need, percentile(launcher_cpu, 0.5) / need, percentile(launcher_cpu, 0.5) / encoding.total());
  // Not part of the need above: the tunnel sends the encoded bytes over one
  // more socket than a direct fetch reads from.
  std::printf(
      "  extra, beside the need: writing the encoded bytes into one more loopback socket costs %.3f s/GiB "
      "(sending thread); need + that = %.3f s/GiB, the launcher spends %.2fx it\n",
      loopback_send, need + loopback_send, percentile(launcher_cpu, 0.5) / (need + loopback_send));
  std::printf("  tunnel against the reference pipeline (medians): %.2fx its throughput, %.2fx its CPU per GiB\n",
              percentile(tunnel_rate, 0.5) / percentile(reference_rate, 0.5),
              percentile(launcher_cpu, 0.5) / percentile(reference_cpu, 0.5));
  std::printf("  peak RSS growth of this process during the tunnel runs: %.1f MiB (from %.1f MiB)\n",
              static_cast<double>(rss_peak - rss_base) / (1 << 20), static_cast<double>(rss_base) / (1 << 20));
  std::printf("busiest thread of each side in each run, %% of the run, and which thread:\n");
  std::printf("  %-4s %-20s %-20s %-20s %-20s\n", "run", "tunnel: launcher", "hub side", "reference: pipeline",
              "hub side");
  int hub_below = 0;
  auto cell = [&](const Busiest& b) {
    char text[64];
    std::snprintf(text, sizeof text, "%5.1f %s", 100 * b.share,
                  b.name == runtime_thread_name ? "runtime" : b.name.c_str());
    return std::string(text);
  };
  for (int run = 0; run < runs; ++run) {
    const auto& t = tunnel_busiest[static_cast<std::size_t>(run)];
    const auto& r = reference_busiest[static_cast<std::size_t>(run)];
    hub_below += (t.hub.share < t.measured.share) + (r.hub.share < r.measured.share);
    std::printf("  %-4d %-20s %-20s %-20s %-20s\n", run + 1, cell(t.measured).c_str(), cell(t.hub).c_str(),
                cell(r.measured).c_str(), cell(r.hub).c_str());
  }
  std::printf("  the hub side's busiest thread below the side under test's in every run: %s (%d of %d runs)\n",
              hub_below == 2 * runs ? "yes" : "NO", hub_below, 2 * runs);
  std::printf("1 KiB requests, 300 one at a time:\n");
  std::printf("  direct        median %.3f ms  p99 %.3f ms\n", percentile(direct_ms, 0.5), percentile(direct_ms, 0.99));
  std::printf("  tunnel        median %.3f ms  p99 %.3f ms\n", percentile(tunnel_ms, 0.5), percentile(tunnel_ms, 0.99));
  std::printf("  added         median %.3f ms  p99 %.3f ms\n", percentile(tunnel_ms, 0.5) - percentile(direct_ms, 0.5),
              percentile(tunnel_ms, 0.99) - percentile(direct_ms, 0.99));
  std::printf(
      "1,000 concurrent 1 KiB requests: %s, %u errors, %u refused at once (over the %zu requests the launcher "
      "holds), %.0f ms\n",
      all ? "all ended" : "TIME-OUT", errors, refused, tunnel::max_held_requests, burst_ms);

  session.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  core.reset();
  http.reset();
  runtime.stop();
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  std::filesystem::remove_all(dir);
  return errors == 0 && all ? 0 : 1;
}
