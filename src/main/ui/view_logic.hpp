// The decisions the views make, as plain functions: captions, enabled states, colours by state,
// shade alphas, percentages, font sizes. No Dear ImGui here, so tests call them
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/launcher_app.hpp"
#include "main/ui/palette.hpp"

namespace kw {

// ---- geometry of the title strip ------------------------------------------------------------------
inline constexpr float title_strip_height = 44.0f;
inline constexpr float control_cell_size = 44.0f;
inline constexpr float window_controls_width = 3 * control_cell_size;
inline constexpr float bug_button_x = 16.0f;
inline constexpr float bug_button_y = 8.0f;
inline constexpr float bug_button_width = 172.0f;
inline constexpr float bug_button_height = 28.0f;

// ---- colours ------------------------------------------------------------------------------------

// Dear ImGui blends with straight alpha; a colour given premultiplied is converted so that it
// looks the same over any background.
Rgba straight_from_premultiplied(Rgba premultiplied);

struct WidgetLook {
  Rgba fill, outline, caption;
};
WidgetLook bug_button_look(bool hovered);
WidgetLook primary_button_look(bool enabled, bool hovered);

enum class ControlCell { settings, minimise, close };
// Filled behind a hovered window-control cell.
Rgba control_hover_fill(ControlCell cell);
Rgba control_icon_colour(bool hovered);

// ---- background ---------------------------------------------------------------------------------
inline constexpr int shade_strips = 72;
// Alpha of strip i (0 at the left edge) of the left shade and of strip j (0 at the bottom edge)
// of the bottom shade.
int left_shade_alpha(int strip);
int bottom_shade_alpha(int strip);

struct PlacedRect {
  float x = 0, y = 0, width = 0, height = 0;
};
// The picture scaled to cover a width x height area, centred and cropped on the overflowing axis.
PlacedRect cover_fit(float width, float height, int picture_width, int picture_height);

std::string bug_report_url();

// ---- primary action -------------------------------------------------------------------------------
std::string_view primary_caption(Phase phase, bool update_available, bool has_last_version);
// probe_pending: the version probe has not answered yet.
bool primary_enabled(Phase phase, bool probe_pending);
bool progress_row_shown(Phase phase);

// 20 px for captions of up to 10 characters, 16.5 px for longer ones.
float caption_font_px(std::string_view caption);

// The progress fraction (absent counts as 0) clamped to 0..1, as the bar's whole percentage
// (halves away from zero) and as the filled part of a track.
int progress_percent(std::optional<float> progress);
float progress_fill_width(std::optional<float> progress, float track_width);

}  // namespace kw
