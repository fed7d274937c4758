// The backdrop picture built into the executable: decoding it to RGBA and the window icon made
// from it. Putting it on the GPU is the window shell's part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "main/lanczos.hpp"
#include "platform/result.hpp"

namespace kw {

struct DecodedPicture {
  RgbaImage image;            // alpha is 255: the JPEG has none
  int source_components = 0;  // colour components stored in the JPEG
};

// Decodes JPEG bytes to 8-bit RGBA. A failure's text begins "background.jpg".
Result<DecodedPicture> decode_background(std::span<const std::uint8_t> jpeg);
// Decodes the picture built into the executable.
Result<DecodedPicture> decode_background();

inline constexpr int window_icon_size = 64;
// The whole picture squeezed to 64 x 64 (Lanczos-3); none when it did not decode.
std::optional<RgbaImage> make_window_icon(const Result<DecodedPicture>& picture);

}  // namespace kw
