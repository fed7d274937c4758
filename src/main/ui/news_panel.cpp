// The news panel: a framed box at the top right with the news items in a scroll region and the
// configured links under it. Its layout is computed before anything is drawn, so that the
// scroll region and the frame have their right size in the very frame the news change.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/browser.hpp"
#include "main/launcher_app.hpp"
#include "main/ui/focus.hpp"
#include "main/ui/fonts.hpp"
#include "main/ui/paint.hpp"
#include "main/ui/views.hpp"

namespace kw {

namespace {

constexpr float panel_width = 352.0f;
constexpr float margin_x = 18.0f;
constexpr float margin_top = 16.0f;
constexpr float margin_bottom = 16.0f;
constexpr float content_width = panel_width - 2 * margin_x;
constexpr float list_width = 300.0f;
constexpr float list_max_height = 340.0f;
// Dear ImGui's default item spacing, between the labels of a wrapping row and between its lines.
constexpr float row_spacing_x = 8.0f;
constexpr float row_spacing_y = 4.0f;
constexpr std::string_view heading = "НОВОСТИ";
constexpr std::string_view read_more = "Читать на сайте";

constexpr std::string_view ellipsis = "…";

// A text of the panel, placed relative to the top-left corner of its stack. A link (url set) is
// always one line, cut short with "…" when it is wider than its row (text is then the part
// shown); other texts wrap at wrap_width when it is not 0.
struct Piece {
  ImVec2 pos;
  ImVec2 size;
  float px = 0;
  Rgba colour;
  std::string_view text;
  float wrap_width = 0;
  const std::string* url = nullptr;
  bool shortened = false;
};

// The longest start of a one-line text that fits width together with "…", at a character
// boundary.
std::string_view fitting_start(std::string_view text, float px, float width) {
  const float room = width - text_size(px, ellipsis).x;
  std::size_t fits = 0;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      continue;  // inside a character
    if (text_size(px, text.substr(0, end)).x > room) break;
    fits = end;
  }
  return text.substr(0, fits);
}

struct RowItem {
  std::string_view text;
  float px;
  Rgba colour;
  const std::string* url = nullptr;
};

// Places the items left to right from y = top, starting a new line when the next one does not
// fit; a text wider than the row wraps within it. Returns the row's height (0 when empty).
float place_row(std::vector<Piece>& out, std::span<const RowItem> items, float top, float width) {
  float x = 0;
  float line_top = top;
  float line_height = 0;
  std::size_t line_start = out.size();
  const auto centre_line = [&] {
    for (std::size_t k = line_start; k < out.size(); ++k)
      out[k].pos.y = line_top + (line_height - out[k].size.y) / 2;
  };
  for (const RowItem& item : items) {
    Piece piece{.pos = {},
                .size = text_size(item.px, item.text),
                .px = item.px,
                .colour = item.colour,
                .text = item.text,
                .wrap_width = 0,
                .url = item.url};
    if (piece.size.x > width && item.url == nullptr) {
      piece.wrap_width = width;
      piece.size = text_size(item.px, item.text, width);
    } else if (piece.size.x > width) {
      piece.text = fitting_start(item.text, item.px, width);
      piece.shortened = true;
      piece.size.x = text_size(item.px, piece.text).x + text_size(item.px, ellipsis).x;
    }
    if (x > 0 && x + piece.size.x > width) {
      centre_line();
      line_top += line_height + row_spacing_y;
      x = 0;
      line_height = 0;
      line_start = out.size();
    }
    piece.pos.x = x;
    out.push_back(piece);
    x += piece.size.x + row_spacing_x;
    line_height = std::max(line_height, piece.size.y);
  }
  centre_line();
  return items.empty() ? 0.0f : line_top + line_height - top;
}

// One wrapping text of the stack, when not empty.
float place_text(std::vector<Piece>& out, std::string_view text, float px, Rgba colour, float top) {
  if (text.empty()) return 0.0f;
  const ImVec2 size = text_size(px, text, list_width);
  out.push_back({.pos = {0, top},
                 .size = size,
                 .px = px,
                 .colour = colour,
                 .text = text,
                 .wrap_width = list_width});
  return size.y;
}

struct ListLayout {
  std::vector<Piece> pieces;
  std::vector<float> separators;  // y of each separator line
  float height = 0;               // whole pixels
};

ListLayout layout_news(const std::vector<NewsItem>& news) {
  ListLayout layout;
  float y = 0;
  for (const NewsItem& item : news) {
    std::vector<RowItem> header;
    if (!item.tag.empty()) header.push_back({item.tag, 10.0f, palette::gold});
    if (!item.date.empty()) header.push_back({item.date, 10.5f, palette::text_date});
    y += place_row(layout.pieces, header, y, list_width);
    y += place_text(layout.pieces, item.title, 14.0f, palette::text_bright, y);
    y += 3;
    y += place_text(layout.pieces, item.body, 12.5f, palette::text_body, y);
    if (!item.url.empty()) {
      y += 3;
      const RowItem link[] = {{read_more, 11.0f, palette::gold, &item.url}};
      y += place_row(layout.pieces, link, y, list_width);
    }
    y += 6;
    layout.separators.push_back(y);
    y += 1 + 6;
  }
  // A fractional content height would give the region a scroll bar for half a pixel.
  layout.height = std::ceil(y);
  return layout;
}

// Draws the pieces at origin; returns the address of a link clicked in this frame.
std::optional<std::string> draw_pieces(ImDrawList* draw_list, const std::vector<Piece>& pieces,
                                       ImVec2 origin) {
  std::optional<std::string> clicked;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    const ImVec2 min(origin.x + piece.pos.x, origin.y + piece.pos.y);
    draw_text(draw_list, piece.px, min, piece.colour, piece.text, piece.wrap_width);
    if (piece.shortened)
      draw_text(draw_list, piece.px, {min.x + text_size(piece.px, piece.text).x, min.y},
                piece.colour, ellipsis);
    if (piece.url == nullptr) continue;
    ImGui::SetCursorScreenPos(min);
    ImGui::PushID(static_cast<int>(k));
    if (ImGui::InvisibleButton("link", piece.size)) clicked = *piece.url;
    if (focus_item(FocusGroup::main, 2.0f)) clicked = *piece.url;
    ImGui::PopID();
    if (ImGui::IsItemHovered()) {
      const ImFont* font = ui_font(piece.px);
      const float baseline = min.y + font->Ascent * piece.px / font->FontSize;
      draw_list->AddLine({min.x, baseline + 1}, {min.x + piece.size.x, baseline + 1},
                         to_imgui(piece.colour), 1.0f);
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
  }
  return clicked;
}

}  // namespace

std::optional<std::string> news_area(const LauncherApp& app) {
  const ContentRect c = content_rect();
  const ListLayout list = layout_news(app.news);
  const float region_height = std::min(list.height, list_max_height);

  std::vector<Piece> links;
  std::vector<RowItem> link_items;
  for (const Link& link : app.config.links)
    link_items.push_back({link.label, 11.5f, palette::gold, &link.url});
  const float links_height = place_row(links, link_items, 0, content_width);

  const float heading_height = text_size(12.0f, heading).y;
  const float region_top = margin_top + heading_height + 8;
  const float links_top = region_top + region_height + 4;
  const float panel_height = std::ceil(links_top + links_height + margin_bottom);

  const Area area("news", {c.right - 32, c.top + 62}, {1, 0}, {panel_width, panel_height});
  const ImVec2 min = area.min();
  ImDrawList* draw_list = area.draw_list();
  // Given premultiplied; Dear ImGui blends straight alpha.
  const Rgba fill = straight_from_premultiplied(palette::news_fill_premultiplied);
  draw_list->AddRectFilled(min, {min.x + panel_width, min.y + panel_height}, to_imgui(fill), 8.0f);
  draw_list->AddRect(min, {min.x + panel_width, min.y + panel_height}, to_imgui(palette::bronze),
                     8.0f, ImDrawFlags_None, 1.0f);
  draw_text(draw_list, 12.0f, {min.x + margin_x, min.y + margin_top}, palette::gold, heading);

  std::optional<std::string> clicked;
  if (!app.news.empty()) {
    ImGui::SetCursorScreenPos({min.x + margin_x, min.y + region_top});
    // The content size is known now; measured by the toolkit it would lag a frame behind.
    ImGui::SetNextWindowContentSize({list_width, list.height});
    // Likewise the scroll bar: left to the toolkit, a new region would get it a frame late.
    const ImGuiWindowFlags scroll_bar = list.height > region_height
                                            ? ImGuiWindowFlags_AlwaysVerticalScrollbar
                                            : ImGuiWindowFlags_NoScrollbar;
    ImGui::BeginChild("list", {content_width, region_height}, false,
                      ImGuiWindowFlags_NoBackground | scroll_bar);
    const ImVec2 origin = ImGui::GetCursorScreenPos();  // scrolled
    ImDrawList* list_draw_list = ImGui::GetWindowDrawList();
    const ImU32 separator = ImGui::GetColorU32(ImGuiCol_Separator);
    for (float y : list.separators)
      list_draw_list->AddLine({origin.x, origin.y + y}, {origin.x + list_width, origin.y + y},
                              separator, 1.0f);
    clicked = draw_pieces(list_draw_list, list.pieces, origin);
    ImGui::EndChild();
  }
  if (auto link = draw_pieces(draw_list, links, {min.x + margin_x, min.y + links_top}))
    clicked = std::move(link);
  return clicked;
}

void draw_news_panel(const LauncherApp& app) {
  if (auto address = news_area(app)) open_in_browser(*address);
}

}  // namespace kw
