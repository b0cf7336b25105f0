// Normalising a 1024 x 1024 PNG site icon to 128 x 128, beside ImageMagick's
// `convert -filter Lanczos -resize 128x128` on the same file (a separate
// process per run, so its start-up is part of its time). Without `convert`
// on PATH only our own timing is printed.
// Usage: velmora_bench_icon_normalize [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
