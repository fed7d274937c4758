// The news panel: its place, the scroll region that shrinks to short lists and scrolls long
// ones, and the addresses its links hand over.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "main/ui/fonts.hpp"
#include "main/ui/paint.hpp"
#include "main/ui/views.hpp"
#include "platform/platform.hpp"
#include "support/ui_harness.hpp"
#include "support/utf8_of.hpp"

namespace kw {
namespace {

using test::UiHarness;

constexpr float content_left = 1008 - 352 + 18;

// Runs news_area as the frame body and keeps every address it reported.
struct NewsFrames {
  std::vector<std::string> opened;
  std::function<void()> body(UiHarness& ui) {
    return [this, &ui] {
      if (auto address = news_area(ui.app())) opened.push_back(*address);
    };
  }
};

NewsItem titled(std::string title) {
  return {.title = std::move(title), .date = "", .body = "", .tag = "", .url = ""};
}

std::string long_body(int n) {
  std::string body = "Новость " + std::to_string(n) + ".";
  for (int k = 0; k < 6; ++k)
    body += " Обновление принесло новые земли, задания и исправления ошибок.";
  return body;
}

// The first height at x (scanning downwards from `from`) where the pointer turns into a hand.
std::optional<float> first_link_at(UiHarness& ui, float x, float from, float to) {
  NewsFrames frames;
  for (float y = from; y < to; y += 1) {
    ui.move_mouse({x, y});
    ui.frame(frames.body(ui));
    if (UiHarness::cursor() == ImGuiMouseCursor_Hand) return y;
  }
  return std::nullopt;
}

TEST(UiNewsPanel, AnchoredAtTheTopRight) {
  UiHarness ui;
  ui.frame();
  const ImRect r = UiHarness::rect(UiHarness::window("news"));
  EXPECT_EQ(r.Min.x, 656);
  EXPECT_EQ(r.Max.x, 1008);
  EXPECT_EQ(r.Min.y, 62);
}

TEST(UiNewsPanel, OneShortItemGetsARegionJustItsHeight) {
  UiHarness ui;
  ui.app().news = {titled("Коротко")};
  ui.frame();
  const ImGuiWindow* region = UiHarness::child_of("news");
  ASSERT_NE(region, nullptr);
  const ImRect r = UiHarness::rect(region);
  // The heading (12) and its gap (8) under the top margin; then title 14, gap 3, gap 6,
  // separator 1, gap 6.
  EXPECT_EQ(r.Min.y, 62 + 16 + 12 + 8);
  EXPECT_EQ(r.GetHeight(), 14 + 3 + 6 + 1 + 6);
  EXPECT_EQ(r.GetWidth(), 316);
  EXPECT_FALSE(region->ScrollbarY);
  // The links row follows 4 below it.
  const auto link = first_link_at(ui, content_left + 4, r.Max.y - 2, r.Max.y + 30);
  ASSERT_TRUE(link.has_value());
  EXPECT_NEAR(*link, r.Max.y + 4, 1.0f);
}

TEST(UiNewsPanel, TenLongItemsScrollWithinTheRegion) {
  UiHarness ui;
  for (int n = 0; n < 10; ++n)
    ui.app().news.push_back({.title = "Заголовок " + std::to_string(n),
                             .date = "1 мая",
                             .body = long_body(n),
                             .tag = "",
                             .url = ""});
  ui.frame();
  const ImGuiWindow* region = UiHarness::child_of("news");
  ASSERT_NE(region, nullptr);
  const ImRect r = UiHarness::rect(region);
  EXPECT_EQ(r.GetHeight(), 340);
  EXPECT_TRUE(region->ScrollbarY);
  const ImRect panel = UiHarness::rect(UiHarness::window("news"));

  ui.scroll({r.GetCenter().x, r.GetCenter().y}, -2);
  ui.frame();
  region = UiHarness::child_of("news");
  EXPECT_GT(region->Scroll.y, 0);
  const ImRect scrolled_panel = UiHarness::rect(UiHarness::window("news"));
  EXPECT_EQ(scrolled_panel.Min.y, panel.Min.y);
  EXPECT_EQ(scrolled_panel.Max.y, panel.Max.y);
  EXPECT_EQ(UiHarness::rect(region).Max.y, r.Max.y);

  // The links row stays right under the region, and the panel ends 16 below it.
  const auto link = first_link_at(ui, content_left + 4, r.Max.y + 1, r.Max.y + 30);
  ASSERT_TRUE(link.has_value());
  EXPECT_NEAR(*link, r.Max.y + 4, 1.0f);
  EXPECT_NEAR(panel.Max.y, r.Max.y + 4 + 11.5f + 16, 1.0f);
}

TEST(UiNewsPanel, WithoutLinksThePanelEndsBelowTheList) {
  UiHarness ui;
  ui.app().config.links.clear();
  ui.frame();
  const ImRect region = UiHarness::rect(UiHarness::child_of("news"));
  EXPECT_EQ(UiHarness::rect(UiHarness::window("news")).Max.y, region.Max.y + 4 + 16);
}

TEST(UiNewsPanel, BuiltInItemsShowWithoutLinks) {
  UiHarness ui;
  ui.frame();
  const ImGuiWindow* region = UiHarness::child_of("news");
  ASSERT_NE(region, nullptr);
  const ImRect r = UiHarness::rect(region);
  EXPECT_FALSE(region->ScrollbarY);
  EXPECT_LT(r.GetHeight(), 340);
  EXPECT_FALSE(first_link_at(ui, content_left + 4, r.Min.y, r.Max.y).has_value());
  // Title, date and body colours all show.
  const ImDrawList& list = *region->DrawList;
  for (const ImU32 colour :
       {IM_COL32(228, 225, 216, 255), IM_COL32(120, 116, 108, 255), IM_COL32(186, 182, 174, 255)})
    EXPECT_TRUE(UiHarness::draws_colour(list, colour, r)) << std::hex << colour;
}

TEST(UiNewsPanel, SymbolsOfTheNewsAreBakedAfterTheirFirstFrame) {
  UiHarness ui;
  const std::u32string title = U"Акция № 7 → 299 ₽ (−20 %), 5 €, ™";
  const std::u32string body =
      U"Zażółć gęślą jaźń · Příliš žluťoučký kůň · Iğdır Şişli · Ελλάδα ≤ ∞";
  ui.app().news = {NewsItem{.title = test::utf8_of(title),
                            .date = "",
                            .body = test::utf8_of(body),
                            .tag = "",
                            .url = ""}};
  ui.frame();
  ASSERT_TRUE(drawn_glyphs_unbaked());
  install_fonts(ImGui::GetIO());  // what the window shell does before the next frame
  ui.frame();
  for (const auto& [text, px] : {std::pair{title, 14.0f}, std::pair{body, 12.5f}}) {
    for (const char32_t c : text)
      EXPECT_NE(ui_font(px)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "U+" << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(drawn_glyphs_unbaked());
}

// Placeholder glyphs in what the news panel drew in the last frame. Every glyph is a quad whose
// first vertex carries the top-left corner of the glyph's place in the atlas, so each placeholder
// drawn leaves a vertex at the corner of its font's fallback glyph.
int placeholders_in_news() {
  std::vector<ImVec2> corners;
  for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
    if (font->FallbackGlyph != nullptr)
      corners.push_back({font->FallbackGlyph->U0, font->FallbackGlyph->V0});
  int count = 0;
  for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (!window->WasActive || std::string_view(window->Name).substr(0, 4) != "news") continue;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer)
      count +=
          static_cast<int>(std::count_if(corners.begin(), corners.end(), [&](const ImVec2& corner) {
            return v.uv.x == corner.x && v.uv.y == corner.y;
          }));
  }
  return count;
}

// What the player sees of a news item full of symbols and letters beyond Russian, once the shell
// has baked what the first frame asked for: not one placeholder. A character that no font has
// (an unassigned code point) is still drawn as one, which shows that the count sees
// placeholders at all.
TEST(UiNewsPanel, SymbolsAndForeignLettersDrawNoPlaceholder) {
  const std::string title = "«Весна» № 7 → 299 ₽ (−20 %), 5 €, Kestrelwind™";
  // None of the characters that UiFonts.CharactersOfDrawnTextsAreBakedOnDemand keeps unbaked (the
  // suite may run in one process, where what one test drew stays noted).
  const std::string body =
      "Zażółć gęślą jaźń · Příliš žluťoučký kůň · Iğdır Şişli · Ελλάδα γεια ≤ ∞ ± ×";
  const struct {
    const char* name;
    std::string extra;
    bool placeholders;
  } cases[] = {{"symbols only", "", false},
               {"dingbats, emoji and CJK from the system's fonts",
                " ★ ✓ ✔ ✗ ♥ ☺ 🎉 ✨ ❌ 中文 かな 한국어", false},
               {"and a character no font has", " \u0378", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows' own symbol and CJK fonts are not in a test's Wine prefix; tests/e2e/news_glyphs.sh
    // registers stand-ins for them.
    if (platform::is_windows && c.extra.find("中") != std::string::npos) continue;
    UiHarness ui;
    ui.app().news = {
        NewsItem{.title = title, .date = "", .body = body + c.extra, .tag = "", .url = ""}};
    ui.frame();
    // What the window shell does after a frame that drew characters the atlas lacked (the first
    // frame of an auto-sized window only measures it).
    for (int frame = 0; frame < 2; ++frame) {
      if (drawn_glyphs_unbaked()) install_fonts(ImGui::GetIO());
      ui.frame();
    }
    ASSERT_FALSE(drawn_glyphs_unbaked());
    if (c.placeholders)
      EXPECT_GT(placeholders_in_news(), 0);
    else
      EXPECT_EQ(placeholders_in_news(), 0);
  }
}

TEST(UiNewsPanel, ALinkWiderThanThePanelEndsInAnEllipsisInsideTheFrame) {
  UiHarness ui;
  const std::string label =
      "Очень длинная ссылка на страницу с правилами сервера, событиями и наградами";
  ui.app().config.links = {Link{.label = label, .url = "https://kestrelwind.example/rules"}};
  ui.app().news = {titled("Коротко")};
  ui.frame();
  const ImRect panel = UiHarness::rect(UiHarness::window("news"));
  const float row_top = UiHarness::rect(UiHarness::child_of("news")).Max.y + 4;
  const float content_right = panel.Max.x - 18;
  // The whole row is one link: it ends at or before the content's right edge, with "…".
  const ImDrawList& list = *UiHarness::window("news")->DrawList;
  float rightmost = 0;
  for (const ImDrawVert& v : list.VtxBuffer)
    if (v.col == to_imgui(palette::gold) && v.pos.y > row_top)
      rightmost = std::max(rightmost, v.pos.x);
  EXPECT_GT(rightmost, content_right - 20);
  EXPECT_LE(rightmost, content_right);
  // Still one line, and still a link to its address.
  EXPECT_LT(panel.Max.y - row_top, 16 + 20);
  NewsFrames frames;
  ui.click({content_right - 10, row_top + 6}, frames.body(ui));
  EXPECT_EQ(frames.opened, std::vector<std::string>{"https://kestrelwind.example/rules"});
}

TEST(UiNewsPanel, ReadMoreOpensItsItemsAddress) {
  UiHarness ui;
  ui.app().news = {
      NewsItem{.title = "Первая", .date = "", .body = "Без ссылки.", .tag = "", .url = ""},
      NewsItem{.title = "Вторая",
               .date = "2 мая",
               .body = "Со ссылкой.",
               .tag = "АНОНС",
               .url = "https://kestrelwind.example/news/2"}};
  ui.frame();
  const ImRect r = UiHarness::rect(UiHarness::child_of("news"));
  const auto link = first_link_at(ui, content_left + 4, r.Min.y, r.Max.y);
  ASSERT_TRUE(link.has_value());
  NewsFrames frames;
  ui.click({content_left + 4, *link + 3}, frames.body(ui));
  EXPECT_EQ(frames.opened, std::vector<std::string>{"https://kestrelwind.example/news/2"});
}

TEST(UiNewsPanel, EachRowLinkOpensItsAddress) {
  UiHarness ui;
  ui.app().news = {titled("Коротко")};
  ui.frame();
  const float row_top = UiHarness::rect(UiHarness::child_of("news")).Max.y + 4;
  float x = content_left;
  for (const Link& link : ui.app().config.links) {
    const float width = text_size(11.5f, link.label).x;
    NewsFrames frames;
    ui.click({x + width / 2, row_top + 5}, frames.body(ui));
    EXPECT_EQ(frames.opened, std::vector<std::string>{link.url}) << link.label;
    x += width + 8;
  }
  NewsFrames idle;
  ui.move_mouse({content_left + 2, row_top + 5});
  ui.frame(idle.body(ui));
  ui.frame(idle.body(ui));
  EXPECT_TRUE(idle.opened.empty()) << "hovering opens nothing";
}

}  // namespace
}  // namespace kw
