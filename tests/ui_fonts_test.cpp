// The UI fonts: every size the views use is baked with the Russian letters and the punctuation
// of the texts, and the first readable font file draws the text.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "main/ui/fallback_fonts.hpp"
#include "main/ui/fonts.hpp"
#include "platform/platform.hpp"
#include "support/utf8_of.hpp"

namespace kw {
namespace {

// A context of its own with a fresh atlas, for install_fonts to fill.
class FontContext {
 public:
  FontContext() : previous_(ImGui::GetCurrentContext()), context_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context_);
  }
  ~FontContext() {
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
  }
  FontContext(const FontContext&) = delete;
  FontContext& operator=(const FontContext&) = delete;

 private:
  ImGuiContext* previous_;
  ImGuiContext* context_;
};

TEST(UiFonts, EverySizeHasTheLettersOfTheTexts) {
  FontContext context;
  install_fonts(ImGui::GetIO());
  ASSERT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
  const char32_t needed[] = {U'A', U'z', U'%', U'Ж', U'ё', U'Ё',
                             U'щ', U'—', U'…', U'«', U'»', U'·'};
  for (const float px : ui_font_sizes) {
    const ImFont* font = ui_font(px);
    ASSERT_NE(font, nullptr) << px;
    EXPECT_EQ(font->FontSize, px);
    for (const char32_t c : needed)
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << px << " px, U+" << std::hex << static_cast<unsigned>(c);
  }
  ASSERT_NE(ImGui::GetIO().FontDefault, nullptr);
  EXPECT_EQ(ImGui::GetIO().FontDefault->FontSize, ui_default_font_px);
}

TEST(UiFonts, SizesNotBakedGetTheNearest) {
  FontContext context;
  install_fonts(ImGui::GetIO());
  struct Case {
    float asked, baked;
  };
  for (const Case& c :
       {Case{13.0f, 12.5f}, Case{100.0f, 34.0f}, Case{1.0f, 10.0f}, Case{16.0f, 16.5f}})
    EXPECT_EQ(ui_font(c.asked)->FontSize, c.baked) << c.asked;
}

float caption_width() {
  const char caption[] = "ПРОВЕРИТЬ ОБНОВЛЕНИЯ";
  return ui_font(16.5f)->CalcTextSizeA(16.5f, FLT_MAX, 0.0f, caption).x;
}

TEST(UiFonts, BakedAtTheScaleDrawnAtTheLogicalSize) {
  float width_at_100 = 0;
  {
    FontContext context;
    install_fonts(ImGui::GetIO(), 1.0f);
    width_at_100 = caption_width();
  }
  for (const float scale : {1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    FontContext context;
    ImGuiIO& io = ImGui::GetIO();
    install_fonts(io, scale);
    for (const float px : ui_font_sizes) {
      const ImFont* font = ui_font(px);
      EXPECT_EQ(font->FontSize, px * scale);
      EXPECT_EQ(logical_size(*font), px);
    }
    // Measured in logical pixels: about as wide as at 100 % (advances round at each size).
    EXPECT_NEAR(caption_width(), width_at_100, 3.0f);
    // A GPU takes textures up to 4096 on each side; the atlas has to stay within that at 200 %.
    int width = 0, height = 0;
    unsigned char* pixels = nullptr;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    EXPECT_LE(width, 4096);
    EXPECT_LE(height, 4096);
  }
}

TEST(UiFonts, RebakingReplacesTheFonts) {
  FontContext context;
  ImGuiIO& io = ImGui::GetIO();
  install_fonts(io, 1.0f);
  install_fonts(io, 2.0f);
  EXPECT_EQ(io.Fonts->Fonts.Size, static_cast<int>(std::size(ui_font_sizes)));
  EXPECT_EQ(io.FontDefault->FontSize, ui_default_font_px * 2.0f);
}

TEST(UiFonts, CharactersOfDrawnTextsAreBakedOnDemand) {
  FontContext context;
  ImGuiIO& io = ImGui::GetIO();
  install_fonts(io, 2.0f);
  // Characters no other test draws: the suite may run in one process (under Wine), and what
  // one test drew stays noted for the next.
  const char32_t symbols[] = {U'℃', U'⇒', U'∑', U'ǆ', U'ő', U'ϖ', U'₴', U'ŧ',
                              U'≈', U'↔', U'ℓ', U'Ω', U'İ', U'ԁ', U'ǅ', U'Ԑ'};
  const std::string text = "℃ ⇒ ∑ ǆő ϖ 5 ₴ ŧ ≈ ↔ ℓ Ω İ ԁ ǅ Ԑ";
  for (const char32_t c : symbols)
    EXPECT_EQ(ui_font(14.0f)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
        << std::hex << static_cast<unsigned>(c);
  note_drawn_text("Клиент актуален — «ИГРАТЬ»");  // all baked already
  EXPECT_FALSE(drawn_glyphs_unbaked());
  note_drawn_text(text);
  EXPECT_TRUE(drawn_glyphs_unbaked());

  install_fonts(io, 2.0f);
  EXPECT_FALSE(drawn_glyphs_unbaked());
  for (const float px : ui_font_sizes) {
    for (const char32_t c : symbols)
      EXPECT_NE(ui_font(px)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << px << " px, U+" << std::hex << static_cast<unsigned>(c);
  }
  // Seen once is enough.
  note_drawn_text(text);
  EXPECT_FALSE(drawn_glyphs_unbaked());
}

// Stand-ins for the system's symbol and CJK fonts: Debian's Symbola and WenQuanYi Micro Hei (a
// collection of two faces), which scripts/install-deps installs.
const platform::FontFile symbola{"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", 0};
const platform::FontFile micro_hei{"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 1};

bool stand_ins_present() {
  return static_cast<bool>(platform::read_file(symbola.path)) &&
         static_cast<bool>(platform::read_file(micro_hei.path));
}

// The system as a list of candidates for every character, the way Windows gives it, counting
// the questions.
struct Candidates {
  std::vector<platform::FontFile> files;
  int asked = 0;
  FallbackFonts fallback() {
    return FallbackFonts([this](char32_t) {
      ++asked;
      return files;
    });
  }
};

using test::utf8_of;

TEST(UiFonts, CharactersNoUiFontHasAreBakedFromTheSystemsFonts) {
  if (!stand_ins_present()) GTEST_SKIP() << "fonts-symbola or fonts-wqy-microhei missing";
  FontContext context;
  ImGuiIO& io = ImGui::GetIO();
  // Characters no other test draws (what one test noted stays noted for the next): DejaVu Sans
  // has the dingbats, Symbola the emoji, WenQuanYi the CJK.
  const std::u32string text = U"★✓✔✗♥☺ 🚀🔥👍⭐ 文字 日本語の かな 한국어";
  Candidates system{{{"/nonexistent/seguisym.ttf", 0}, symbola, micro_hei}};
  FallbackFonts fallback = system.fallback();
  install_fonts(io, {}, 1.5f, fallback);  // whatever earlier tests noted is looked up now
  const int asked_before = system.asked;
  note_drawn_text(utf8_of(text));
  install_fonts(io, {}, 1.5f, fallback);
  for (const float px : ui_font_sizes) {
    for (const char32_t c : text) {
      const ImFontGlyph* glyph = ui_font(px)->FindGlyphNoFallback(static_cast<ImWchar>(c));
      ASSERT_NE(glyph, nullptr) << px << " px, U+" << std::hex << static_cast<unsigned>(c);
      if (c != U' ') {
        EXPECT_GT(glyph->X1, glyph->X0) << std::hex << static_cast<unsigned>(c);
      }
    }
  }
  // Asked once for the first emoji and once for the first CJK character: the rest are found in
  // the faces already read. A new bake asks nothing.
  EXPECT_EQ(system.asked - asked_before, 2);
  install_fonts(io, {}, 2.0f, fallback);
  EXPECT_EQ(system.asked - asked_before, 2);
  EXPECT_NE(ui_font(14.0f)->FindGlyphNoFallback(static_cast<ImWchar>(U'字')), nullptr);
  EXPECT_NE(ui_font(14.0f)->FindGlyphNoFallback(static_cast<ImWchar>(U'🚀')), nullptr);
}

// The width of a text at 14 px, in logical pixels.
float width_of(std::u32string_view text) {
  return ui_font(14.0f)->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, utf8_of(text).c_str()).x;
}

TEST(UiFonts, ACharacterNoFontHasDrawsAsOneBoxAndInvisibleOnesAsNothing) {
  FontContext context;
  ImGuiIO& io = ImGui::GetIO();
  // Unassigned code points (no font has them), an emoji sequence whose variation selector and
  // joiner draw nothing, and a direction mark.
  const std::u32string unknown = U"\U00000378\U0003FFFD";
  note_drawn_text(utf8_of(unknown) + utf8_of(U"♠\U0000FE0F\U0000200D\U0000200E"));
  Candidates system{{symbola, micro_hei}};
  FallbackFonts fallback = system.fallback();
  install_fonts(io, {}, 1.0f, fallback);
  for (const float px : ui_font_sizes) {
    const ImFont& font = *ui_font(px);
    ASSERT_NE(font.FallbackGlyph, nullptr);
    EXPECT_EQ(font.FallbackChar, static_cast<ImWchar>(0xFFFD)) << "not '?'";
    for (const char32_t c : unknown)
      EXPECT_EQ(font.FindGlyph(static_cast<ImWchar>(c)), font.FallbackGlyph);
    // A box on the baseline, a little narrower than an em, with room either side.
    const ImFontGlyph& box = *font.FallbackGlyph;
    EXPECT_GT(box.X1 - box.X0, px * 0.3f);
    EXPECT_LT(box.AdvanceX, px);
    EXPECT_GT(box.X0, 0.0f);
    EXPECT_NEAR(box.Y1, font.Ascent, 0.01f) << px;
    EXPECT_GT(box.Y1 - box.Y0, px * 0.5f);
  }
  // One box per character, not one per byte; the invisible characters take no room.
  EXPECT_FLOAT_EQ(width_of(U"a\U00000378b"),
                  width_of(U"ab") + ui_font(14.0f)->FallbackGlyph->AdvanceX);
  EXPECT_FLOAT_EQ(width_of(U"♠\U0000FE0F\U0000200D\U0000200E"), width_of(U"♠"));
  // Its outline is ink, its inside empty.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  const ImFontGlyph& box = *ui_font(34.0f)->FallbackGlyph;
  const int left = static_cast<int>(box.U0 * width), top = static_cast<int>(box.V0 * height);
  const int right = static_cast<int>(box.U1 * width) - 1,
            bottom = static_cast<int>(box.V1 * height) - 1;
  EXPECT_EQ(pixels[top * width + left], 0xFF);
  EXPECT_EQ(pixels[bottom * width + right], 0xFF);
  EXPECT_EQ(pixels[((top + bottom) / 2) * width + (left + right) / 2], 0x00);
}

TEST(UiFonts, FirstReadableFileDrawsTheText) {
  const std::filesystem::path mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  if (!platform::read_file(mono)) GTEST_SKIP() << "no " << mono.string() << " on this system";
  const auto advance = [](char32_t c) {
    return ui_font(12.5f)->FindGlyph(static_cast<ImWchar>(c))->AdvanceX;
  };

  const std::vector<std::filesystem::path> unreadable_then_mono = {"/nonexistent/segoeui.ttf",
                                                                   mono};
  {
    FontContext context;
    install_fonts(ImGui::GetIO(), unreadable_then_mono);
    EXPECT_EQ(advance(U'i'), advance(U'W')) << "the monospaced file draws";
    EXPECT_EQ(advance(U'ж'), advance(U'W'));
  }
  {
    FontContext context;
    install_fonts(ImGui::GetIO(), std::vector<std::filesystem::path>{"/nonexistent/segoeui.ttf"});
    EXPECT_LT(advance(U'i'), advance(U'W')) << "without a readable file DejaVu Sans draws";
  }
}

}  // namespace
}  // namespace kw
