// Normalising a 1024 x 1024 PNG site icon to 128 x 128, beside ImageMagick's
// `convert -filter Lanczos -resize 128x128` on the same file (a separate
// process per run, so its start-up is part of its time). Without `convert`
// on PATH only our own timing is printed. Then the worst cases: tiny files
// declaring the largest bitmaps the decoding limit admits, each normalised in
// a child process of its own whose peak RSS is printed (the limit is 512 MiB).
// Usage: velmora_bench_icon_normalize [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crafted_images.h"
#include "favicon/normalize.h"
#include "favicon/png_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

velmora::RgbaImage test_picture() {
  const std::uint32_t side = 1024;
  velmora::RgbaImage image{side, side, std::vector<std::uint8_t>(side * side * 4)};
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * side + x) * 4];
      const int dx = static_cast<int>(x) - 512, dy = static_cast<int>(y) - 512;
      const bool inside = dx * dx + dy * dy < 480 * 480;
      p[0] = static_cast<std::uint8_t>(x / 4);
      p[1] = static_cast<std::uint8_t>(y / 4);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = inside ? 255 : 0;
    }
  }
  return image;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct WorstCase {
  const char* name;
  velmora::crafted::Bytes (*make)();
};

// Each case in a child: the fixture is made there, and the child's peak RSS is
// what one normalisation cost on top of the process's own.
void run_worst_case(const WorstCase& c) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    const auto bytes = c.make();
    const long before = rss_kib();
    const auto start = Clock::now();
    const auto icon = velmora::normalize_icon_png(bytes);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%-44s %6zu bytes  %s  %8.1f ms  RSS before %6.1f MiB", c.name, bytes.size(),
                icon ? "icon   " : "refused", ms, before / 1024.0);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  std::printf("  peak RSS %6.1f MiB\n", usage.ru_maxrss / 1024.0);
}

void worst_cases() {
  using namespace velmora::crafted;
  const WorstCase cases[] = {
      {"GIF 65535 x 2048 (over the limit)", [] { return gif_screen(65535, 2048); }},
      {"GIF 65535 x 1792 (at the limit)", [] { return gif_screen(65535, 1792); }},
      {"RLE BMP 16384 x 7168 (at the limit)", [] { return bmp_rle(16384, 7168); }},
      {"RLE ICO 16384 x 7168 (at the limit)", [] { return ico_rle(16384, 7168); }},
      {"1-bit PNG 16384 x 7168 (at the limit)", [] { return png_1bit(16384, 7168); }},
      {"1-bit PNG 4096 x 4096 (filtered directly)", [] { return png_1bit(4096, 4096); }},
      {"PNG text chunk claiming 1.7 GB", [] { return png_text_claiming(1'700'000'000); }},
  };
  std::printf("worst cases (decoding limit 512 MiB):\n");
  for (const auto& c : cases) run_worst_case(c);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  auto png = velmora::encode_png(test_picture());
  if (!png) {
    std::fprintf(stderr, "could not encode the test picture\n");
    return 1;
  }

  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto icon = velmora::normalize_icon_png(*png);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!icon) {
      std::fprintf(stderr, "normalize_icon_png refused the test picture\n");
      return 1;
    }
  }
  const double our_ms = median_ms(ours);
  std::printf("normalize_icon_png 1024x1024 PNG -> 128x128: %.2f ms (median of %d)\n", our_ms, runs);

  worst_cases();

  if (!on_path("convert")) {
    std::printf("ImageMagick `convert` not found on PATH: comparison skipped\n");
    return 0;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "in.png", output = dir / "out.png";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  const std::string command =
      "convert '" + input.string() + "' -filter Lanczos -resize 128x128 '" + output.string() + "' 2>/dev/null";
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::printf("`convert` failed: comparison skipped\n");
      std::filesystem::remove_all(dir);
      return 0;
    }
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::filesystem::remove_all(dir);
  const double their_ms = median_ms(theirs);
  std::printf("convert -filter Lanczos -resize 128x128: %.2f ms (median of %d, process included)\n", their_ms, runs);
  std::printf("ratio ours / convert: %.2f\n", our_ms / their_ms);
  return 0;
}
