// Separable Lanczos-3 resampling: a horizontal pass into a float buffer, then a vertical pass
// back to 8 bits, so that rounding happens once.
#include "main/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace kw {

namespace {

constexpr double radius = 3.0;

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::fabs(x) >= radius) return 0.0;
  const double px = std::numbers::pi * x;
  return radius * std::sin(px) * std::sin(px / radius) / (px * px);
}

// The source pixels [first, first + weights.size()) that make up one target pixel.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Taps> taps_for(int source_size, int target_size) {
  const double scale = static_cast<double>(source_size) / target_size;
  const double stretch = std::max(scale, 1.0);
  const double support = radius * stretch;
  std::vector<Taps> all(static_cast<std::size_t>(target_size));
  for (int i = 0; i < target_size; ++i) {
    // Pixel centres sit at half-integers: target pixel i covers source [i, i + 1) * scale.
    const double centre = (i + 0.5) * scale;
    const int lo = static_cast<int>(std::floor(centre - support));
    const int hi = static_cast<int>(std::ceil(centre + support));
    Taps& taps = all[static_cast<std::size_t>(i)];
    taps.first = std::clamp(lo, 0, source_size - 1);
    const int last = std::clamp(hi, 0, source_size - 1);
    std::vector<double> weights(static_cast<std::size_t>(last - taps.first + 1), 0.0);
    double sum = 0.0;
    for (int j = lo; j <= hi; ++j) {
      const double w = lanczos3((j + 0.5 - centre) / stretch);
      // Beyond an edge the edge pixel stands in, so its weight collects the overhang.
      weights[static_cast<std::size_t>(std::clamp(j, 0, source_size - 1) - taps.first)] += w;
      sum += w;
    }
    taps.weights.reserve(weights.size());
    for (const double w : weights) taps.weights.push_back(static_cast<float>(w / sum));
  }
  return all;
}

}  // namespace

RgbaImage resample_lanczos3(const RgbaImage& source, int width, int height) {
  const auto source_width = static_cast<std::size_t>(source.width);
  const auto target_width = static_cast<std::size_t>(width);

  const std::vector<Taps> columns = taps_for(source.width, width);
  std::vector<float> rows(static_cast<std::size_t>(source.height) * target_width * 4);
  for (std::size_t y = 0; y < static_cast<std::size_t>(source.height); ++y) {
    const std::uint8_t* in = &source.pixels[y * source_width * 4];
    float* out = &rows[y * target_width * 4];
    for (std::size_t x = 0; x < target_width; ++x) {
      const Taps& taps = columns[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(taps.first) + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += taps.weights[k] * p[c];
      }
      std::copy(acc, acc + 4, out + x * 4);
    }
  }

  const std::vector<Taps> lines = taps_for(source.height, height);
  RgbaImage target{width, height,
                   std::vector<std::uint8_t>(target_width * static_cast<std::size_t>(height) * 4)};
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    const Taps& taps = lines[y];
    std::uint8_t* out = &target.pixels[y * target_width * 4];
    for (std::size_t x = 0; x < target_width * 4; ++x) {
      float acc = 0;
      for (std::size_t k = 0; k < taps.weights.size(); ++k)
        acc += taps.weights[k] *
               rows[(static_cast<std::size_t>(taps.first) + k) * target_width * 4 + x];
      // The negative lobes overshoot at hard edges; clamping keeps the result in range.
      out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return target;
}

}  // namespace kw
