// The launcher's UI fonts: the Segoe UI files when the system has them, DejaVu Sans (built in)
// behind them, baked once per text size the views use, at the display's scale.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

struct ImFont;
struct ImGuiIO;

namespace kw {

class FallbackFonts;

// Every text size the views draw at, in pixels.
inline constexpr float ui_font_sizes[] = {10.0f, 10.5f, 11.0f, 11.5f, 12.0f,
                                          12.5f, 14.0f, 16.5f, 20.0f, 34.0f};
inline constexpr float ui_default_font_px = 12.5f;

// Bakes the fonts into io.Fonts (replacing what it held) and makes the 12.5 px font the default.
// The Segoe UI files are tried in the order regular, semibold, bold; the first readable one
// draws the text and the others, then DejaVu Sans, supply the glyphs it lacks. Unreadable files
// are skipped. Sizes stay logical: a font is rasterised at size x scale, so that each of its
// texels is one pixel of a display at that scale, and is drawn at its logical size.
void install_fonts(ImGuiIO& io, float scale = 1.0f);
// The same with another list of font files (tests), and with other fonts of the system.
void install_fonts(ImGuiIO& io, std::span<const std::filesystem::path> font_files,
                   float scale = 1.0f);
void install_fonts(ImGuiIO& io, std::span<const std::filesystem::path> font_files, float scale,
                   FallbackFonts& fallback);

// The baked font of that logical size in the current context's atlas (the nearest size when the
// exact one was not baked).
ImFont* ui_font(float px);
// A font's logical size (its rasterised size over the scale it was baked for).
float logical_size(const ImFont& font);

// The atlas holds Latin-1, Cyrillic and the common punctuation from the start. Every other
// character a text uses (Latin Extended, Greek, currency, №, arrows, symbols, emoji, CJK, ...) is
// baked once a drawn text has needed it: every text a view draws is noted here, and while
// drawn_glyphs_unbaked() the window shell bakes the fonts again (with every character noted so
// far) and draws another frame. A character the UI fonts lack is baked from the system's fonts
// (FallbackFonts); one that no font has, or one beyond what the atlas has room for, draws as a
// missing-glyph box, as does a character in the frame before its bake.
void note_drawn_text(std::string_view text);
bool drawn_glyphs_unbaked();

}  // namespace kw
