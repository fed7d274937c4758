// The play column: the status line, the progress row while an update run is active, and the
// primary button that checks, updates or starts the game.
#include <imgui.h>

#include <cmath>
#include <string>

#include "main/client_launch.hpp"
#include "main/launcher_app.hpp"
#include "main/ui/focus.hpp"
#include "main/ui/paint.hpp"
#include "main/ui/play_column_logic.hpp"
#include "main/ui/views.hpp"

namespace kw {

namespace {

constexpr float column_width = 302.0f;
constexpr float status_px = 12.5f;
constexpr float status_gap = 8.0f;
constexpr float progress_row_height = 16.0f;
constexpr float progress_gap = 10.0f;
constexpr float percent_room = 44.0f;    // right of the track, for the percentage
constexpr float bar_half_height = 3.0f;  // the corner radius too
constexpr float percent_px = 11.5f;
constexpr float button_height = 58.0f;

// The bar with round ends: two half circles joined by straight sides (upright when the fill is
// narrower than the bar is high). AddRectFilled would shrink the radius by a pixel on a shape
// this thin, and four corner arcs would meet in doubled points that spoil the anti-aliasing.
void fill_bar(ImDrawList* draw_list, ImVec2 min, ImVec2 max, Rgba colour) {
  const float width = max.x - min.x;
  const float height = max.y - min.y;
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  if (width == height) {
    draw_list->AddCircleFilled(centre, width / 2, to_imgui(colour));
    return;
  }
  constexpr float pi = 3.14159265358979f;
  if (width > height) {
    const float r = height / 2;
    draw_list->PathArcTo({min.x + r, centre.y}, r, 0.5f * pi, 1.5f * pi);
    draw_list->PathArcTo({max.x - r, centre.y}, r, -0.5f * pi, 0.5f * pi);
  } else {
    const float r = width / 2;
    draw_list->PathArcTo({centre.x, min.y + r}, r, pi, 2.0f * pi);
    draw_list->PathArcTo({centre.x, max.y - r}, r, 0.0f, pi);
  }
  draw_list->PathFillConvex(to_imgui(colour));
}

void draw_progress_row(ImDrawList* draw_list, ImVec2 min, std::optional<float> progress) {
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy({column_width, progress_row_height});
  const float cy = min.y + progress_row_height / 2;
  const float track_right = min.x + column_width - percent_room;
  fill_bar(draw_list, {min.x, cy - bar_half_height}, {track_right, cy + bar_half_height},
           palette::progress_track);
  const float fill = progress_fill_width(progress, track_right - min.x);
  if (fill > 0)
    fill_bar(draw_list, {min.x, cy - bar_half_height}, {min.x + fill, cy + bar_half_height},
             palette::gold);
  const std::string percent = std::to_string(progress_percent(progress)) + "%";
  const ImVec2 size = text_size(percent_px, percent);
  draw_text(draw_list, percent_px, {min.x + column_width - size.x, cy - size.y / 2}, palette::gold,
            percent);
}

// True when the button was clicked.
bool primary_button(ImDrawList* draw_list, ImVec2 min, std::string_view caption, bool enabled) {
  const ImVec2 size(column_width, button_height);
  ImGui::SetCursorScreenPos(min);
  bool clicked = false;
  if (enabled) {
    clicked = ImGui::InvisibleButton("primary", size);
    clicked |= focus_item(FocusGroup::main, 5.0f);
  } else {
    ImGui::Dummy(size);
  }
  const bool hovered = enabled && ImGui::IsItemHovered();
  const WidgetLook look = primary_button_look(enabled, hovered);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  draw_list->AddRectFilled(min, max, to_imgui(look.fill), 5.0f);
  draw_list->AddRect(min, max, to_imgui(look.outline), 5.0f, ImDrawFlags_None, 1.0f);
  const float px = caption_font_px(caption);
  const ImVec2 text = text_size(px, caption);
  draw_text(draw_list, px, {min.x + (size.x - text.x) / 2, min.y + (size.y - text.y) / 2},
            look.caption, caption);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

}  // namespace

void draw_play_column(LauncherApp& app, const GuiContext& gui) {
  const ContentRect c = content_rect();
  const bool show_progress = progress_row_shown(app.phase);
  const ImVec2 status = text_size(status_px, app.status, column_width);
  const float progress_block = show_progress ? progress_row_height + progress_gap : 0.0f;
  // Whole pixels, so that the anchored bottom edge stays exactly where it belongs.
  const float height = std::ceil(status.y + status_gap + progress_block + button_height);

  bool clicked = false;
  {
    const Area area("play", {c.left + 40, c.bottom - 44}, {0, 1}, {column_width, height});
    // Laid out from the anchored bottom edge upwards.
    const ImVec2 button_min(area.min().x, area.min().y + height - button_height);
    const float progress_top = button_min.y - progress_block;
    const ImVec2 status_min(area.min().x, progress_top - status_gap - status.y);
    draw_text(area.draw_list(), status_px, status_min, palette::text_muted, app.status,
              column_width);
    if (show_progress)
      draw_progress_row(area.draw_list(), {area.min().x, progress_top}, app.progress);
    const std::string_view caption =
        primary_caption(app.phase, app.update_available, app.config.last_version.has_value());
    clicked = primary_button(area.draw_list(), button_min, caption,
                             primary_enabled(app.phase, app.probe_rx.has_value()));
  }
  if (!clicked) return;
  if (app.phase == Phase::Ready)
    launch_client(app, gui);
  else
    app.start_update_run(gui);
}

}  // namespace kw
