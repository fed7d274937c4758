// The views draw_frame builds each frame, in its order (frame.cpp, play_column.cpp,
// news_panel.cpp). The areas that open web pages also come as variants that only report the
// address, so that tests click them without starting a browser.
#pragma once

#include <optional>
#include <string>

#include "main/launcher_app.hpp"

namespace kw {

// The layer below all areas: picture, shades, title strip, heading, site caption, version note,
// the dimming while the settings window is open; and the drag region "titlebar" under the strip.
void draw_background(const LauncherApp& app);

// Area "bugbtn"; true when it was clicked in this frame.
bool bug_button_area();
// The same, opening the bug-report page when clicked.
void draw_bug_button();

// Area "winctl": settings, minimise and close.
void draw_window_controls(LauncherApp& app, const GuiContext& gui);

// Area "play": status line, progress row, primary button.
void draw_play_column(LauncherApp& app, const GuiContext& gui);

// Area "news"; the address clicked in this frame (the last one when there were several).
std::optional<std::string> news_area(const LauncherApp& app);
// The same, opening the clicked address after the area.
void draw_news_panel(const LauncherApp& app);

}  // namespace kw
