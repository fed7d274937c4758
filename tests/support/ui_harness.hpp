// A headless Dear ImGui context for view tests: the launcher's fonts baked on the CPU, a
// 1040 x 620 display, no renderer. It owns an AppFixture (a LauncherApp over a temporary
// folder whose workers are only recorded) and a window shell that records its commands.
//
//   UiHarness ui;
//   ui.app().probe_rx.reset();              // as if the version probe had answered
//   ui.click({190, 547});                   // hover, press and release frames of app.frame()
//   EXPECT_EQ(ui.workers().update_starts, 1);
//
// Input follows Dear ImGui 1.86: the state (mouse position, buttons, keys) is read once a frame,
// so a click takes a press frame and a release frame. Views that open web pages have variants
// that return the address (views.hpp); pass them as the frame body to click links without
// starting a browser.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/launcher_app.hpp"
#include "support/app_fixture.hpp"

namespace kw::test {

class FakeShell final : public WindowShell {
 public:
  void minimise() override { ++minimised; }
  void close() override { ++closed; }
  int minimised = 0;
  int closed = 0;
};

class UiHarness {
 public:
  // saved: settings written before start-up; args: the command line, program name first.
  explicit UiHarness(std::optional<Config> saved = std::nullopt,
                     std::vector<std::string> args = {"kestrelwind"});
  ~UiHarness();
  UiHarness(const UiHarness&) = delete;
  UiHarness& operator=(const UiHarness&) = delete;

  LauncherApp& app() { return *fixture_.app; }
  const GuiContext& gui() const { return fixture_.gui; }
  FakeShell& shell() { return shell_; }
  StartedWorkers& workers() { return *fixture_.seen; }
  const std::filesystem::path& base_dir() const { return fixture_.dir.path(); }

  // One frame of the launcher's per-frame hook (prologue, draw_frame, epilogue), or of body.
  void frame();
  void frame(const std::function<void()>& body);

  // The mouse stays where it was moved for the following frames.
  void move_mouse(ImVec2 pos) { mouse_ = pos; }
  // A hover frame, a press frame and a release frame at pos.
  void click(ImVec2 pos);
  void click(ImVec2 pos, const std::function<void()>& body);
  // One frame with the wheel turned by notches (positive: away from the user) over pos.
  void scroll(ImVec2 pos, float notches);
  // A frame with Escape held down, then one with it released.
  void press_escape();
  // The same for Tab (with Shift held when shift), Enter or Space.
  void press_key(ImGuiKey key, bool shift = false);

  // A window drawn in the last frame (areas by their id), or null.
  static ImGuiWindow* window(const char* name);
  // The child window of a window drawn in the last frame, or null.
  static ImGuiWindow* child_of(const char* parent);
  static ImRect rect(const ImGuiWindow* window) {
    return {window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y)};
  }
  static ImGuiMouseCursor cursor() { return ImGui::GetMouseCursor(); }

  // Whether the draw list holds a vertex of this colour inside within: fills, outlines and
  // glyphs keep their colour exactly on their vertices.
  static bool draws_colour(const ImDrawList& list, ImU32 colour, const ImRect& within);

 private:
  ImGuiContext* context_;
  FakeShell shell_;
  AppFixture fixture_;
  ImVec2 mouse_{-FLT_MAX, -FLT_MAX};
  bool mouse_down_ = false;
  float wheel_ = 0;
  bool escape_down_ = false;
  int key_down_ = -1;  // the SDL scancode held in this frame
  bool shift_down_ = false;
};

}  // namespace kw::test
