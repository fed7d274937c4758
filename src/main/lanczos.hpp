// RGBA8 pictures and their resampling with a separable Lanczos filter of radius 3 (the window
// icon is the backdrop squeezed to 64 x 64).
#pragma once

#include <cstdint>
#include <vector>

namespace kw {

// 8-bit RGBA with straight alpha, rows top to bottom, 4 bytes a pixel, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Resamples to exactly width x height (the aspect ratio is not kept). When shrinking, the kernel
// is widened by the scale factor so that every source pixel contributes; samples beyond the
// edges repeat the edge pixels. All sizes must be positive.
RgbaImage resample_lanczos3(const RgbaImage& source, int width, int height);

}  // namespace kw
