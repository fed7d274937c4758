// The system's fonts behind the launcher's own. Which face has which character is read from the
// fonts' character maps with stb_truetype, the rasteriser Dear ImGui bakes with.
#include "main/ui/fallback_fonts.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

namespace kw {

namespace {

// The smallest font file stb_truetype may look into: its table directory's header.
constexpr std::size_t font_header_size = 12;

// The info keeps pointers into bytes, so bytes must outlive it and stay in place. A face index the
// file does not have gives a negative offset and counts as a failure.
bool open_face(stbtt_fontinfo& info, std::string_view bytes, int face) {
  if (bytes.size() < font_header_size) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const int offset = stbtt_GetFontOffsetForIndex(data, face);
  return offset >= 0 && stbtt_InitFont(&info, data, offset) != 0;
}

// Glyph index 0 is the font's missing-glyph entry, so it means the character is not mapped.
bool has_glyph(const stbtt_fontinfo& info, char32_t c) {
  return stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0;
}

// A candidate read for this bake. Its info points into its bytes, so it stays where it was made.
struct OpenFace {
  platform::FontFile file;
  std::string bytes;
  stbtt_fontinfo info{};
  std::vector<char32_t> chars;
};

}  // namespace

FallbackFonts::FallbackFonts(Candidates candidates) : candidates_(std::move(candidates)) {}

std::vector<FallbackFace> FallbackFonts::faces_for(std::span<const char32_t> chars,
                                                   std::span<const std::string_view> own) {
  std::vector<stbtt_fontinfo> own_faces;
  for (const std::string_view bytes : own)
    if (stbtt_fontinfo info{}; open_face(info, bytes, 0)) own_faces.push_back(info);

  // Held by pointer, so that growing the vector moves no OpenFace: open_file hands out raw
  // pointers, and each info points into its neighbour bytes.
  std::vector<std::unique_ptr<OpenFace>> open;
  const auto open_file = [&](const platform::FontFile& file) -> OpenFace* {
    for (const auto& face : open)
      if (face->file == file) return face.get();
    if (std::find(unusable_.begin(), unusable_.end(), file) != unusable_.end()) return nullptr;
    auto face = std::make_unique<OpenFace>();
    face->file = file;
    // A failed read leaves bytes empty, which open_face rejects by size, so unreadable and
    // unusable files both end up in unusable_ and are not read again by later calls.
    if (auto bytes = platform::read_file(file.path)) face->bytes = std::move(*bytes);
    if (!open_face(face->info, face->bytes, file.face)) {
      unusable_.push_back(file);
      return nullptr;
    }
    open.push_back(std::move(face));
    return open.back().get();
  };

  for (const char32_t c : chars) {
    if (std::any_of(own_faces.begin(), own_faces.end(),
                    [c](const stbtt_fontinfo& info) { return has_glyph(info, c); }))
      continue;
    // An empty entry records that no candidate had the character. A known file is still reopened
    // in each call, since open lasts for one call only.
    if (const auto known = chosen_.find(c); known != chosen_.end()) {
      if (!known->second) continue;
      if (OpenFace* face = open_file(*known->second)) face->chars.push_back(c);
      continue;
    }
    OpenFace* found = nullptr;
    // Faces are tried in the order they were opened, so one opened for an earlier character wins
    // even over a better candidate.
    for (const auto& face : open) {
      if (has_glyph(face->info, c)) {
        found = face.get();
        break;
      }
    }
    if (found == nullptr) {
      // A candidate opened in vain stays in open for later characters; if it gets none, it is
      // dropped at the end.
      for (const platform::FontFile& file : candidates_(c)) {
        OpenFace* face = open_file(file);
        if (face != nullptr && has_glyph(face->info, c)) {
          found = face;
          break;
        }
      }
    }
    chosen_[c] = found ? std::optional(found->file) : std::nullopt;
    if (found) found->chars.push_back(c);
  }

  std::vector<FallbackFace> faces;
  for (const auto& face : open) {
    if (face->chars.empty()) continue;
    std::sort(face->chars.begin(), face->chars.end());
    // Moving the bytes out can leave info dangling, so no glyph lookup may follow.
    faces.push_back({face->file, std::move(face->bytes), std::move(face->chars)});
  }
  return faces;
}

}  // namespace kw
