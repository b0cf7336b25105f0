// Blob transfers, proofs and store scans, each timed beside a baseline doing
// the same work on the same data:
//   fetch of a blob from the development hub  vs  curl -o + sha256sum
//   prove of that blob                         vs  sha256sum
//   scan of a store of many blobs              vs  find -printf '%s'
// Usage: velmora_bench_storage [fetch|prove|scan|all] [--mib N] [--blobs N]
#include "devhub/devhub.h"
#include "integration/storage/harness.h"
#include "storage/internal.h"
#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace velmora;
using namespace velmora::storage;
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& fn) {
  const auto start = BenchClock::now();
  fn();
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(fn));
  return best;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "échec : " << command << "\n";
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void report(const std::string& what, double ours, const std::string& baseline_name, double baseline,
            std::optional<double> mib = std::nullopt) {
  std::printf("%-34s velmora %8.3f s", what.c_str(), ours);
  if (mib) std::printf(" (%7.1f MiB/s)", *mib / ours);
  std::printf("   %s %8.3f s", baseline_name.c_str(), baseline);
  if (mib) std::printf(" (%7.1f MiB/s)", *mib / baseline);
  std::printf("   ratio %.2f\n", ours / baseline);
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

const std::string BLOB = "bench/data/" + std::string(64, 'b');
const std::string URL = "/api/sauvegarde/" + BLOB;
const std::string TOKEN = "vlm_bench";

struct World {
  fs::path tmp;
  std::unique_ptr<devhub::DevHub> hub;
  std::unique_ptr<testing::Harness> harness;
  fs::path store() const { return tmp / "choisi" / "Velmora-sauvegarde"; }
  fs::path blob_file() const { return *blob_path(store(), BLOB); }
};

void bench_fetch(World& w, std::size_t mib) {
  const auto content = pattern(mib << 20);
  Sha256 digest;
  digest.update(content.data(), content.size());
  const auto sha = digest.hex_digest();
  w.hub->put_blob(BLOB, content);
  const auto ca = w.tmp / "ca.pem";
  (void)w.hub->write_ca(ca);
  const Json message = {{"t", "fetch"}, {"blob", BLOB}, {"url", URL}, {"size", content.size()}, {"sha256", sha}};

  const auto ours = seconds_of([&] { w.harness->request(message); });
  bool ok = false;
  for (auto& m : w.harness->sent())
    if (m["t"] == "stored") ok = m["ok"] == true;
  if (!ok) {
    std::cerr << "la récupération a échoué\n";
    std::exit(1);
  }
  const auto out = w.tmp / "curl.out";
  const auto baseline = seconds_of([&] {
    shell("curl -sS --fail --cacert " + quoted(ca) + " -H 'Authorization: Bearer " + TOKEN + "' -o " + quoted(out) +
          " '" + w.hub->url() + URL + "' && sha256sum " + quoted(out) + " > /dev/null");
  });
  fs::remove(out);
  report("fetch " + std::to_string(mib) + " MiB", ours, "curl -o + sha256sum", baseline, static_cast<double>(mib));
}

void bench_prove(World& w, std::size_t mib) {
  if (!fs::exists(w.blob_file()) || fs::file_size(w.blob_file()) != (mib << 20)) {
    fs::create_directories(w.blob_file().parent_path());
    const auto content = pattern(mib << 20);
    std::FILE* f = std::fopen(w.blob_file().c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  const Json message = {{"t", "prove"}, {"blob", BLOB}, {"nonce", "00112233445566778899aabbccddeeff"}};
  shell("cat " + quoted(w.blob_file()) + " > /dev/null");  // both start from a warm page cache
  const auto ours = best_of(3, [&] { w.harness->request(message); });
  (void)w.harness->sent();
  const auto baseline = best_of(3, [&] { shell("sha256sum " + quoted(w.blob_file()) + " > /dev/null"); });
  report("prove " + std::to_string(mib) + " MiB", ours, "sha256sum", baseline, static_cast<double>(mib));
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
  std::size_t listed = 0;
  const auto ours = best_of(3, [&] { listed = scan_store(store).value_or(std::vector<BlobEntry>{}).size(); });
  if (listed != blobs) {
    std::cerr << "le parcours a listé " << listed << " blobs sur " << blobs << "\n";
    std::exit(1);
  }
  const auto baseline = best_of(3, [&] { shell("find " + quoted(store) + " -printf '%s\\n' > /dev/null"); });
  report("scan " + std::to_string(blobs) + " blobs", ours, "find -printf '%s'", baseline);
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "all";
  std::size_t mib = 1024, blobs = 100'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = std::stoul(argv[++i]);
    } else if (a == "--blobs" && i + 1 < argc) {
      blobs = std::stoul(argv[++i]);
    } else {
      which = a;
    }
  }
  spdlog::set_level(spdlog::level::err);
  char tmpl[] = "/tmp/velmora-storage-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  World w;
  w.tmp = tmpl;
  fs::create_directories(w.tmp / "roaming");
  auto hub = devhub::DevHub::start(devhub::DevHub::Options{0, false, false});
  if (!hub) {
    std::cerr << hub.error() << "\n";
    return 1;
  }
  w.hub = std::move(*hub);
  w.hub->add_token(TOKEN);
  w.harness = std::make_unique<testing::Harness>(w.tmp / "roaming", w.hub->url(), w.hub->ca_pem(), w.tmp / "choisi");
  w.harness->core->token.set(TOKEN);

  if (which == "fetch" || which == "all") bench_fetch(w, mib);
  if (which == "prove" || which == "all") bench_prove(w, mib);
  if (which == "scan" || which == "all") bench_scan(w, blobs);

  w.harness.reset();
  w.hub.reset();
  std::error_code ec;
  fs::remove_all(w.tmp, ec);
  return 0;
}
