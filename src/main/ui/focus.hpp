// Keyboard focus across the launcher's areas: Tab and Shift+Tab move a ring through the controls
// in the order they are drawn, Enter or Space presses the control with the ring. The ring shows
// only once Tab has been used and hides again at the next mouse press, so the look under the
// mouse is unchanged. While the settings window is open the ring stays within it.
#pragma once

namespace kw {

// Which ring a control belongs to: the window's own controls, or the settings window's.
enum class FocusGroup { main, settings };

// At the start of a frame, before any control is drawn: reads this frame's keys and moves the
// ring by the controls the last frame drew.
void focus_begin_frame(bool settings_open);

// Right after a control (ImGui's last item) was laid out: puts it in the ring and draws the
// ring around it when it has it. True when the keyboard pressed it in this frame.
bool focus_item(FocusGroup group, float rounding);
// Right before a text field named label: when the ring has just moved onto it, the field takes
// the keyboard; Tab is left to the ring, not to the toolkit's own field-to-field order. After the
// field, focus_text_field puts it in the ring (a field takes keys, it is never "pressed").
void focus_text_field_next(const char* label);
void focus_text_field(FocusGroup group, float rounding);

// Enter was pressed in this frame and no control with the ring took it (the settings window
// saves on it).
bool focus_enter_unclaimed();

}  // namespace kw
