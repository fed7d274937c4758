// The built-in backdrop: it decodes to its known size, a damaged JPEG fails with a text naming
// the picture, and the window icon is the whole picture squeezed to 64 x 64.
#include "main/background.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kw/assets.hpp>

namespace kw {
namespace {

TEST(Background, BuiltInPictureDecodesToOpaqueRgba) {
  const Result<DecodedPicture> picture = decode_background();
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(picture->image.width, 1392);
  EXPECT_EQ(picture->image.height, 752);
  EXPECT_EQ(picture->source_components, 3);
  ASSERT_EQ(picture->image.pixels.size(), std::size_t{1392} * 752 * 4);
  for (std::size_t i = 3; i < picture->image.pixels.size(); i += 4)
    ASSERT_EQ(picture->image.pixels[i], 255) << i;
}

TEST(Background, DamagedJpegFailsWithTheNameOfThePicture) {
  const std::vector<std::uint8_t> truncated(assets::backdrop_jpg, assets::backdrop_jpg + 600);
  const std::vector<std::uint8_t> not_a_jpeg{'G', 'I', 'F', '8', '9', 'a', 0, 0};
  for (const auto& bytes : {truncated, not_a_jpeg, std::vector<std::uint8_t>{}}) {
    const Result<DecodedPicture> picture = decode_background(bytes);
    ASSERT_FALSE(picture.ok()) << bytes.size();
    EXPECT_EQ(picture.error().rfind("background.jpg", 0), 0u) << picture.error();
    EXPECT_FALSE(make_window_icon(picture).has_value());
  }
}

TEST(Background, IconIsTheWholePictureSqueezedToASquare) {
  const Result<DecodedPicture> picture = decode_background();
  ASSERT_TRUE(picture.ok()) << picture.error();
  const std::optional<RgbaImage> icon = make_window_icon(picture);
  ASSERT_TRUE(icon.has_value());
  ASSERT_EQ(icon->width, 64);
  ASSERT_EQ(icon->height, 64);
  ASSERT_EQ(icon->pixels.size(), std::size_t{64} * 64 * 4);

  // Each icon pixel stands for its block of the picture (1392 / 64 by 752 / 64 pixels): compared
  // with the block's mean, the sharper filter differs only a little on average. A crop or a
  // kept aspect ratio would move whole blocks and differ a lot.
  const RgbaImage& source = picture->image;
  long total_difference = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const int x0 = x * 1392 / 64, x1 = (x + 1) * 1392 / 64, y0 = y * 752 / 64,
                y1 = (y + 1) * 752 / 64;
      for (int c = 0; c < 4; ++c) {
        long sum = 0;
        for (int sy = y0; sy < y1; ++sy)
          for (int sx = x0; sx < x1; ++sx)
            sum +=
                source.pixels[(static_cast<std::size_t>(sy) * 1392 + static_cast<std::size_t>(sx)) *
                                  4 +
                              static_cast<std::size_t>(c)];
        const long mean = sum / ((x1 - x0) * (y1 - y0));
        total_difference += std::labs(
            mean -
            icon->pixels[(static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4 +
                         static_cast<std::size_t>(c)]);
      }
    }
  }
  EXPECT_LT(static_cast<double>(total_difference) / (64 * 64 * 4), 2.0);
}

}  // namespace
}  // namespace kw
