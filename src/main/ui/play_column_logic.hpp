// What the play column decides, as plain functions: the primary button's caption, look and
// enabled state, the caption's font size, whether the progress row shows and how full its bar
// is. No Dear ImGui here, so tests call them directly.
#pragma once

#include <optional>
#include <string_view>

#include "main/launcher_app.hpp"
#include "main/ui/palette.hpp"

namespace kw {

WidgetLook primary_button_look(bool enabled, bool hovered);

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
