// The launcher's UI fonts, baked once per size into the Dear ImGui atlas, and baked again when
// a drawn text needs a character the atlas lacks; the system's fonts stand behind them, and a
// box stands in for a character that no font has.
#include "main/ui/fonts.hpp"

#include <imgui.h>
#include <imgui_internal.h>  // ImTextCharFromUtf8

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <kw/assets.hpp>

#include "main/ui/fallback_fonts.hpp"
#include "platform/platform.hpp"

namespace kw {

namespace {

// Regular first: it draws the text; semibold and bold only fill in glyphs it lacks.
const std::filesystem::path segoe_ui_files[] = {
    "C:/Windows/Fonts/segoeui.ttf",
    "C:/Windows/Fonts/seguisb.ttf",
    "C:/Windows/Fonts/segoeuib.ttf",
};

// Baked up front: Basic Latin and Latin-1 (« » are there), Cyrillic, General Punctuation (— …).
// This is what the launcher's own texts use, and it bakes in a few tens of milliseconds.
constexpr ImWchar base_ranges[] = {0x0020, 0x00FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0};

bool in_ranges(const ImWchar* ranges, unsigned int c) {
  for (; ranges[0] != 0; ranges += 2)
    if (c >= ranges[0] && c <= ranges[1]) return true;
  return false;
}

// The code point the missing-glyph box is baked under: the replacement character, which stands
// for bytes that were no text and so is drawn as the box too. Dear ImGui draws it for every
// character its atlas lacks.
constexpr char32_t box_char = 0xFFFD;

// Characters that draw nothing (variation selectors after an emoji, joiners, direction marks,
// tags): no font needs to have them, and they must not draw as boxes.
constexpr ImWchar invisible_ranges[] = {
    0x034F, 0x034F, 0x115F,  0x1160,  0x17B4,  0x17B5,  0x180B,  0x180F,  0x200B, 0x200F, 0x202A,
    0x202E, 0x2060, 0x206F,  0x3164,  0x3164,  0xFE00,  0xFE0F,  0xFEFF,  0xFEFF, 0xFFA0, 0xFFA0,
    0xFFF0, 0xFFF8, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0000, 0xE0FFF, 0,
};

// The characters beyond the up-front ones seen in drawn texts (UI thread only), in the order
// they were first seen, and whether any came after the atlas was last baked.
struct GlyphDemand {
  std::bitset<IM_UNICODE_CODEPOINT_MAX + 1> seen;
  std::vector<char32_t> order;
  bool unbaked = false;
};
GlyphDemand demand;

FallbackFonts& system_fallback() {
  static FallbackFonts fallback;
  return fallback;
}

// How many of the characters seen one bake takes. Each is a glyph at every size, and the atlas
// has to stay within the 4096 x 4096 texels a GPU takes: the up-front ranges fill an eighth of
// that at 200 %, and the characters seen get half, counted as if each filled its whole em (CJK
// glyphs nearly do). That is over a thousand at 100 % and over six hundred at 200 %; the ones
// seen later draw as boxes.
std::size_t most_on_demand(float scale, int oversample) {
  double texels = 0;
  for (const float px : ui_font_sizes) {
    const double em = std::ceil(static_cast<double>(px * scale)) + 2.0;
    texels += em * (em * oversample);
  }
  constexpr double budget = 4096.0 * 4096.0 / 2.0;
  return static_cast<std::size_t>(budget / texels);
}

// The box's place in the atlas at each size, and what it is drawn with.
struct BoxGlyph {
  int rect = 0;
  int stroke = 1;
  ImFont* font = nullptr;
};

// A box about as tall as a capital and half an em wide, on the baseline, with a gap either
// side, outlined with one logical pixel.
BoxGlyph add_box_glyph(ImFontAtlas& atlas, ImFont* font, float px, float scale) {
  const float em = px * scale;
  const int width = std::max(3, static_cast<int>(std::lround(em * 0.5f)));
  const int height = std::max(4, static_cast<int>(std::lround(em * 0.7f)));
  const float gap = std::max(1.0f, std::round(em * 0.08f));
  const int rect =
      atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(box_char), width, height,
                                   static_cast<float>(width) + 2.0f * gap, ImVec2(gap, 0.0f));
  return {rect, std::max(1, static_cast<int>(std::lround(scale))), font};
}

void draw_box(ImFontAtlas& atlas, const BoxGlyph& box, unsigned char* pixels, int pitch) {
  const ImFontAtlasCustomRect& r = *atlas.GetCustomRectByIndex(box.rect);
  for (int y = 0; y < r.Height; ++y) {
    for (int x = 0; x < r.Width; ++x) {
      const bool edge = x < box.stroke || y < box.stroke || x >= r.Width - box.stroke ||
                        y >= r.Height - box.stroke;
      pixels[(r.Y + y) * pitch + r.X + x] = edge ? 0xFF : 0x00;
    }
  }
  // The rectangle was placed with its top at the line's top; its bottom goes on the baseline.
  for (ImFontGlyph& glyph : box.font->Glyphs) {
    if (glyph.Codepoint != box_char) continue;
    const float shift = box.font->Ascent - glyph.Y1;
    glyph.Y0 += shift;
    glyph.Y1 += shift;
  }
}

struct FontFace {
  const void* data;
  std::size_t size;
  const char* name;
};

// Oversampling 2 (horizontally) still places glyphs at fractional positions cleanly; the default
// 3 packs half as much again for no visible gain at these sizes. From 200 % on, a fraction of a
// logical pixel is a whole screen pixel or more, and oversampling only doubles the atlas.
ImFont* add_face(ImFontAtlas& atlas, const FontFace& face, float px, float scale, bool merge,
                 const ImWchar* ranges, int oversample, int face_index = 0) {
  ImFontConfig config;
  // The atlas copies the bytes; the copies are released once the atlas is baked.
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  config.FontNo = face_index;
  config.OversampleH = oversample;
  std::snprintf(config.Name, sizeof config.Name, "%s, %.1f px", face.name, static_cast<double>(px));
  return atlas.AddFontFromMemoryTTF(const_cast<void*>(face.data), static_cast<int>(face.size),
                                    px * scale, &config, ranges);
}

ImFont* nearest_font(const ImFontAtlas& atlas, float px) {
  ImFont* nearest = nullptr;
  for (ImFont* font : atlas.Fonts)
    if (nearest == nullptr ||
        std::fabs(logical_size(*font) - px) < std::fabs(logical_size(*nearest) - px))
      nearest = font;
  return nearest;
}

// Which of the system's fonts drew what, and how many characters no font has, as one diagnostic
// line after a bake that needed them.
void report_fallback(const std::vector<FallbackFace>& faces, const std::vector<std::string>& names,
                     const std::vector<char32_t>& wanted, const ImFont& font) {
  std::string line;
  for (std::size_t i = 0; i < faces.size(); ++i)
    line += (i == 0 ? "" : ", ") + std::to_string(faces[i].chars.size()) + " from " + names[i];
  const auto missing = std::count_if(wanted.begin(), wanted.end(), [&](char32_t c) {
    return font.FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr;
  });
  if (missing > 0) line += (line.empty() ? "" : "; ") + std::to_string(missing) + " in no font";
  if (!line.empty()) platform::write_diagnostic("font fallback: " + line);
}

}  // namespace

void install_fonts(ImGuiIO& io, float scale) { install_fonts(io, segoe_ui_files, scale); }

void install_fonts(ImGuiIO& io, std::span<const std::filesystem::path> font_files, float scale) {
  install_fonts(io, font_files, scale, system_fallback());
}

void install_fonts(ImGuiIO& io, std::span<const std::filesystem::path> font_files, float scale,
                   FallbackFonts& fallback) {
  std::vector<std::string> file_bytes;
  std::vector<std::string> file_names;
  for (const auto& path : font_files) {
    if (auto bytes = platform::read_file(path); bytes && !bytes->empty()) {
      file_bytes.push_back(std::move(*bytes));
      file_names.push_back(platform::path_to_utf8(path.filename()));
    }
  }
  std::vector<FontFace> faces;
  for (std::size_t i = 0; i < file_bytes.size(); ++i)
    faces.push_back({file_bytes[i].data(), file_bytes[i].size(), file_names[i].c_str()});
  // DejaVu Sans stands in for the toolkit's own proportional font: it has every Cyrillic letter.
  faces.push_back({assets::dejavu_sans_ttf, assets::dejavu_sans_ttf_size, "DejaVuSans.ttf"});

  const int oversample = scale >= 2.0f ? 1 : 2;
  const std::size_t room = most_on_demand(scale, oversample);
  std::vector<char32_t> wanted, invisible;
  for (const char32_t c : demand.order) {
    if (in_ranges(invisible_ranges, c))
      invisible.push_back(c);
    else if (wanted.size() < room)
      wanted.push_back(c);
  }
  demand.unbaked = false;

  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(base_ranges);
  for (const char32_t c : wanted) builder.AddChar(static_cast<ImWchar>(c));
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);

  // The system's faces for what the launcher's own lack, each baked for its characters only.
  std::vector<std::string_view> own;
  for (const FontFace& face : faces)
    own.emplace_back(static_cast<const char*>(face.data), face.size);
  std::vector<FallbackFace> fallback_faces = fallback.faces_for(wanted, own);
  std::vector<ImVector<ImWchar>> fallback_ranges(fallback_faces.size());
  std::vector<std::string> fallback_names;
  for (std::size_t i = 0; i < fallback_faces.size(); ++i) {
    ImFontGlyphRangesBuilder chars;
    for (const char32_t c : fallback_faces[i].chars) chars.AddChar(static_cast<ImWchar>(c));
    chars.BuildRanges(&fallback_ranges[i]);
    fallback_names.push_back(platform::path_to_utf8(fallback_faces[i].file.path.filename()));
  }

  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  // Ten sizes fill a little more than 1024 x 1024; a power-of-two height would double that.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  std::vector<BoxGlyph> boxes;
  for (float px : ui_font_sizes) {
    ImFont* font = nullptr;
    for (const auto& face : faces) {
      font = add_face(atlas, face, px, scale, font != nullptr, ranges.Data, oversample);
      // Widgets then measure and draw at the logical size.
      font->Scale = 1.0f / scale;
    }
    for (std::size_t i = 0; i < fallback_faces.size(); ++i) {
      const FallbackFace& face = fallback_faces[i];
      add_face(atlas, {face.bytes.data(), face.bytes.size(), fallback_names[i].c_str()}, px, scale,
               true, fallback_ranges[i].Data, oversample, face.file.face);
    }
    boxes.push_back(add_box_glyph(atlas, font, px, scale));
    // One transparent texel with no advance: drawn, it shows nothing.
    for (const char32_t c : invisible)
      atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(c), 1, 1, 0.0f);
  }
  atlas.Build();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  for (const BoxGlyph& box : boxes) draw_box(atlas, box, pixels, width);
  // Ten copies of each font file are only needed for baking.
  atlas.ClearInputData();
  io.FontDefault = nearest_font(atlas, ui_default_font_px);
  report_fallback(fallback_faces, fallback_names, wanted, *io.FontDefault);
}

ImFont* ui_font(float px) { return nearest_font(*ImGui::GetIO().Fonts, px); }

float logical_size(const ImFont& font) { return font.FontSize * font.Scale; }

void note_drawn_text(std::string_view text) {
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    if (static_cast<unsigned char>(*at) < 0x80) {
      ++at;
      continue;
    }
    unsigned int c = 0;
    at += ImTextCharFromUtf8(&c, at, end);
    const bool up_front = in_ranges(base_ranges, c) && !in_ranges(invisible_ranges, c);
    if (c < demand.seen.size() && !demand.seen[c] && !up_front && c != box_char) {
      demand.seen.set(c);
      demand.order.push_back(c);
      demand.unbaked = true;
    }
  }
}

bool drawn_glyphs_unbaked() { return demand.unbaked; }

}  // namespace kw
