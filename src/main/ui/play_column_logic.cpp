// The play column's decisions: the primary button's caption, look and state, the progress bar.
#include "main/ui/play_column_logic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "updater/text.hpp"

namespace kw {

// Turns the phase, a few flags and the progress fraction into the play column's button colours,
// caption, enabled state and bar fill. The functions keep no state, so each result follows from
// the arguments and the constant tables. The button is disabled whenever the progress row shows,
// and the percentage and the fill come from one clamped fraction, so they agree.
WidgetLook primary_button_look(bool enabled, bool hovered) {
  if (!enabled)
    return {palette::disabled_fill, palette::disabled_outline, palette::disabled_caption};
  if (hovered) return {palette::gold_hover, palette::gold_light, palette::ink};
  return {palette::gold, palette::gold_light, palette::ink};
}

namespace {
constexpr std::array<std::string_view, 4> phase_captions{
    "ПРОВЕРИТЬ ОБНОВЛЕНИЯ",  // Idle (without an update to install)
    "ОБНОВЛЕНИЕ…",           // Checking
    "ОБНОВЛЕНИЕ…",           // Updating
    "ИГРАТЬ",                // Ready
};
// The phase's value is the index above, so captions must keep the enum's order; this catches a
// changed count, not a reordering.
static_assert(phase_captions.size() == static_cast<std::size_t>(Phase::Ready) + 1,
              "one caption per phase");
}  // namespace

std::string_view primary_caption(Phase phase, bool update_available, bool has_last_version) {
  if (phase == Phase::Idle && update_available && has_last_version) return "ОБНОВИТЬ";
  return phase_captions[static_cast<std::size_t>(phase)];
}

bool primary_enabled(Phase phase, bool probe_pending) {
  return !progress_row_shown(phase) && !probe_pending;
}

bool progress_row_shown(Phase phase) {
  return phase == Phase::Checking || phase == Phase::Updating;
}

float caption_font_px(std::string_view caption) {
  return count_code_points(caption) <= 10 ? 20.0f : 16.5f;
}

namespace {
float clamped_fraction(std::optional<float> progress) {
  const float f = progress.value_or(0.0f);
  // NaN is caught first because clamp would pass it through, leaving lround without a defined
  // result.
  return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
}
}  // namespace

int progress_percent(std::optional<float> progress) {
  return static_cast<int>(std::lround(clamped_fraction(progress) * 100.0f));
}

float progress_fill_width(std::optional<float> progress, float track_width) {
  return track_width * clamped_fraction(progress);
}

}  // namespace kw
