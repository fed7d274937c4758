// What the frame decides (backdrop, title strip, window controls), as plain functions: the strip's
// geometry, the looks of its button and control cells, the shades, the picture's fit and the
// bug-report page. No Dear ImGui here, so tests call them directly.
#pragma once

#include <string>

#include "main/ui/palette.hpp"

namespace kw {

// [SECTION] Geometry of the title strip
inline constexpr float title_strip_height = 44.0f;
inline constexpr float control_cell_size = 44.0f;
inline constexpr float window_controls_width = 3 * control_cell_size;
inline constexpr float bug_button_x = 16.0f;
inline constexpr float bug_button_y = 8.0f;
inline constexpr float bug_button_width = 172.0f;
inline constexpr float bug_button_height = 28.0f;

// [SECTION] Looks of the strip's button and control cells
WidgetLook bug_button_look(bool hovered);

enum class ControlCell { settings, minimise, close };
// Filled behind a hovered window-control cell.
Rgba control_hover_fill(ControlCell cell);
Rgba control_icon_colour(bool hovered);

// [SECTION] Background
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

}  // namespace kw
