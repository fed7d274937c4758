// Process entry: opens the launcher's window, builds LauncherApp inside it and runs frames until
// the window closes.
#include <SDL.h>  // on Windows SDL2main supplies WinMain, which calls this main
#include <imgui.h>

#include <cstdlib>
#include <optional>

#include <kw/build_config.hpp>

#include "main/background.hpp"
#include "main/diagnostics_log.hpp"
#include "main/launcher_app.hpp"
#include "main/ui/fonts.hpp"
#include "main/window_shell.hpp"
#include "platform/platform.hpp"

// The version this build carries, where kwpack sign reads it from a Linux executable (a Windows
// one carries it in its version resource).
extern const char kw_version_marker[];
[[gnu::used]] const char kw_version_marker[] = "kestrelwind-launcher-version=" KW_PROJECT_VERSION;

int main(int, char*[]) {
  // Before anything can call into a delay-loaded DLL.
  kw::platform::restrict_dll_search();
  kw::platform::attach_parent_console();
  kw::keep_diagnostics_log(kw::base_dir());
  // One launcher per folder: a second start brings the first one's window forward and ends.
  if (!kw::platform::claim_instance(kw::base_dir(), kw::window_title)) return 0;

  // Decoded once: the icon is made before the window opens, the texture after.
  kw::Result<kw::DecodedPicture> picture = kw::decode_background();
  const std::optional<kw::RgbaImage> icon = kw::make_window_icon(picture);

  kw::Result<std::unique_ptr<kw::SdlWindowShell>> shell =
      kw::SdlWindowShell::open(icon ? &*icon : nullptr);
  if (!shell) {
    kw::platform::write_diagnostic("Error: " + shell.error());
    return 1;
  }
  kw::SdlWindowShell& window = **shell;
  kw::platform::watch_bring_forward_requests(
      [](void* target) { static_cast<kw::SdlWindowShell*>(target)->request_bring_forward(); },
      &window);
  {
    kw::LauncherApp app(
        kw::AppEnvironment{
            .base_dir = kw::base_dir(),
            .args = kw::platform::command_line_arguments(),
            .workers = kw::real_worker_starters(),
            .install_fonts = [&] { kw::install_fonts(ImGui::GetIO(), window.scale()); },
            .load_background =
                [&] {
                  // The picture is part of the executable: failing to decode it is a broken build.
                  if (!picture) {
                    kw::platform::write_diagnostic(picture.error());
                    std::abort();
                  }
                  return window.upload_texture(picture->image);
                },
            .release_background = &kw::SdlWindowShell::release_texture,
            .taskbar =
                kw::TaskbarCalls{
                    .show =
                        [](const kw::TaskbarButton& button) {
                          return kw::platform::show_taskbar_progress(
                              kw::window_title, button.progress, button.percent);
                        },
                    .in_foreground = [&] { return window.in_foreground(); },
                    .flash = [&] { window.flash_until_focused(); },
                },
        },
        window.gui());
    window.run([&app](const kw::GuiContext& gui) { app.frame(gui); },
               kw::FontBaker{.bake = [](float scale) { kw::install_fonts(ImGui::GetIO(), scale); },
                             .glyphs_missing = kw::drawn_glyphs_unbaked});
  }
  shell->reset();
  // Workers may still be running; ending at once keeps library clean-up from running under them.
  kw::platform::exit_process(0);
}
