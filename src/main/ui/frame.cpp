// The main frame: the order in which a frame's views are built, the background layer with its
// shades and title strip, the bug-report button and the window controls.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <kw/build_config.hpp>
#include <kw/version.hpp>

#include "main/browser.hpp"
#include "main/launcher_app.hpp"
#include "main/ui/focus.hpp"
#include "main/ui/frame_logic.hpp"
#include "main/ui/paint.hpp"
#include "main/ui/settings_window.hpp"
#include "main/ui/views.hpp"
#include "updater/text.hpp"

namespace kw {

namespace {

const std::string version_note = "Версия " + std::string(launcher_version);
constexpr std::string_view bug_button_caption = "СООБЩИТЬ О БАГЕ";

// The palette colour comes in by value, so the constant itself keeps its alpha. The cast keeps
// only the low eight bits (256 would turn into 0), so alpha has to be within 0 to 255, which
// shade_alpha ensures by clamping.
Rgba with_alpha(Rgba colour, int alpha) {
  colour.a = static_cast<std::uint8_t>(alpha);
  return colour;
}

// A stroke exactly between the two points: ImDrawList::AddLine would move it by half a pixel.
void stroke(ImDrawList* draw_list, ImVec2 from, ImVec2 to, Rgba colour, float width) {
  // PathStroke draws the points gathered so far and then empties the path, so the path has to be
  // empty on entry and is empty again for the next stroke.
  draw_list->PathLineTo(from);
  draw_list->PathLineTo(to);
  draw_list->PathStroke(to_imgui(colour), ImDrawFlags_None, width);
}

// [SECTION] Background layer

void draw_picture(ImDrawList* draw_list, const ContentRect& c, const TextureHandle& texture) {
  // cover_fit divides by both picture sizes, so a texture without a size has to be turned away
  // here; the frame then simply has no picture.
  if (texture.width <= 0 || texture.height <= 0) return;
  const PlacedRect placed = cover_fit(c.width(), c.height(), texture.width, texture.height);
  const ImVec2 min(c.left + placed.x, c.top + placed.y);
  const ImVec2 max(min.x + placed.width, min.y + placed.height);
  // The texture's number is widened to pointer size first, because ImTextureID can be a pointer
  // type.
  draw_list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.id)), min,
                      max);
}

// Each shade is a row of flat rectangles with one alpha apiece, fading out away from its edge. For
// a content width of 1000 the left shade spans 660 px in 72 strips of about 9.2 px, from alpha 244
// at the edge down to 0 in the last strip. In the bottom left corner the two shades overlap and
// darken together.
void draw_shades(ImDrawList* draw_list, const ContentRect& c) {
  const float shade_width = 0.66f * c.width();
  for (int i = 0; i < shade_strips; ++i) {
    const float x0 = c.left + shade_width * static_cast<float>(i) / shade_strips;
    // The same formula gives the next strip's x0, so neighbouring strips share an edge; a gap or
    // an overlap would show as a vertical line.
    const float x1 = c.left + shade_width * static_cast<float>(i + 1) / shade_strips;
    draw_list->AddRectFilled({x0, c.top}, {x1, c.bottom},
                             to_imgui(with_alpha(palette::shade, left_shade_alpha(i))));
  }
  const float shade_height = 0.45f * c.height();
  for (int j = 0; j < shade_strips; ++j) {
    // Strips are counted upwards from the bottom edge, so the upper side y0 comes from j + 1.
    const float y0 = c.bottom - shade_height * static_cast<float>(j + 1) / shade_strips;
    const float y1 = c.bottom - shade_height * static_cast<float>(j) / shade_strips;
    draw_list->AddRectFilled({c.left, y0}, {c.right, y1},
                             to_imgui(with_alpha(palette::shade, bottom_shade_alpha(j))));
  }
}

// The window shell's hit-test moves the window; this only keeps presses on the strip from
// reaching anything else. Areas that never come to the front stay stacked in the order they
// first appeared, which puts this one above the bug-report button: a hole over the button lets
// the button take its own pointer.
void drag_region(const ContentRect& c) {
  // The strip stops short of the window controls, which take their own presses.
  const ImVec2 size(c.width() - window_controls_width, title_strip_height);
  const Area area("titlebar", {c.left, c.top}, {0, 0}, size);
  ImGui::InvisibleButton("titlebar", size);
  // The hole belongs to the current window and Dear ImGui clears it at each Begin, so it is set
  // every frame, while the area is still open. Its position is in screen coordinates.
  ImGui::SetWindowHitTestHole(ImGui::GetCurrentWindow(),
                              {c.left + bug_button_x, c.top + bug_button_y},
                              {bug_button_width, bug_button_height});
}

}  // namespace

// Everything painted here goes into the background draw list, which lies beneath all windows, and
// later calls cover earlier ones: picture, shades, title strip, texts, dimming.
void draw_background(const LauncherApp& app) {
  const ContentRect c = content_rect();
  ImDrawList* draw_list = ImGui::GetBackgroundDrawList();
  draw_picture(draw_list, c, app.background);
  draw_shades(draw_list, c);
  draw_list->AddRectFilled({c.left, c.top}, {c.right, c.top + title_strip_height},
                           to_imgui(palette::title_strip));
  // This opens an area of its own and paints nothing into the background list. It has to run
  // before draw_bug_button, since the order of first appearance decides the stacking.
  drag_region(c);

  draw_text(draw_list, 34.0f, {c.left + 40, c.top + 74}, palette::text_bright,
            to_upper_utf8(app.config.server_name));
  draw_text(draw_list, 12.0f, {c.left + 41, c.top + 120}, palette::gold_dim, build::site_host);
  // AddLine centres a 1 px line on the pixel row below y, which keeps the rule sharp.
  draw_list->AddLine({c.left + 40, c.top + 142}, {c.left + 104, c.top + 142},
                     to_imgui(palette::gold_dim), 1.0f);
  // Measured first so that the note can end 14 px from the right edge and 10 px from the bottom,
  // whatever its length.
  const ImVec2 note = text_size(11.0f, version_note);
  draw_text(draw_list, 11.0f, {c.right - 14 - note.x, c.bottom - 10 - note.y},
            palette::text_version, version_note);

  // Last in the list, so that it also darkens the texts above. Controls in their own areas are not
  // reached by it.
  if (app.settings_open)
    draw_list->AddRectFilled({c.left, c.top}, {c.right, c.bottom}, to_imgui(palette::dimming));
}

// [SECTION] Bug-report button

bool bug_button_area() {
  const ContentRect c = content_rect();
  const ImVec2 size(bug_button_width, bug_button_height);
  const Area area("bugbtn", {c.left + bug_button_x, c.top + bug_button_y}, {0, 0}, size);
  bool clicked = ImGui::InvisibleButton("bugbtn", size);
  // The |= evaluates focus_item even after a mouse click; with || the button would drop out of the
  // ring in that frame. Both focus_item and IsItemHovered refer to the last item, so no other item
  // may come between them and the button.
  clicked |= focus_item(FocusGroup::main, 4.0f);
  const bool hovered = ImGui::IsItemHovered();
  const WidgetLook look = bug_button_look(hovered);
  const ImVec2 min = area.min();
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* draw_list = area.draw_list();
  draw_list->AddRectFilled(min, max, to_imgui(look.fill), 4.0f);
  draw_list->AddRect(min, max, to_imgui(look.outline), 4.0f, ImDrawFlags_None, 1.0f);
  const ImVec2 caption = text_size(11.5f, bug_button_caption);
  draw_text(draw_list, 11.5f, {min.x + (size.x - caption.x) / 2, min.y + (size.y - caption.y) / 2},
            look.caption, bug_button_caption);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// The button reports a click for a single frame, so one press opens the page once.
void draw_bug_button() {
  if (bug_button_area()) open_in_browser(bug_report_url());
}

// [SECTION] Window controls

namespace {

void draw_control_icon(ImDrawList* draw_list, ControlCell cell, ImVec2 centre, Rgba colour) {
  const float cx = centre.x;
  const float cy = centre.y;
  switch (cell) {
    case ControlCell::settings: {
      // Three sliders, their knobs at different places.
      const float knob_x[] = {cx - 3, cx + 4, cx - 1};
      for (int row = 0; row < 3; ++row) {
        // Rows 0, 1 and 2 lie at cy - 6, cy and cy + 6.
        const float y = cy + 6.0f * static_cast<float>(row - 1);
        stroke(draw_list, {cx - 7, y}, {cx + 7, y}, colour, 1.4f);
        draw_list->AddCircleFilled({knob_x[row], y}, 1.9f, to_imgui(colour));
      }
      break;
    }
    case ControlCell::minimise:
      stroke(draw_list, {cx - 6, cy}, {cx + 6, cy}, colour, 1.5f);
      break;
    case ControlCell::close:
      stroke(draw_list, {cx - 5.5f, cy - 5.5f}, {cx + 5.5f, cy + 5.5f}, colour, 1.5f);
      stroke(draw_list, {cx - 5.5f, cy + 5.5f}, {cx + 5.5f, cy - 5.5f}, colour, 1.5f);
      break;
  }
}

}  // namespace

void draw_window_controls(LauncherApp& app, const GuiContext& gui) {
  const ContentRect c = content_rect();
  const Area area("winctl", {c.right - window_controls_width, c.top}, {0, 0},
                  {window_controls_width, title_strip_height});
  struct Control {
    ControlCell cell;
    const char* id;
  };
  // The cells are laid out left to right in this order. Their number has to agree with
  // window_controls_width (3 x 44 = 132), which also sets where the drag strip ends. The ids must
  // differ, as Dear ImGui tells the buttons apart by them.
  constexpr Control controls[] = {{ControlCell::settings, "settings"},
                                  {ControlCell::minimise, "minimise"},
                                  {ControlCell::close, "close"}};
  for (const Control& control : controls) {
    // Read before the button is laid out, because the button moves the cursor on.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 size(control_cell_size, control_cell_size);
    bool clicked = ImGui::InvisibleButton(control.id, size);
    clicked |= focus_item(FocusGroup::main, 0.0f);
    const bool hovered = ImGui::IsItemHovered();
    if (hovered)
      area.draw_list()->AddRectFilled(min, {min.x + size.x, min.y + size.y},
                                      to_imgui(control_hover_fill(control.cell)));
    draw_control_icon(area.draw_list(), control.cell, {min.x + size.x / 2, min.y + size.y / 2},
                      control_icon_colour(hovered));
    // Puts the next cell flush to the right; without it the cell would go on a new line. It stands
    // before the continue so that unclicked cells get it too.
    ImGui::SameLine(0, 0);
    if (!clicked) continue;
    switch (control.cell) {
      case ControlCell::settings:
        // draw_frame tests settings_open again after this, so a change made here counts for the
        // settings window in the same frame, while the dimming follows in the next.
        app.open_settings();
        break;
      case ControlCell::minimise:
        // Without a shell the click has no effect.
        if (gui.shell != nullptr) gui.shell->minimise();
        break;
      case ControlCell::close:
        if (gui.shell != nullptr) gui.shell->close();
        break;
    }
  }
}

// [SECTION] The frame

void draw_frame(LauncherApp& app, const GuiContext& gui) {
  // Has to precede every focus_item call of the frame. The draw order below is also the Tab order:
  // bug-report button, settings, minimise, close, then the play column and the news links.
  focus_begin_frame(app.settings_open);
  if (app.settings_open) settings_escape(app, gui);
  draw_background(app);
  draw_bug_button();
  draw_window_controls(app, gui);
  draw_play_column(app, gui);
  draw_news_panel(app);
  if (app.settings_open) draw_settings_window(app, gui);
}

}  // namespace kw
