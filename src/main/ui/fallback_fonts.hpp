// The system's fonts behind the launcher's own, character by character: a character that a drawn
// text needs and no UI font has is drawn from the first of the system's candidate files (on
// Windows its symbol, emoji and CJK UI fonts; elsewhere what fontconfig offers) whose face has it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kw {

// A face to bake behind the UI fonts, with the characters it is to draw.
struct FallbackFace {
  platform::FontFile file;
  std::string bytes;            // the whole file, for as long as the bake lasts
  std::vector<char32_t> chars;  // ascending
};

class FallbackFonts {
 public:
  // The files that may have a character, best first.
  using Candidates = std::function<std::vector<platform::FontFile>(char32_t)>;
  explicit FallbackFonts(Candidates candidates = platform::fonts_for_character);

  // The faces that draw those of chars that none of own (the UI fonts' files, face 0 of each)
  // has. A character that no candidate has is left out: it draws as the missing-glyph box. Each
  // character's face is remembered, so the system is asked about a character once, and a face
  // already read for this bake is tried before the system is asked at all.
  std::vector<FallbackFace> faces_for(std::span<const char32_t> chars,
                                      std::span<const std::string_view> own);

 private:
  Candidates candidates_;
  std::map<char32_t, std::optional<platform::FontFile>> chosen_;
  // Unreadable, or without outlines to draw (colour bitmap emoji).
  std::vector<platform::FontFile> unusable_;
};

}  // namespace kw
