// The frame's decisions: the strip's looks, the shades, the picture's fit, the bug-report page.
#include "main/ui/frame_logic.hpp"

#include <algorithm>
#include <cmath>

#include <kw/build_config.hpp>

namespace kw {

// [SECTION] Looks of the strip's button and control cells

WidgetLook bug_button_look(bool hovered) {
  // Hovering also swaps the translucent fill (alpha 190) for an opaque one.
  if (hovered) return {palette::cell_hover, palette::gold, palette::text_bright};
  return {palette::bug_button_fill, palette::bronze, palette::gold};
}

Rgba control_hover_fill(ControlCell cell) {
  return cell == ControlCell::close ? palette::close_hover : palette::cell_hover;
}

Rgba control_icon_colour(bool hovered) { return hovered ? palette::icon_hover : palette::icon; }

// [SECTION] Background

namespace {
// Falls from peak at strip 0 to 0 at shade_strips, dropping the fraction: peak 244 with exponent
// 1.35 gives 95 at strip 36. The cast keeps the division from being integral. A strip beyond
// shade_strips would make the base negative and pow return NaN, which the clamp lets through.
int shade_alpha(double peak, double exponent, int strip) {
  const double a = peak * std::pow(1.0 - static_cast<double>(strip) / shade_strips, exponent);
  return static_cast<int>(std::clamp(a, 0.0, 255.0));
}
}  // namespace

int left_shade_alpha(int strip) { return shade_alpha(244.0, 1.35, strip); }
int bottom_shade_alpha(int strip) { return shade_alpha(210.0, 1.3, strip); }

PlacedRect cover_fit(float width, float height, int picture_width, int picture_height) {
  // The larger ratio leaves no gap; the other axis overflows and gets a negative offset. A 500 x
  // 500 picture in 1000 x 500 doubles and lands at (0, -250). Both picture sizes must be non-zero.
  const float scale = std::max(width / static_cast<float>(picture_width),
                               height / static_cast<float>(picture_height));
  const float w = static_cast<float>(picture_width) * scale;
  const float h = static_cast<float>(picture_height) * scale;
  return {(width - w) / 2, (height - h) / 2, w, h};
}

std::string bug_report_url() { return std::string(build::bug_report_url); }

}  // namespace kw
