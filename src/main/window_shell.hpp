// The window shell: one borderless SDL2 window with an OpenGL 3 context that drives Dear ImGui.
// It sleeps in the event loop until input arrives or somebody asks for a repaint, so an idle
// launcher costs no CPU.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "main/lanczos.hpp"
#include "main/launcher_app.hpp"
#include "main/ui/frame_logic.hpp"
#include "platform/result.hpp"

namespace kw {

// The window's size in logical pixels; on the screen it is this times the display's scale.
inline constexpr int logical_window_width = 1040;
inline constexpr int logical_window_height = 620;

// The scale of a display of that density (dots per inch; 96 is 100 %). Windows offers quarter
// steps (100 %, 125 %, 150 %, ...) and reports them exactly; an X server reports the screen's
// physical density, which is seldom exactly a step (Xvfb says 100, and rounds its millimetres):
// a reading goes down to the quarter step below it, unless it is just short of the step above.
// Never below 1 (the layout needs its 1040 x 620 pixels) nor above 4.
inline float scale_for_dpi(float dpi) {
  const float quarters = std::floor(dpi / 24.0f + 0.25f);
  return std::clamp(quarters / 4.0f, 1.0f, 4.0f);
}

// The window's size in pixels on a display of that scale.
inline int scaled_length(int logical, float scale) {
  return static_cast<int>(std::lround(static_cast<float>(logical) * scale));
}

// A rectangle of the desktop, in pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Below this the texts would no longer be legible; a work area that small is not worth fitting.
inline constexpr float min_window_scale = 0.5f;

// The scale the window is drawn at on a display of that scale whose work area (the desktop less
// the taskbar and docks) is work_area: the display's own, or the largest below it at which the
// window fits the work area. A small screen at a high setting (150 % on 1280 x 720) would
// otherwise put the title strip and its close control off the screen. An unknown (empty) work
// area leaves the display's scale.
inline float fitting_scale(float display_scale, const PixelRect& work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return display_scale;
  const float fit = std::min(static_cast<float>(work_area.width) / logical_window_width,
                             static_cast<float>(work_area.height) / logical_window_height);
  return std::max(std::min(display_scale, fit), min_window_scale);
}

// The window moved the least that puts it inside the work area. A window larger than the area
// keeps its top-left corner on it, and with it the part of the title strip that moves it.
inline PixelRect placed_inside(PixelRect window, const PixelRect& area) {
  window.x = std::max(std::min(window.x, area.x + area.width - window.width), area.x);
  window.y = std::max(std::min(window.y, area.y + area.height - window.height), area.y);
  return window;
}

// A window of that size in the middle of the work area.
inline PixelRect centred_in(int width, int height, const PixelRect& area) {
  return placed_inside(
      {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height},
      area);
}

// Where a press moves the window, in logical pixels: the title strip left of the three window
// controls, except the bug-report button that sits on it.
constexpr bool in_drag_region(float px, float py, float width) {
  const bool on_strip =
      py >= 0 && py < title_strip_height && px >= 0 && px < width - window_controls_width;
  const bool on_bug_button = px >= bug_button_x && px < bug_button_x + bug_button_width &&
                             py >= bug_button_y && py < bug_button_y + bug_button_height;
  return on_strip && !on_bug_button;
}

// The earliest pending repaint deadline (steady-clock nanoseconds), shared by every thread that
// asks for a delayed repaint and the UI thread that waits for it.
class EarliestDeadline {
 public:
  static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();

  // Keeps the earlier of the pending deadline and due; true when due became the pending one.
  bool lower_to(std::int64_t due) {
    std::int64_t current = pending_.load();
    while (due < current) {
      if (pending_.compare_exchange_weak(current, due)) return true;
    }
    return false;
  }
  std::optional<std::int64_t> pending() const {
    const std::int64_t current = pending_.load();
    return current == none ? std::nullopt : std::optional(current);
  }
  // Clears the pending deadline when it is due at now; true when it was.
  bool take_due(std::int64_t now) {
    std::int64_t current = pending_.load();
    while (current <= now) {
      if (pending_.compare_exchange_weak(current, none)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::int64_t> pending_{none};
};

// How the shell keeps the UI fonts in step with the window: bake them for a display scale, and
// tell whether the last frame drew characters the atlas lacks (which a new bake adds).
struct FontBaker {
  std::function<void(float scale)> bake;
  std::function<bool()> glyphs_missing;
};

class SdlWindowShell final : public WindowShell {
 public:
  // Opens the window (with the icon when there is one), its OpenGL context and the ImGui
  // context. The window stays hidden until its first frame is drawn. Without a display that
  // shows windows it fails (it never settles for an offscreen one). The failure text is SDL's
  // description.
  static Result<std::unique_ptr<SdlWindowShell>> open(const RgbaImage* icon);
  SdlWindowShell(const SdlWindowShell&) = delete;
  SdlWindowShell& operator=(const SdlWindowShell&) = delete;
  ~SdlWindowShell() override;

  GuiContext gui();
  // The scale the window is drawn at: its display's, or less where the window would not fit
  // that display's work area. ImGui works in logical pixels, the window and its framebuffer are
  // that many times larger.
  float scale() const;

  // A texture with linear filtering, clamped edges and no mipmaps.
  TextureHandle upload_texture(const RgbaImage& image);
  static void release_texture(const TextureHandle& texture);

  // Runs frames until the window is closed: after input, on a repaint request, when a delayed
  // repaint falls due. When the window reaches another display (or its display's scale or work
  // area changes), it is resized to the scale that fits there, moved inside the work area, and
  // the fonts are baked for the new scale before the next frame is drawn; when a frame drew
  // characters the atlas lacks, they are baked and the frame is drawn again.
  void run(const std::function<void(const GuiContext&)>& frame, const FontBaker& fonts);

  void minimise() override;
  void close() override;
  // Restores, raises and focuses the window; callable from any thread.
  void request_bring_forward();
  // Whether the window has the keyboard, i.e. the player works in it.
  bool in_foreground() const;
  // Draws the player's eye to the window until it gets the keyboard (the taskbar button flashes
  // on Windows; the window is marked urgent on X11).
  void flash_until_focused();

 private:
  struct Parts;
  explicit SdlWindowShell(std::unique_ptr<Parts> parts);
  void render(const std::function<void(const GuiContext&)>& frame);
  // Fits the window to the display it is on; true when its scale changed.
  bool fit_to_display();
  // True when the fonts were baked again (the frame drawn before is out of date).
  bool refresh_fonts(const FontBaker& fonts);

  std::unique_ptr<Parts> parts_;
  bool closing_ = false;
};

}  // namespace kw
