// Service installation throughput, each beside its command-line baseline in the
// same run:
//   download_file of a large file over HTTPS from 127.0.0.1  vs  curl -o
//   unpacking a zstd tar of that size                          vs  tar --zstd -x
// Each runs in pairs, one of each side, the side that goes first alternating
// from pair to pair; prints each pair's ratio (the baseline's time over ours:
// our speed as a share of the baseline's) and their median (goals: ≥ 0.95 and
// ≥ 0.9), and the peak resident memory. The download also prints each side's
// CPU time: the client's alone, the server running in a process of its own.
// Usage: velmora_bench_download_unpack [size in MiB, default 1024] [pairs, default 6]
#include "devhub/tls.h"
#include "download/download.h"
#include "net/http_client.h"
#include "paired.h"
#include "tls_file_server.h"
#include "unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "échec : %s\n", command.c_str());
    std::exit(1);
  }
}

// Data that compresses about as well as a program's files: runs of pattern
// broken by pseudo-random bytes.
void fill(std::vector<char>& block, std::uint32_t& x) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    block[i] = (x & 3) == 0 ? static_cast<char>(x >> 8) : static_cast<char>(i & 0x3f);
  }
}

void make_zstd_tar(const fs::path& path, std::uint64_t mib) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) die("tar");
  std::vector<char> block(1 << 20);
  std::uint32_t x = 2463534242u;
  constexpr std::uint64_t file_mib = 64;
  for (std::uint64_t made = 0, n = 0; made < mib; ++n) {
    const std::uint64_t this_mib = std::min(file_mib, mib - made);
    archive_entry* entry = archive_entry_new();
    const std::string name = "service/lib/part" + std::to_string(n) + ".bin";
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(this_mib << 20));
    archive_write_header(a, entry);
    for (std::uint64_t i = 0; i < this_mib; ++i) {
      fill(block, x);
      archive_write_data(a, block.data(), block.size());
    }
    archive_entry_free(entry);
    made += this_mib;
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  // Our speed as a share of the baseline's.
  const auto speed_ratio = [](const bench::Pair& p) { return p.theirs / p.ours; };
  const std::uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-install-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // ---- Download ----
  auto identity = devhub::make_tls_identity();
  if (!identity) die("tls identity");
  const fs::path ca = dir / "ca.pem";
  if (!devhub::write_pem_file(ca, identity->ca_cert_pem)) die("ca");
  const fs::path source = dir / "source.bin";
  {
    int out = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 88172645u;
    for (std::uint64_t i = 0; i < mib; ++i) {
      fill(block, x);
      if (::write(out, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("write");
    }
    // On disk before the first pair, whose first side would otherwise write
    // its file while this one is written back.
    if (::fsync(out) != 0) die("fsync");
    ::close(out);
  }
  // The server runs in a child forked before this process starts a thread, so
  // that each side's CPU time is the client's alone.
  const int file = ::open(source.c_str(), O_RDONLY);
  unsigned short port = 0;
  const int listener = bench::listen_loopback(port);
  if (file < 0 || listener < 0) die("server");
  const pid_t server =
      bench::fork_server(*identity, [&](SSL_CTX* ctx) { bench::serve_tls(listener, ctx, file, size); });
  if (server < 0) die("fork");
  ::close(listener);
  ::close(file);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/file";

  std::vector<double> cpu_ours, cpu_curl;
  {
    Runtime runtime(2, 2);
    auto client =
        net::HttpClient::create(runtime.executor(), net::ClientOptions{.extra_roots = {identity->ca_cert_pem}});
    if (!client) die("client");
    download::DownloadLinks links;
    links.http = *client;
    links.blocking = runtime.blocking_executor();
    links.show = [](std::optional<Progress>) {};
    const long rss_before = peak_rss_kib();

    const fs::path ours = dir / "ours.bin";
    const fs::path theirs = dir / "curl.bin";
    // Each side starts with neither side's file on the disk: the other side's
    // would still be in the page cache, its writeback competing with this
    // side's writes (deleting it drops the pages not yet written).
    const auto remove_both = [&] {
      fs::remove(ours);
      fs::remove(theirs);
    };
    const bench::Timed download_ours{
        remove_both, [&] {
          const double cpu = bench::self_cpu_seconds();
          auto done = asio::co_spawn(runtime.executor(),
                                     download::download_file(links, std::nullopt, url, ours, "bench"), asio::use_future)
                          .get();
          cpu_ours.push_back(bench::self_cpu_seconds() - cpu);
          if (!done) die(done.error().c_str());
          if (fs::file_size(ours) != size) die("short download");
        }};
    const bench::Timed download_curl{remove_both, [&] {
                                       const auto cpu = bench::run_counted({"curl", "-s", "--fail", "--cacert",
                                                                            ca.string(), "-o", theirs.string(), url});
                                       if (!cpu) die("curl -o");
                                       cpu_curl.push_back(*cpu);
                                     }};
    std::printf("download of %llu MiB over HTTPS from 127.0.0.1 to disk, %d pairs\n",
                static_cast<unsigned long long>(mib), pairs);
    const double download_ratio = bench::print_pairs(bench::run_pairs(pairs, true, download_ours, download_curl),
                                                     "download_file", "curl -o", speed_ratio, double(mib));
    const long rss_after = peak_rss_kib();
    client->reset();
    fs::remove(ours);
    fs::remove(theirs);
    std::printf("  median ratio %.2f   (goal >= 0.95)\n", download_ratio);
    const double cpu_ours_median = bench::median(cpu_ours), cpu_curl_median = bench::median(cpu_curl);
    std::printf("  CPU per download, median: download_file %.3f s, curl -o %.3f s (%.2fx curl's)\n", cpu_ours_median,
                cpu_curl_median, cpu_ours_median / cpu_curl_median);
    std::printf("  peak RSS %.1f MiB before, %.1f MiB after the downloads\n", rss_before / 1024.0, rss_after / 1024.0);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  fs::remove(source);

  // ---- Unpacking ----
  const fs::path tar = dir / "service.tar.zst";
  make_zstd_tar(tar, mib);
  const fs::path ours_dir = dir / "ours";
  const fs::path tar_dir = dir / "tar";
  // Each side starts from an empty folder and a disk with nothing left to
  // write from the side before.
  const bench::Timed unpack_ours{[&] {
                                   fs::remove_all(ours_dir);
                                   shell("sync");
                                 },
                                 [&] {
                                   // Limits as an installation sets them: a cap (not reached here), the reserve read
                                   // every 8 MiB.
                                   const unpack::UnpackLimits limits{
                                       std::uint64_t(1) << 40, free_space_reserve, {}, unpack::default_max_entries, {}};
                                   auto done =
                                       unpack::extract_archive(tar, unpack::ArchiveFormat::tar, ours_dir, limits);
                                   if (!done) die(done.error().text.c_str());
                                 }};
  const bench::Timed unpack_tar{[&] {
                                  fs::remove_all(tar_dir);
                                  fs::create_directories(tar_dir);
                                  shell("sync");
                                },
                                [&] { shell("tar --zstd -xf '" + tar.string() + "' -C '" + tar_dir.string() + "'"); }};
  std::printf("unpacking a %llu MiB zstd tar (%.1f MiB compressed), %d pairs\n", static_cast<unsigned long long>(mib),
              fs::file_size(tar) / 1048576.0, pairs);
  const double unpack_ratio = bench::print_pairs(bench::run_pairs(pairs, true, unpack_ours, unpack_tar),
                                                 "extract_archive", "tar --zstd -x", speed_ratio, double(mib));
  std::printf("  median ratio %.2f   (goal >= 0.9)\n", unpack_ratio);
  std::printf("  peak RSS %.1f MiB\n", peak_rss_kib() / 1024.0);
  fs::remove_all(dir);
  return 0;
}
