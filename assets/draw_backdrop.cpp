// draw_backdrop: paints the launcher's backdrop, a dusk over layered mountains, and writes it as
// a baseline JPEG (1392 x 752, 3 components). Everything is procedural with a fixed seed, so the
// same build of this tool always produces the same picture.
//
//   draw_backdrop assets/backdrop.jpg
//
// The launcher draws its text over the left and bottom of the picture, so those regions are kept
// dark; the light (sun, rim light, village lights) sits in the upper right.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

constexpr int width = 1392;
constexpr int height = 752;
constexpr int jpeg_quality = 90;
constexpr std::uint64_t seed = 0x4b657374726c7764ULL;

struct Rgb {
  float r, g, b;
};
Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
Rgb mix(Rgb a, Rgb b, float t) { return a * (1.0f - t) + b * t; }
constexpr Rgb rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

// The launcher's palette: the art's accents come from it.
constexpr Rgb gold = rgb(208, 170, 98);
constexpr Rgb brown = rgb(150, 120, 70);
constexpr Rgb near_black = rgb(7, 7, 10);

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float smoothstep(float e0, float e1, float x) {
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

// splitmix64: a fixed, portable sequence (std:: distributions differ between libraries).
class Random {
 public:
  explicit Random(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }
  float uniform(float lo, float hi) { return lo + (hi - lo) * uniform(); }

 private:
  std::uint64_t state_;
};

std::uint32_t hash(std::int32_t x, std::int32_t y, std::uint32_t salt) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8da6b343u ^
                    static_cast<std::uint32_t>(y) * 0xd8163841u ^ salt * 0xcb1ab31fu ^
                    static_cast<std::uint32_t>(seed);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}
float lattice(std::int32_t x, std::int32_t y, std::uint32_t salt) {
  return static_cast<float>(hash(x, y, salt) & 0xffffff) / static_cast<float>(0xffffff);
}

// Smooth value noise in [0, 1].
float value_noise(float x, float y, std::uint32_t salt) {
  const float fx = std::floor(x), fy = std::floor(y);
  const auto ix = static_cast<std::int32_t>(fx), iy = static_cast<std::int32_t>(fy);
  const float tx = smoothstep(0.0f, 1.0f, x - fx), ty = smoothstep(0.0f, 1.0f, y - fy);
  const float top = lattice(ix, iy, salt) * (1 - tx) + lattice(ix + 1, iy, salt) * tx;
  const float bottom = lattice(ix, iy + 1, salt) * (1 - tx) + lattice(ix + 1, iy + 1, salt) * tx;
  return top * (1 - ty) + bottom * ty;
}

float fbm(float x, float y, int octaves, std::uint32_t salt) {
  float sum = 0, amplitude = 0.5f, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += amplitude * value_noise(x, y, salt + static_cast<std::uint32_t>(i));
    norm += amplitude;
    x = x * 2.03f + 17.1f;
    y = y * 2.03f + 5.3f;
    amplitude *= 0.5f;
  }
  return sum / norm;
}

// Ridged noise gives the sharp crests of real ranges rather than rolling hills.
float ridged(float x, int octaves, std::uint32_t salt) {
  float sum = 0, amplitude = 0.5f, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    const float n =
        1.0f - std::fabs(2.0f * value_noise(x, 0.5f, salt + static_cast<std::uint32_t>(i)) - 1.0f);
    sum += amplitude * n * n;
    norm += amplitude;
    x = x * 2.1f + 3.7f;
    amplitude *= 0.48f;
  }
  return sum / norm;
}

constexpr float sun_x = 0.715f * width;
constexpr float sun_y = 0.556f * height;
constexpr float horizon_y = 0.60f * height;

Rgb sky(float x, float y) {
  struct Stop {
    float t;
    Rgb colour;
  };
  static constexpr std::array stops{
      Stop{0.00f, rgb(8, 8, 22)},    Stop{0.30f, rgb(20, 17, 48)},   Stop{0.55f, rgb(48, 32, 74)},
      Stop{0.74f, rgb(112, 60, 78)}, Stop{0.88f, rgb(188, 108, 68)}, Stop{1.00f, rgb(232, 160, 86)},
  };
  const float t = clamp01(y / horizon_y);
  Rgb base = stops.back().colour;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    if (t <= stops[i].t) {
      base = mix(stops[i - 1].colour, stops[i].colour, smoothstep(stops[i - 1].t, stops[i].t, t));
      break;
    }
  }
  // Away from the sun the horizon band cools back towards violet.
  const float dx = (x - sun_x) / (0.55f * width);
  const float warmth = 0.45f + 0.55f * std::exp(-dx * dx);
  base = mix(mix(stops[2].colour, base, warmth), base, 1.0f - smoothstep(0.45f, 1.0f, t));

  // Glow: a wide soft halo and a tight bright core around the sun.
  const float gx = (x - sun_x) / width, gy = (y - sun_y) / height;
  const float halo = std::exp(-(gx * gx * 9.0f + gy * gy * 30.0f));
  const float core = std::exp(-(gx * gx + gy * gy) * 900.0f);
  base = base + rgb(120, 70, 30) * (0.55f * halo) + rgb(255, 214, 150) * (0.6f * core);

  // Thin cloud streaks, lit from below near the sun.
  const float band = smoothstep(0.40f, 0.62f, t) * (1.0f - smoothstep(0.90f, 1.0f, t));
  const float streak = smoothstep(0.56f, 0.80f, fbm(x / 420.0f, y / 26.0f, 5, 11));
  const Rgb cloud_light = mix(rgb(70, 40, 70), rgb(240, 150, 90), 0.25f + 0.75f * halo);
  base = mix(base, cloud_light, 0.32f * band * streak);
  return base;
}

struct Layer {
  float base;        // mean crest height, fraction of the picture height
  float amplitude;   // crest relief, fraction of the picture height
  float wavelength;  // in pixels
  Rgb colour;        // body colour at the crest
  Rgb mist;          // valley mist at the foot
  float rim;         // strength of the gold rim light facing the sun
  std::uint32_t salt;
};

// Far to near; each nearer layer is darker and loses the sky's haze.
constexpr std::array layers{
    Layer{0.585f, 0.070f, 230.0f, rgb(150, 86, 84), rgb(200, 120, 84), 0.0f, 101},
    Layer{0.630f, 0.105f, 260.0f, rgb(82, 48, 66), rgb(150, 84, 74), 0.55f, 202},
    Layer{0.690f, 0.120f, 210.0f, rgb(40, 26, 42), rgb(88, 52, 60), 0.75f, 303},
    Layer{0.775f, 0.090f, 170.0f, rgb(17, 14, 21), rgb(38, 26, 34), 0.6f, 404},
    Layer{0.880f, 0.060f, 150.0f, near_black, rgb(14, 12, 16), 0.35f, 505},
};

// Offsets of the crest line (fractions of the height, positive = lower): a wide misty valley on
// the right and a saddle in the far ranges where the sun sinks.
float valleys(float x, std::size_t layer) {
  const float right = (x - 0.885f * width) / (0.10f * width);
  const float left = (x - 0.63f * width) / (0.08f * width);
  const float saddle = (x - sun_x) / (0.06f * width);
  const float depth = layer == 1 ? 0.16f : layer == 2 ? 0.10f : 0.0f;
  return depth * std::exp(-right * right) + 0.5f * depth * std::exp(-left * left) +
         (layer <= 1 ? 0.04f : 0.0f) * std::exp(-saddle * saddle);
}

float crest(float x, std::size_t index) {
  const Layer& l = layers[index];
  const float relief = ridged(x / l.wavelength, 6, l.salt);
  return height * (l.base + valleys(x, index) - l.amplitude * relief);
}

void put_star(std::vector<Rgb>& image, float cx, float cy, float radius, Rgb colour) {
  const int x0 = static_cast<int>(cx - 3 * radius), x1 = static_cast<int>(cx + 3 * radius) + 1;
  const int y0 = static_cast<int>(cy - 3 * radius), y1 = static_cast<int>(cy + 3 * radius) + 1;
  for (int y = std::max(0, y0); y <= std::min(height - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(width - 1, x1); ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      const float w = std::exp(-(dx * dx + dy * dy) / (2 * radius * radius));
      Rgb& p = image[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
      p = p + colour * w;
    }
  }
}

std::vector<Rgb> paint() {
  std::vector<Rgb> image(static_cast<std::size_t>(width) * height);
  const auto at = [&](int x, int y) -> Rgb& {
    return image[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
  };

  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      at(x, y) = sky(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);

  // Stars fade out towards the warm horizon and never sit on the glow.
  Random random(seed);
  for (int i = 0; i < 900; ++i) {
    const float x = random.uniform(0, width), y = random.uniform(0, horizon_y);
    const float brightness = std::pow(random.uniform(), 3.0f);
    const float radius = random.uniform(0.45f, 0.9f);
    const float tint = random.uniform();
    const float fade = 1.0f - smoothstep(0.25f, 0.72f, y / horizon_y);
    const Rgb colour = mix(rgb(190, 200, 255), rgb(255, 226, 190), tint);
    put_star(image, x, y, radius, colour * (0.85f * brightness * fade));
  }

  // The sun's disc, half sunk: the near ranges are painted over it below.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - sun_x,
                  dy = static_cast<float>(y) + 0.5f - sun_y;
      const float disc = 1.0f - smoothstep(19.0f, 21.5f, std::sqrt(dx * dx + dy * dy));
      at(x, y) = mix(at(x, y), rgb(255, 222, 168), disc);
    }
  }

  for (std::size_t index = 0; index < layers.size(); ++index) {
    const Layer& layer = layers[index];
    std::vector<float> top(width);
    for (int x = 0; x < width; ++x)
      top[static_cast<std::size_t>(x)] = crest(static_cast<float>(x) + 0.5f, index);
    for (int x = 0; x < width; ++x) {
      const float ridge = top[static_cast<std::size_t>(x)];
      // Slopes that face the sun catch its last light along the crest.
      const float slope = top[static_cast<std::size_t>(std::min(x + 1, width - 1))] -
                          top[static_cast<std::size_t>(std::max(x - 1, 0))];
      const float facing =
          static_cast<float>(x) < sun_x ? clamp01(-slope * 0.6f) : clamp01(slope * 0.6f);
      const float near_sun =
          std::exp(-std::pow((static_cast<float>(x) - sun_x) / (0.22f * width), 2.0f));
      const float rim = layer.rim * near_sun * (0.35f + 0.65f * facing);
      for (int y = std::max(0, static_cast<int>(ridge) - 1); y < height; ++y) {
        const float fy = static_cast<float>(y) + 0.5f;
        const float cover = clamp01(fy - ridge + 0.5f);  // anti-aliased crest
        if (cover <= 0) continue;
        const float depth = fy - ridge;
        const float mist = smoothstep(0.0f, 0.16f * height, depth) * (index < 3 ? 0.8f : 0.5f);
        const float grain =
            0.92f + 0.16f * fbm(static_cast<float>(x) / 38.0f, fy / 22.0f, 4, layer.salt + 7);
        Rgb body = mix(layer.colour, layer.mist, mist) * grain;
        body = body + mix(brown, gold, 0.6f) * (rim * std::exp(-depth / 2.2f));
        at(x, y) = mix(at(x, y), body, cover);
      }
    }
  }

  // Lights of a village on the dark nearer slopes.
  for (int i = 0; i < 26; ++i) {
    const float x = random.uniform(0.70f, 0.93f) * width;
    const float ridge = crest(x, 3);
    const float y = ridge + random.uniform(6.0f, 40.0f);
    put_star(image, x, y, random.uniform(0.55f, 0.85f), gold * random.uniform(0.5f, 1.1f));
  }

  // Keep the text regions dark: the left and the bottom fall off towards near-black.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float left =
          0.42f + 0.58f * smoothstep(0.12f * width, 0.66f * width, static_cast<float>(x));
      const float bottom = 0.55f + 0.45f * (1.0f - smoothstep(0.58f * height, 0.98f * height,
                                                              static_cast<float>(y)));
      at(x, y) = mix(near_black, at(x, y), left * bottom);
    }
  }
  return image;
}

std::vector<unsigned char> quantize(const std::vector<Rgb>& image) {
  // A little luminance grain: it dithers the long gradients, which would band otherwise.
  Random random(seed ^ 0x6772616eULL);
  std::vector<unsigned char> bytes;
  bytes.reserve(image.size() * 3);
  for (const Rgb& p : image) {
    const float noise = (random.uniform() + random.uniform() - 1.0f) * 2.2f;
    for (float channel : {p.r, p.g, p.b})
      bytes.push_back(
          static_cast<unsigned char>(std::clamp(std::lround(channel * 255.0f + noise), 0L, 255L)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  const std::vector<unsigned char> bytes = quantize(paint());
  if (stbi_write_jpg(argv[1], width, height, 3, bytes.data(), jpeg_quality) == 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
