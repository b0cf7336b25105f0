#include "favicon/lanczos.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace velmora {

namespace {

constexpr double radius = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < radius ? sinc(x) * sinc(x / radius) : 0.0; }

// For each output position along one axis: the first input index and the
// normalised weights of the inputs it draws from.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // widen the filter when reducing
  const double support = radius * scale;
  std::vector<Taps> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(center - support));
    auto right = static_cast<std::int64_t>(std::ceil(center + support));
    left = std::clamp<std::int64_t>(left, 0, in - 1);
    right = std::clamp<std::int64_t>(right, left + 1, in);
    std::vector<double> w;
    double sum = 0;
    for (std::int64_t j = left; j < right; ++j) {
      w.push_back(lanczos3((static_cast<double>(j) + 0.5 - center) / scale));
      sum += w.back();
    }
    taps[i].first = static_cast<std::uint32_t>(left);
    if (sum == 0.0) {
      // Cannot happen with this kernel; keep the nearest pixel rather than divide by zero.
      w.assign(w.size(), 0.0);
      w[std::min<std::size_t>(static_cast<std::size_t>(center) - left, w.size() - 1)] = 1.0;
      sum = 1.0;
    }
    for (double v : w) taps[i].weights.push_back(static_cast<float>(v / sum));
  }
  return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// An axis reduced more than 32 times is first averaged in blocks of k pixels,
// leaving the filter a reduction of 8 to 16 times: the cost per source pixel
// stays a few additions however large the source. Icons up to 32 times the
// output's size are filtered directly.
constexpr std::uint64_t direct_ratio_max = 32, stepped_ratio = 8;

std::uint32_t block_for(std::uint32_t in, std::uint32_t out) {
  return in > out * direct_ratio_max ? static_cast<std::uint32_t>(in / (out * stepped_ratio)) : 1;
}

// colour * alpha / 255 for every pair of bytes, indexed [alpha][colour].
struct Premultiplied {
  float value[256][256];
};

const Premultiplied& premultiplied() {
  static const std::unique_ptr<const Premultiplied> table = [] {
    auto t = std::make_unique<Premultiplied>();
    for (int a = 0; a < 256; ++a) {
      for (int c = 0; c < 256; ++c) t->value[a][c] = static_cast<float>(c) * static_cast<float>(a) / 255.0f;
    }
    return t;
  }();
  return *table;
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;

  // The source is read row by row and never copied: each row is premultiplied
  // (colour weighted by alpha), averaged in blocks when the reduction is large,
  // filtered horizontally, then added with its vertical weight to the output
  // rows that draw from it. Working memory is a few rows plus the output's sums.
  const auto& premul = premultiplied().value;
  const std::size_t in_w = source.width, in_h = source.height;
  const std::uint32_t kx = block_for(source.width, width), ky = block_for(source.height, height);
  const std::size_t mid_w = (in_w + kx - 1) / kx, mid_h = (in_h + ky - 1) / ky;
  const auto htaps = taps_for(static_cast<std::uint32_t>(mid_w), width);
  const auto vtaps = taps_for(static_cast<std::uint32_t>(mid_h), height);

  std::vector<float> line(mid_w * 4), band(ky > 1 ? mid_w * 4 : 0), filtered(std::size_t{width} * 4);
  std::vector<float> sums(std::size_t{width} * height * 4);
  std::size_t lo = 0, hi = 0;  // the output rows drawing from the current row

  auto add_row = [&](std::size_t j, const float* row) {
    while (lo < height && vtaps[lo].first + vtaps[lo].weights.size() <= j) ++lo;
    while (hi < height && vtaps[hi].first <= j) ++hi;
    // A fully transparent row adds nothing anywhere.
    bool visible = false;
    for (std::size_t x = 0; x < mid_w && !visible; ++x) visible = row[x * 4 + 3] != 0.0f;
    if (!visible) return;
    for (std::size_t x = 0; x < width; ++x) {
      const auto& t = htaps[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* px = row + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += px[c] * t.weights[k];
      }
      std::copy(acc, acc + 4, &filtered[x * 4]);
    }
    for (std::size_t i = lo; i < hi; ++i) {
      const auto& t = vtaps[i];
      if (j < t.first || j >= t.first + t.weights.size()) continue;
      const float w = t.weights[j - t.first];
      float* dst = &sums[i * width * 4];
      for (std::size_t v = 0; v < std::size_t{width} * 4; ++v) dst[v] += filtered[v] * w;
    }
  };

  std::uint32_t banded = 0;
  for (std::size_t y = 0; y < in_h; ++y) {
    const std::uint8_t* src = &source.pixels[y * in_w * 4];
    for (std::size_t b = 0; b < mid_w; ++b) {
      const std::size_t from = b * kx, to = std::min(from + kx, in_w);
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t x = from; x < to; ++x) {
        const std::uint8_t* px = src + x * 4;
        const auto& row = premul[px[3]];
        acc[0] += row[px[0]], acc[1] += row[px[1]], acc[2] += row[px[2]], acc[3] += px[3];
      }
      if (kx > 1) {
        const float share = 1.0f / static_cast<float>(to - from);
        for (float& v : acc) v *= share;
      }
      std::copy(acc, acc + 4, &line[b * 4]);
    }
    if (ky == 1) {
      add_row(y, line.data());
      continue;
    }
    for (std::size_t v = 0; v < band.size(); ++v) band[v] += line[v];
    if (++banded == ky || y + 1 == in_h) {
      const float share = 1.0f / static_cast<float>(banded);
      for (float& v : band) v *= share;
      add_row(y / ky, band.data());
      std::fill(band.begin(), band.end(), 0.0f);
      banded = 0;
    }
  }

  // Back to straight alpha.
  for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
    const float* acc = &sums[p * 4];
    std::uint8_t* dst = &out.pixels[p * 4];
    const std::uint8_t a = to_byte(acc[3]);
    if (a == 0) continue;  // stays all zero
    for (int c = 0; c < 3; ++c) dst[c] = to_byte(acc[c] * 255.0f / acc[3]);
    dst[3] = a;
  }
  return out;
}

}  // namespace velmora
