// Blob transfers, proofs and store scans, each timed beside a baseline doing
// the same work on the same data:
//   fetch of a blob from a local HTTPS server  vs  curl | tee FILE | openssl dgst -sha256, then sync FILE
//     (hashed while it arrives and flushed to disk, as the store does; the
//     server answers from memory, so the figure shows the client path)
//   prove of that blob                         vs  openssl dgst -sha256
//   scan of a store of many blobs              vs  find -printf '%s'
// Fetches and proofs run in pairs whose first side alternates (ours first,
// then the baseline first...), so that neither always meets the caches the
// other has just warmed, and print each pair's ratio and their median; scans
// take three turns, in the same alternating order, and print each side's best.
// Usage: velmora_bench_storage [fetch|prove|scan|all] [--mib N] [--blobs N] [--pairs N]
#include "devhub/tls.h"
#include "integration/storage/harness.h"
#include "loopback_tls.h"
#include "paired.h"
#include "storage/internal.h"
#include "util/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <ranges>
#include <mutex>
#include <thread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

using namespace velmora;
using namespace velmora::storage;
namespace fs = std::filesystem;

namespace {

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "échec : " << command << "\n";
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a command and returns what it printed; any failure ends the benchmark.
std::string output_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  }
  if (!pipe || ::pclose(pipe) != 0) {
    std::cerr << "échec : " << command << "\n";
    std::exit(1);
  }
  return out;
}

// A baseline's digest must be the blob's: a transfer cut short, or a client
// that failed inside the pipe, gives another.
void check_digest(const std::string& printed, const std::string& sha, const std::string& command) {
  if (printed.find(sha) == std::string::npos) {
    std::cerr << "empreinte inattendue de : " << command << "\n" << printed;
    std::exit(1);
  }
}

// Time ratio of each pair, ours over the baseline's: under 1, ours is faster.
double time_ratio(const bench::Pair& p) { return p.ours / p.theirs; }

void report(const std::string& what, double ours, const std::string& baseline_name, double baseline) {
  std::printf("%-34s velmora %8.3f s   %s %8.3f s   ratio %.2f\n", what.c_str(), ours, baseline_name.c_str(), baseline,
              ours / baseline);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// An HTTPS server on 127.0.0.1 that answers every GET with one body held in
// memory, written in large TLS records: nothing of it is read from disk or
// copied per request, so it outruns the clients it is measured with.
class MemoryServer {
 public:
  MemoryServer(const devhub::TlsIdentity& identity, std::string body) : body_(std::move(body)) {
    ctx_ = bench::server_context(identity);
    if (!ctx_) {
      std::cerr << "serveur de banc : contexte TLS impossible\n";
      std::exit(1);
    }
    listener_ = bench::listen_loopback(port_, 16);
    if (listener_ < 0) {
      std::cerr << "serveur de banc : écoute impossible\n";
      std::exit(1);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MemoryServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      // Pooled client connections would otherwise hold their threads in a read.
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n";
      std::string request;
      char buffer[4096];
      for (bool open = true; open;) {
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) {
            open = false;
            break;
          }
          request.append(buffer, static_cast<std::size_t>(n));
        }
        if (!open) break;
        request.erase(0, request.find("\r\n\r\n") + 4);
        open = write_all(ssl, head.data(), head.size());
        constexpr std::size_t piece = 4 << 20;
        for (std::size_t at = 0; open && at < body_.size(); at += piece)
          open = write_all(ssl, body_.data() + at, std::min(piece, body_.size() - at));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }
  static bool write_all(SSL* ssl, const char* data, std::size_t size) {
    std::size_t written = 0;
    return SSL_write_ex(ssl, data, size, &written) == 1 && written == size;
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

const std::string BLOB = "bench/data/" + std::string(64, 'b');
const std::string URL = "/api/sauvegarde/" + BLOB;
const std::string TOKEN = "vlm_bench";

struct World {
  fs::path tmp;
  devhub::TlsIdentity identity;
  std::unique_ptr<MemoryServer> server;
  std::unique_ptr<storage::testing::Harness> harness;
  fs::path store() const { return tmp / "choisi" / "Velmora-sauvegarde"; }
  fs::path blob_file() const { return *blob_path(store(), BLOB); }
};

void bench_fetch(World& w, std::size_t mib, int pairs) {
  auto content = pattern(mib << 20);
  Sha256 digest;
  digest.update(content.data(), content.size());
  const auto sha = digest.hex_digest();
  const auto size = content.size();
  w.server = std::make_unique<MemoryServer>(w.identity, std::move(content));
  w.harness->host.hub_url = w.server->url();
  w.harness->host.authorization = "Bearer " + TOKEN;
  const auto ca = w.tmp / "ca.pem";
  (void)devhub::write_pem_file(ca, w.identity.ca_cert_pem);
  const Json message = {{"t", "fetch"}, {"blob", BLOB}, {"url", URL}, {"size", size}, {"sha256", sha}};

  // Each side starts without its file; curl's output goes through a pipe
  // into openssl as it arrives, as the store hashes each piece it writes.
  const bench::Timed ours{[&] { fs::remove(w.blob_file()); },
                          [&] {
                            w.harness->request(message);
                            bool ok = false;
                            for (auto& m : w.harness->sent())
                              if (m["t"] == "stored") ok = m["ok"] == true;
                            if (!ok) {
                              std::cerr << "la récupération a échoué\n";
                              std::exit(1);
                            }
                          }};
  const auto out = w.tmp / "curl.out";
  const std::string command = "curl -sS --fail --cacert " + quoted(ca) + " -H 'Authorization: Bearer " + TOKEN +
                              "' '" + w.server->url() + URL + "' | tee " + quoted(out) +
                              " | openssl dgst -sha256 && sync " + quoted(out);
  const bench::Timed theirs{[&] { fs::remove(out); },
                            [&] {
                              check_digest(output_of(command), sha, command);
                              if (fs::file_size(out) != size) {
                                std::cerr << "fichier incomplet : " << out << "\n";
                                std::exit(1);
                              }
                            }};
  std::printf("fetch %zu MiB\n", mib);
  bench::print_pairs(bench::run_pairs(pairs, true, ours, theirs), "velmora", "curl|tee|openssl, sync", time_ratio,
                     static_cast<double>(mib));
  fs::remove(out);
  w.server.reset();
}

void bench_prove(World& w, std::size_t mib, int pairs) {
  if (!fs::exists(w.blob_file()) || fs::file_size(w.blob_file()) != (mib << 20)) {
    fs::create_directories(w.blob_file().parent_path());
    const auto content = pattern(mib << 20);
    std::FILE* f = std::fopen(w.blob_file().c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  const Json message = {{"t", "prove"}, {"blob", BLOB}, {"nonce", "00112233445566778899aabbccddeeff"}};
  shell("cat " + quoted(w.blob_file()) + " > /dev/null");  // both start from a warm page cache
  Sha256 digest;
  {
    std::ifstream in(w.blob_file(), std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
      digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  const auto sha = digest.hex_digest();
  const std::string command = "openssl dgst -sha256 " + quoted(w.blob_file());
  const bench::Timed ours{{}, [&] {
                            w.harness->request(message);
                            (void)w.harness->sent();
                          }};
  const bench::Timed theirs{{}, [&] { check_digest(output_of(command), sha, command); }};
  std::printf("prove %zu MiB\n", mib);
  bench::print_pairs(bench::run_pairs(pairs, true, ours, theirs), "velmora", "openssl dgst -sha256", time_ratio,
                     static_cast<double>(mib));
}

void bench_scan(World& w, std::size_t blobs) {
  const auto store = w.tmp / "scan" / "Velmora-sauvegarde";
  const std::size_t per_id = 10'000;
  char name[65];
  for (std::size_t i = 0; i < blobs; ++i) {
    const auto dir = store / ("id-" + std::to_string(i / per_id)) / "data";
    if (i % per_id == 0) fs::create_directories(dir);
    std::snprintf(name, sizeof name, "%064zx", i);
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, name, i % 64);
      ::close(fd);
    }
  }
  const bench::Timed ours{{}, [&] {
                            const auto listed = scan_store(store).value_or(std::vector<BlobEntry>{}).size();
                            if (listed != blobs) {
                              std::cerr << "le parcours a listé " << listed << " blobs sur " << blobs << "\n";
                              std::exit(1);
                            }
                          }};
  const bench::Timed theirs{{}, [&] { shell("find " + quoted(store) + " -printf '%s\\n' > /dev/null"); }};
  const auto turns = bench::run_pairs(3, true, ours, theirs);
  const auto best = [&](double bench::Pair::*side) {
    return std::ranges::min(turns | std::views::transform([&](const bench::Pair& p) { return p.*side; }));
  };
  report("scan " + std::to_string(blobs) + " blobs", best(&bench::Pair::ours), "find -printf '%s'",
         best(&bench::Pair::theirs));
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "all";
  std::size_t mib = 1024, blobs = 100'000;
  int pairs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::stoul(argv[++i]);
    } else if (a == "--blobs" && i + 1 < argc) {
      blobs = std::stoul(argv[++i]);
    } else if (a == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::stoi(argv[++i]));
    } else {
      which = a;
    }
  }
  spdlog::set_level(spdlog::level::err);
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-body must not end the benchmark
  char tmpl[] = "/tmp/velmora-storage-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  World w;
  w.tmp = tmpl;
  auto identity = devhub::make_tls_identity();
  if (!identity) {
    std::cerr << identity.error() << "\n";
    return 1;
  }
  w.identity = std::move(*identity);
  w.harness =
      std::make_unique<storage::testing::Harness>("https://127.0.0.1", w.identity.ca_cert_pem, w.tmp / "choisi");

  if (which == "fetch" || which == "all") bench_fetch(w, mib, pairs);
  if (which == "prove" || which == "all") bench_prove(w, mib, pairs);
  if (which == "scan" || which == "all") bench_scan(w, blobs);

  w.harness.reset();
  std::error_code ec;
  fs::remove_all(w.tmp, ec);
  return 0;
}
