// The Lanczos-3 resampler: exact output size, constant images, the width of the kernel when
// shrinking, and pixel-exact identity.
#include "main/lanczos.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kw {
namespace {

RgbaImage filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a) {
  RgbaImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
  return image;
}

const std::uint8_t* pixel(const RgbaImage& image, int x, int y) {
  return &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)) *
                       4];
}

struct SizeCase {
  int from_w, from_h, to_w, to_h;
};

class LanczosSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LanczosSizes, ConstantImageStaysConstantAtTheExactSize) {
  const SizeCase c = GetParam();
  const RgbaImage out =
      resample_lanczos3(filled(c.from_w, c.from_h, 10, 200, 77, 255), c.to_w, c.to_h);
  ASSERT_EQ(out.width, c.to_w);
  ASSERT_EQ(out.height, c.to_h);
  ASSERT_EQ(out.pixels.size(),
            static_cast<std::size_t>(c.to_w) * static_cast<std::size_t>(c.to_h) * 4);
  for (int y = 0; y < c.to_h; ++y) {
    for (int x = 0; x < c.to_w; ++x) {
      const std::uint8_t* p = pixel(out, x, y);
      ASSERT_EQ(p[0], 10) << x << "," << y;
      ASSERT_EQ(p[1], 200) << x << "," << y;
      ASSERT_EQ(p[2], 77) << x << "," << y;
      ASSERT_EQ(p[3], 255) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LanczosSizes,
                         ::testing::Values(SizeCase{1392, 752, 64, 64}, SizeCase{7, 5, 64, 64},
                                           SizeCase{1, 1, 3, 2}, SizeCase{100, 10, 9, 40},
                                           SizeCase{64, 64, 64, 64}));

TEST(Lanczos, HalfBlackHalfWhiteShrinksToARampBetweenBlackAndWhite) {
  RgbaImage source = filled(1392, 752, 0, 0, 0, 255);
  for (int y = 0; y < 752; ++y)
    for (int x = 696; x < 1392; ++x)
      for (int c = 0; c < 3; ++c)
        source.pixels[(static_cast<std::size_t>(y) * 1392 + static_cast<std::size_t>(x)) * 4 +
                      static_cast<std::size_t>(c)] = 255;

  const RgbaImage out = resample_lanczos3(source, 64, 64);
  ASSERT_EQ(out.width, 64);
  ASSERT_EQ(out.height, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint8_t* p = pixel(out, x, y);
      // Grey stays grey, every row alike, alpha untouched.
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[0], p[2]);
      EXPECT_EQ(p[3], 255);
      EXPECT_EQ(p[0], pixel(out, x, 0)[0]);
    }
  }
  const auto value = [&](int x) { return static_cast<int>(pixel(out, x, 32)[0]); };
  for (int x = 0; x < 28; ++x) EXPECT_LE(value(x), 2) << "column " << x;
  for (int x = 36; x < 64; ++x) EXPECT_GE(value(x), 253) << "column " << x;
  // The edge falls exactly between columns 31 and 32. The kernel, widened by the scale factor,
  // reaches across it from both sides; a kernel of three source pixels would give 0 and 255.
  for (int x = 28; x < 36; ++x)
    EXPECT_GE(value(x + 1) + 2, value(x)) << "column " << x;  // lobes ripple a little
  EXPECT_GT(value(32), value(31));
  EXPECT_GE(value(31), 8);
  EXPECT_LE(value(31), 40);
  EXPECT_NEAR(value(31) + value(32), 255, 2);
}

TEST(Lanczos, ShrinkingFineStripesAveragesThemInsteadOfAliasing) {
  // One-pixel stripes shrunk by 8.53: every output pixel sees many stripes, whatever its phase
  // against them. Away from the edges (where the edge pixel repeats) each is the mean grey.
  RgbaImage source = filled(256, 8, 0, 0, 0, 255);
  for (int y = 0; y < 8; ++y)
    for (int x = 1; x < 256; x += 2)
      for (int c = 0; c < 3; ++c)
        source.pixels[(static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)) * 4 +
                      static_cast<std::size_t>(c)] = 255;
  const RgbaImage out = resample_lanczos3(source, 30, 8);
  for (int x = 3; x < 27; ++x) EXPECT_NEAR(pixel(out, x, 4)[0], 127.5, 1) << "column " << x;
}

TEST(Lanczos, SameSizeReturnsThePixelsUnchanged) {
  RgbaImage source{13, 9, {}};
  std::uint32_t state = 12345;
  for (int i = 0; i < 13 * 9 * 4; ++i) {
    state = state * 1664525u + 1013904223u;
    source.pixels.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  const RgbaImage out = resample_lanczos3(source, 13, 9);
  EXPECT_EQ(out.pixels, source.pixels);
}

TEST(Lanczos, EnlargingKeepsEachSourcePixelAtItsPlace) {
  // 2 x 1 -> 4 x 1: the left half stays dark, the right half bright, alpha follows its own
  // channel (straight alpha, no premultiplication).
  RgbaImage source{2, 1, {0, 0, 0, 255, 200, 100, 50, 0}};
  const RgbaImage out = resample_lanczos3(source, 4, 1);
  EXPECT_LT(pixel(out, 0, 0)[0], pixel(out, 1, 0)[0]);
  EXPECT_LT(pixel(out, 1, 0)[0], pixel(out, 2, 0)[0]);
  EXPECT_LE(pixel(out, 2, 0)[0], pixel(out, 3, 0)[0]);
  EXPECT_GE(pixel(out, 3, 0)[0], 190);
  EXPECT_LE(pixel(out, 0, 0)[0], 10);
  EXPECT_GE(pixel(out, 0, 0)[3], 245);
  EXPECT_LE(pixel(out, 3, 0)[3], 10);
}

}  // namespace
}  // namespace kw
