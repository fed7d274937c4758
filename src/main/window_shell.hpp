// The window shell: one borderless SDL2 window with an OpenGL 3 context that drives Dear ImGui.
// It sleeps in the event loop until input arrives or somebody asks for a repaint, so an idle
// launcher costs no CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "main/lanczos.hpp"
#include "main/launcher_app.hpp"
#include "main/ui/view_logic.hpp"
#include "platform/result.hpp"

namespace kw {

// Where a press moves the window: the title strip left of the three window controls, except the
// bug-report button that sits on it.
constexpr bool in_drag_region(int x, int y, int width) {
  const float px = static_cast<float>(x), py = static_cast<float>(y);
  const bool on_strip = py >= 0 && py < title_strip_height && px >= 0 &&
                        px < static_cast<float>(width) - window_controls_width;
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

class SdlWindowShell final : public WindowShell {
 public:
  // Opens the window (with the icon when there is one), its OpenGL context and the ImGui
  // context. The failure text is SDL's description.
  static Result<std::unique_ptr<SdlWindowShell>> open(const RgbaImage* icon);
  SdlWindowShell(const SdlWindowShell&) = delete;
  SdlWindowShell& operator=(const SdlWindowShell&) = delete;
  ~SdlWindowShell() override;

  GuiContext gui();

  // A texture with linear filtering, clamped edges and no mipmaps.
  TextureHandle upload_texture(const RgbaImage& image);
  static void release_texture(const TextureHandle& texture);

  // Runs frames until the window is closed: after input, on a repaint request, when a delayed
  // repaint falls due.
  void run(const std::function<void(const GuiContext&)>& frame);

  void minimize() override;
  void close() override;

 private:
  struct Parts;
  explicit SdlWindowShell(std::unique_ptr<Parts> parts);
  void render(const std::function<void(const GuiContext&)>& frame);

  std::unique_ptr<Parts> parts_;
  bool closing_ = false;
};

}  // namespace kw
