// The views' decisions: captions, enabled states, colours, shades, percentages.
#include "main/ui/view_logic.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <kw/build_config.hpp>

#include "updater/text.hpp"

namespace kw {

// [SECTION] Colours

Rgba straight_from_premultiplied(Rgba premultiplied) {
  // Avoids dividing by zero below; at zero alpha the colour cannot be recovered.
  if (premultiplied.a == 0) return {0, 0, 0, 0};
  const auto channel = [&](std::uint8_t value) {
    // Undoes the multiplication by alpha: 10 at alpha 214 gives 11.9, rounded to 12.
    const double straight = std::round(value * 255.0 / premultiplied.a);
    // A channel larger than its alpha would come out above 255 and not fit the byte, so it is
    // capped.
    return static_cast<std::uint8_t>(std::min(straight, 255.0));
  };
  return {channel(premultiplied.r), channel(premultiplied.g), channel(premultiplied.b), premultiplied.a};
}

WidgetLook bug_button_look(bool hovered) {
  if (hovered) return {palette::cell_hover, palette::gold, palette::text_bright};
  return {palette::bug_button_fill, palette::bronze, palette::gold};
}

WidgetLook primary_button_look(bool enabled, bool hovered) {
  if (!enabled) return {palette::disabled_fill, palette::disabled_outline, palette::disabled_caption};
  if (hovered) return {palette::gold_hover, palette::gold_light, palette::ink};
  return {palette::gold, palette::gold_light, palette::ink};
}

Rgba control_hover_fill(ControlCell cell) {
  return cell == ControlCell::close ? palette::close_hover : palette::cell_hover;
}

Rgba control_icon_colour(bool hovered) { return hovered ? palette::icon_hover : palette::icon; }

// [SECTION] Background

namespace {
int shade_alpha(double peak, double exponent, int strip) {
  // Strip 0 gets the full peak and the shade falls to 0 at shade_strips. A strip beyond that would
  // raise a negative base to a fractional exponent, giving NaN, which the clamp does not stop.
  const double a = peak * std::pow(1.0 - static_cast<double>(strip) / shade_strips, exponent);
  return static_cast<int>(std::clamp(a, 0.0, 255.0));
}
}  // namespace

// Halfway along, 244 * 0.5^1.35 is about 95.7, cut to 95.
int left_shade_alpha(int strip) { return shade_alpha(244.0, 1.35, strip); }
int bottom_shade_alpha(int strip) { return shade_alpha(210.0, 1.3, strip); }

PlacedRect cover_fit(float width, float height, int picture_width, int picture_height) {
  // The larger ratio leaves no edge bare: a 1000 x 1000 picture in a 1000 x 500 area gets scale 1,
  // not 0.5. Both picture sides must be nonzero.
  const float scale = std::max(width / static_cast<float>(picture_width), height / static_cast<float>(picture_height));
  const float w = static_cast<float>(picture_width) * scale;
  const float h = static_cast<float>(picture_height) * scale;
  // The overflow is split evenly, so an offset can be negative: -250 at the top in that example.
  return {(width - w) / 2, (height - h) / 2, w, h};
}

std::string bug_report_url() { return "https://" + std::string(build::site_host) + "/forum/category.php?id=5"; }

// [SECTION] Primary action

namespace {
constexpr std::array<std::string_view, 4> phase_captions{
    "ПРОВЕРИТЬ ОБНОВЛЕНИЯ",  // Idle (without an update to install)
    "ОБНОВЛЕНИЕ…",           // Checking
    "ОБНОВЛЕНИЕ…",           // Updating
    "ИГРАТЬ",                // Ready
};
static_assert(phase_captions.size() == static_cast<std::size_t>(Phase::Ready) + 1, "one caption per phase");
}  // namespace

std::string_view primary_caption(Phase phase, bool update_available, bool has_last_version) {
  // Without a recorded last version, an available update keeps the Idle caption from the table.
  if (phase == Phase::Idle && update_available && has_last_version) return "ОБНОВИТЬ";
  return phase_captions[static_cast<std::size_t>(phase)];
}

bool primary_enabled(Phase phase, bool probe_pending) { return !progress_row_shown(phase) && !probe_pending; }

bool progress_row_shown(Phase phase) { return phase == Phase::Checking || phase == Phase::Updating; }

// Counted in code points because a Cyrillic letter takes two bytes in UTF-8: "ОБНОВИТЬ" is 8 and
// gets the large size, while "ОБНОВЛЕНИЕ…" is 11 and gets the small one.
float caption_font_px(std::string_view caption) { return count_code_points(caption) <= 10 ? 20.0f : 16.5f; }

namespace {
float clamped_fraction(std::optional<float> progress) {
  const float f = progress.value_or(0.0f);
  return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
}
}  // namespace

int progress_percent(std::optional<float> progress) {
  // Rounding lets 100 appear before the end: 0.996 already gives it.
  return static_cast<int>(std::lround(clamped_fraction(progress) * 100.0f));
}

float progress_fill_width(std::optional<float> progress, float track_width) {
  return track_width * clamped_fraction(progress);
}

}  // namespace kw
