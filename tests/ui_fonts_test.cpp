// The UI fonts: every size the views use is baked with the Russian letters and the punctuation
// of the texts, and the first readable font file draws the text.
#include <gtest/gtest.h>

#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/ui/fonts.hpp"
#include "platform/platform.hpp"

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
  // Seen once is enough; characters outside the ranges (no font here has them) never ask for
  // a bake that could not help.
  note_drawn_text(text);
  note_drawn_text("日本語 😀");
  EXPECT_FALSE(drawn_glyphs_unbaked());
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
