// The settings window: a framed box above every other area that edits a copy of the settings
// (client folder and launch file) and applies it with a save and an update run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "main/launcher_app.hpp"

namespace kw {

// Closes the window, dropping the edits, when this frame holds an Escape press (repeats too).
// Called before anything is drawn.
void settings_escape(LauncherApp& app, const GuiContext& gui);

// The folder dialog behind "Обзор…"; tests substitute their own.
using FolderChooser = std::function<std::optional<std::string>(const std::filesystem::path& start)>;

// Draws the window and carries out its buttons; called last of all areas while settings_open.
void draw_settings_window(LauncherApp& app, const GuiContext& gui);
void draw_settings_window(LauncherApp& app, const GuiContext& gui,
                          const FolderChooser& choose_folder);

// What the window's buttons asked for in one frame.
struct SettingsActions {
  bool save = false;
  bool check = false;
  bool close = false;
};
// Acts on the buttons with the edited copy: apply (save or check), drop (close) or keep it for
// the next frame.
void finish_settings_frame(LauncherApp& app, const GuiContext& gui, Config edited,
                           SettingsActions actions);

// The system's folder dialog opened at start; the chosen folder as text, or none.
std::optional<std::string> choose_client_folder(const std::filesystem::path& start);
// start without a leading extended-length prefix (\\?\), which the shell's dialog cannot parse.
std::filesystem::path without_extended_prefix(const std::filesystem::path& start);

}  // namespace kw
