#include "favicon/lanczos.h"

#include <algorithm>
#include <cmath>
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

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;

  // Premultiplied float copy: colour weighted by alpha.
  const std::size_t in_w = source.width, in_h = source.height;
  std::vector<float> premul(in_w * in_h * 4);
  for (std::size_t p = 0; p < in_w * in_h; ++p) {
    const float a = source.pixels[p * 4 + 3];
    for (int c = 0; c < 3; ++c) premul[p * 4 + c] = source.pixels[p * 4 + c] * a / 255.0f;
    premul[p * 4 + 3] = a;
  }

  // Horizontal pass: in_h rows of `width` pixels.
  const auto htaps = taps_for(source.width, width);
  std::vector<float> rows(std::size_t{width} * in_h * 4);
  for (std::size_t y = 0; y < in_h; ++y) {
    const float* src = &premul[y * in_w * 4];
    float* dst = &rows[y * width * 4];
    for (std::size_t x = 0; x < width; ++x) {
      const auto& t = htaps[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* px = src + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += px[c] * t.weights[k];
      }
      std::copy(acc, acc + 4, dst + x * 4);
    }
  }

  // Vertical pass, then back to straight alpha.
  const auto vtaps = taps_for(source.height, height);
  for (std::size_t y = 0; y < height; ++y) {
    const auto& t = vtaps[y];
    for (std::size_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* px = &rows[((t.first + k) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += px[c] * t.weights[k];
      }
      std::uint8_t* dst = &out.pixels[(y * width + x) * 4];
      const std::uint8_t a = to_byte(acc[3]);
      if (a == 0) continue;  // stays all zero
      for (int c = 0; c < 3; ++c) dst[c] = to_byte(acc[c] * 255.0f / acc[3]);
      dst[3] = a;
    }
  }
  return out;
}

}  // namespace velmora
