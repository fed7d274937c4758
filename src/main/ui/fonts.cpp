// The launcher's UI fonts, baked once per size into the Dear ImGui atlas, and baked again when
// a drawn text needs a character the atlas lacks.
#include "main/ui/fonts.hpp"

#include <imgui.h>
#include <imgui_internal.h>  // ImTextCharFromUtf8

#include <bitset>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <kw/assets.hpp>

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

// What news texts may use besides, baked only for the characters actually drawn: all of these
// at ten sizes would more than double the start-up (and, at 200 %, fill a 4096 x 2960 atlas).
constexpr ImWchar extended_ranges[] = {
    0x0100, 0x024F,  // Latin Extended-A and B (Polish, Czech, Turkish, ...)
    0x0370, 0x03FF,  // Greek and Coptic
    0x0500, 0x052F,  // Cyrillic Supplement
    0x20A0, 0x20CF,  // Currency Symbols (₽ €)
    0x2100, 0x214F,  // Letterlike Symbols (№ ™)
    0x2190, 0x21FF,  // Arrows
    0x2200, 0x22FF,  // Mathematical Operators (− ≤ ≠)
    0,
};

bool in_ranges(const ImWchar* ranges, unsigned int c) {
  for (; ranges[0] != 0; ranges += 2)
    if (c >= ranges[0] && c <= ranges[1]) return true;
  return false;
}

// The characters of the extended ranges seen in drawn texts (UI thread only), and whether any
// of them came after the atlas was last baked.
struct GlyphDemand {
  std::bitset<0x10000> seen;
  bool unbaked = false;
};
GlyphDemand demand;

struct FontFace {
  const void* data;
  std::size_t size;
  const char* name;
};

ImFont* add_face(ImFontAtlas& atlas, const FontFace& face, float px, float scale, bool merge,
                 const ImWchar* ranges) {
  ImFontConfig config;
  // The atlas copies the bytes; the copies are released once the atlas is baked.
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  // Oversampling 2 still places glyphs at fractional positions cleanly; the default 3 packs
  // half as much again for no visible gain at these sizes. From 200 % on, a fraction of a
  // logical pixel is a whole screen pixel or more, and oversampling only doubles the atlas.
  config.OversampleH = scale >= 2.0f ? 1 : 2;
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

}  // namespace

void install_fonts(ImGuiIO& io, float scale) { install_fonts(io, segoe_ui_files, scale); }

void install_fonts(ImGuiIO& io, std::span<const std::filesystem::path> font_files, float scale) {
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

  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(base_ranges);
  for (unsigned int c = 0; c < demand.seen.size(); ++c)
    if (demand.seen[c]) builder.AddChar(static_cast<ImWchar>(c));
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  demand.unbaked = false;

  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  // Ten sizes fill a little more than 1024 x 1024; a power-of-two height would double that.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  for (float px : ui_font_sizes) {
    bool merge = false;
    for (const auto& face : faces) {
      ImFont* font = add_face(atlas, face, px, scale, merge, ranges.Data);
      // Widgets then measure and draw at the logical size.
      font->Scale = 1.0f / scale;
      merge = true;
    }
  }
  atlas.Build();
  // Ten copies of each font file are only needed for baking.
  atlas.ClearInputData();
  io.FontDefault = nearest_font(atlas, ui_default_font_px);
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
    if (c < demand.seen.size() && !demand.seen[c] && in_ranges(extended_ranges, c)) {
      demand.seen.set(c);
      demand.unbaked = true;
    }
  }
}

bool drawn_glyphs_unbaked() { return demand.unbaked; }

}  // namespace kw
