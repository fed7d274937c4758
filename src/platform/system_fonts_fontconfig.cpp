// The system's fonts for characters the launcher's own lack, outside Windows: fontconfig's outline
// fonts that cover the character, in fontconfig's order of preference for a sans-serif text.
#include <fontconfig/fontconfig.h>

#include <memory>

#include "platform/platform.hpp"

namespace kw::platform {

namespace {

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct CharSetFree {
  void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
struct FontSetFree {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// Enough to get past a font that turns out to have no usable outline for the character.
constexpr std::size_t most_candidates = 4;

}  // namespace

std::vector<FontFile> fonts_for_character(char32_t c) {
  // Read once (from fontconfig's caches) and kept for the process: the list of the system's fonts.
  static FcConfig* const config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  const std::unique_ptr<FcPattern, PatternFree> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  const std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
  if (!pattern || !wanted || !FcCharSetAddChar(wanted.get(), c) ||
      !FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get()) ||
      !FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue))
    return {};
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  const std::unique_ptr<FcFontSet, FontSetFree> sorted(
      FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
  std::vector<FontFile> files;
  for (int i = 0; sorted && i < sorted->nfont && files.size() < most_candidates; ++i) {
    FcPattern* font = sorted->fonts[i];
    FcCharSet* covered = nullptr;
    FcChar8* file = nullptr;
    FcBool outline = FcFalse, colour = FcFalse;
    int index = 0;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &covered) != FcResultMatch ||
        !FcCharSetHasChar(covered, c) ||
        FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
      continue;
    // Bitmap faces and colour emoji (bitmaps too) have no outlines to rasterise.
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) continue;
    if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour) continue;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // The upper bits number the named instances of a variable font; the face is in the lower.
    files.push_back({path_from_utf8(reinterpret_cast<const char*>(file)), index & 0xFFFF});
  }
  return files;
}

}  // namespace kw::platform
