// Keyboard focus across the launcher's areas. The toolkit's own keyboard navigation stays within
// one window and, in this version, tabs only between text fields; the launcher's controls are
// spread over several areas, so the ring is kept here, by the ids of the controls drawn.
#include "main/ui/focus.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "main/ui/paint.hpp"
#include "main/ui/palette.hpp"

namespace kw {

namespace {

struct Control {
  ImGuiID id;
  FocusGroup group;
  bool text_field;
};

// The ring between frames. It belongs to one ImGui context; another context (a test's, which may
// even be made at the address of one gone) starts afresh.
struct FocusState {
  ImGuiContext* context = nullptr;
  int frame = -1;
  FocusGroup group = FocusGroup::main;  // the ring in use this frame
  ImGuiID focused = 0;                  // the control with the ring
  bool visible = false;                 // Tab was used since the last mouse press
  bool moved = false;                   // the ring moved in this frame
  bool activate = false;                // Enter or Space in this frame
  bool enter = false;
  bool claimed = false;  // a control took this frame's Enter or Space
  std::vector<Control> drawn, last_drawn;
};
FocusState state;

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressedMap(key, false); }

}  // namespace

void focus_begin_frame(bool settings_open) {
  if (state.context != ImGui::GetCurrentContext() || ImGui::GetFrameCount() <= state.frame) {
    state = FocusState{};
    state.context = ImGui::GetCurrentContext();
  }
  state.frame = ImGui::GetFrameCount();
  state.last_drawn = std::move(state.drawn);
  state.drawn.clear();
  const FocusGroup group = settings_open ? FocusGroup::settings : FocusGroup::main;
  // A ring that changes hands starts afresh, so the first Tab goes to the first control in the
  // reading order: the settings window would otherwise go on from the control that had the ring
  // when it was left the last time.
  if (group != state.group) state.focused = 0;
  state.group = group;
  state.moved = false;
  state.claimed = false;
  state.enter = key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter);
  state.activate = state.enter || key_pressed(ImGuiKey_Space);
  if (ImGui::IsAnyMouseDown()) state.visible = false;

  std::vector<Control> ring;
  for (const Control& control : state.last_drawn)
    if (control.group == state.group) ring.push_back(control);
  const auto at = [&](ImGuiID id) {
    return std::find_if(ring.begin(), ring.end(), [id](const Control& c) { return c.id == id; });
  };
  // A field clicked into has the keyboard: Tab goes on from there.
  if (const ImGuiID active = ImGui::GetActiveID();
      active != 0 && at(active) != ring.end() && at(active)->text_field)
    state.focused = active;
  if (!key_pressed(ImGuiKey_Tab) || ring.empty()) return;

  const bool back = ImGui::GetIO().KeyShift;
  const auto current = at(state.focused);
  const int n = static_cast<int>(ring.size());
  int next = 0;
  if (current == ring.end())
    next = back ? n - 1 : 0;
  else
    next = (static_cast<int>(current - ring.begin()) + (back ? n - 1 : 1)) % n;
  // Leaving a field ends its editing; the keys then belong to the ring again.
  if (current != ring.end() && current->text_field && ImGui::GetActiveID() == current->id)
    ImGui::ClearActiveID();
  state.focused = ring[static_cast<std::size_t>(next)].id;
  state.visible = true;
  state.moved = true;
  // A key that moved the ring presses nothing.
  state.activate = state.enter = false;
}

namespace {

bool register_item(FocusGroup group, float rounding, bool text_field) {
  const ImGuiID id = ImGui::GetItemID();
  state.drawn.push_back({id, group, text_field});
  if (group != state.group || id != state.focused) return false;
  if (state.visible) {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGui::GetForegroundDrawList()->AddRect({min.x - 2, min.y - 2}, {max.x + 2, max.y + 2},
                                            to_imgui(palette::focus_ring), rounding + 2,
                                            ImDrawFlags_None, 1.5f);
  }
  // A link in the news list scrolls into view when the ring reaches it.
  if (state.moved) ImGui::SetScrollHereY(0.5f);
  if (text_field || !state.activate) return false;
  state.claimed = true;
  return true;
}

}  // namespace

bool focus_item(FocusGroup group, float rounding) { return register_item(group, rounding, false); }

void focus_text_field_next(const char* label) {
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  if (state.moved && ImGui::GetID(label) == state.focused) ImGui::SetKeyboardFocusHere();
}

void focus_text_field(FocusGroup group, float rounding) {
  ImGui::PopItemFlag();
  register_item(group, rounding, true);
}

bool focus_enter_unclaimed() { return state.enter && !state.claimed; }

}  // namespace kw
