// Decoding of the built-in backdrop with stb_image (JPEG only, from memory).
#include "main/background.hpp"

#include <limits>
#include <memory>
#include <string>

#include <kw/assets.hpp>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace kw {

// Decodes JPEG bytes through stb_image into an RGBA image that owns its pixels, or returns the
// reason as text; the overload without arguments feeds in the embedded picture, and the window
// icon is resampled from such a result.
Result<DecodedPicture> decode_background(std::span<const std::uint8_t> jpeg) {
  // stb_image takes the length as an int, so a larger span would be narrowed to a wrong length by
  // the cast below.
  if (jpeg.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Failure{"background.jpg: too large"};
  int width = 0, height = 0, components = 0;
  // The final 4 forces RGBA output, while components still receives the file's own channel count.
  const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &width, &height,
                            &components, 4),
      stbi_image_free);
  if (!pixels) {
    // Some failure paths leave no reason behind.
    const char* reason = stbi_failure_reason();
    return Failure{std::string("background.jpg: ") + (reason ? reason : "not a decodable JPEG")};
  }
  // Widened before multiplying to keep the product out of int: 1392 x 752 gives 4,187,136 bytes.
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  // The pixels are copied because stb_image's buffer is freed on return.
  return DecodedPicture{
      RgbaImage{width, height, std::vector<std::uint8_t>(pixels.get(), pixels.get() + size)},
      components};
}

Result<DecodedPicture> decode_background() {
  return decode_background(
      std::span<const std::uint8_t>(assets::backdrop_jpg, assets::backdrop_jpg_size));
}

std::optional<RgbaImage> make_window_icon(const Result<DecodedPicture>& picture) {
  // The dereference below needs a decoded picture.
  if (!picture) return std::nullopt;
  return resample_lanczos3(picture->image, window_icon_size, window_icon_size);
}

}  // namespace kw
