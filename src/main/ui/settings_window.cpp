// The settings window: an always-on-top box that edits a copy of the settings and, on
// "Сохранить" or "Проверить обновления", makes it the settings in force, saves it, re-resolves
// the client folder and starts an update run.
#include "main/ui/settings_window.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include "imgui.h"
#include "imgui_internal.h"
#include "main/ui/focus.hpp"
#include "main/ui/fonts.hpp"
#include "main/ui/paint.hpp"
#include "platform/platform.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

constexpr float box_width = 580.0f;
constexpr float box_half_width = 290.0f;
constexpr float box_half_height =
    134.0f;  // half the expected height of 268: the box is placed by it
constexpr float margin_x = 22.0f;
constexpr float margin_y = 20.0f;
constexpr float label_px = 12.0f;
constexpr float field_height = 28.0f;
constexpr float button_height = 34.0f;
constexpr float gap_after_heading = 14.0f;
constexpr float gap_after_folder = 10.0f;
constexpr float gap_before_buttons = 18.0f;

void label(const char* text, Rgba colour) {
  ImGui::PushFont(ui_font(label_px));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A vertical gap of exactly `height` between the items before and after it: the item spacing
// the toolkit puts on both sides of the spacer counts towards it.
void gap(float height) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  ImGui::Dummy(ImVec2(0.0f, height > 2.0f * spacing ? height - 2.0f * spacing : 0.0f));
}

// The fields and buttons in neutral greys for as long as it lives: ImGui's own look is a
// saturated blue that clashes with the gold on dark of the launcher.
class WidgetColours {
 public:
  WidgetColours() {
    const std::pair<ImGuiCol, Rgba> colours[] = {
        {ImGuiCol_FrameBg, palette::field},
        {ImGuiCol_FrameBgHovered, palette::field_hover},
        {ImGuiCol_FrameBgActive, palette::field_active},
        {ImGuiCol_Button, palette::button},
        {ImGuiCol_ButtonHovered, palette::button_hover},
        {ImGuiCol_ButtonActive, palette::button_active},
        {ImGuiCol_Text, palette::widget_text},
        {ImGuiCol_TextDisabled, palette::widget_hint},
        {ImGuiCol_TextSelectedBg, palette::text_selection},
    };
    for (const auto& [slot, colour] : colours) ImGui::PushStyleColor(slot, to_imgui(colour));
    count_ = static_cast<int>(std::size(colours));
  }
  ~WidgetColours() { ImGui::PopStyleColor(count_); }
  WidgetColours(const WidgetColours&) = delete;
  WidgetColours& operator=(const WidgetColours&) = delete;

 private:
  int count_ = 0;
};

int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// Makes a single-line field 28 high at the default font; only the vertical padding changes, so
// the text stays centred in the taller frame. The folder row's button shares it: a row aligns
// its items' text baselines, and a button with less padding would be pushed down.
void push_field_padding() {
  const float padding_y = (field_height - ImGui::GetFontSize()) * 0.5f;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, padding_y));
}

void text_field(const char* id, const char* hint, std::string& text, float width) {
  focus_text_field_next(id);
  ImGui::SetNextItemWidth(width);
  ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize, resize_string, &text);
  focus_text_field(FocusGroup::settings, 0.0f);
  // A folder name in any script typed or chosen shows from the next frame on.
  note_drawn_text(text);
}

// The box's height from its stack. It is given rather than measured: the launcher repaints only
// on demand, and a measured size would be the previous frame's (or, on first showing, none).
float box_height() {
  const float label_height = logical_size(*ui_font(label_px));
  const float spacing = ImGui::GetStyle().ItemSpacing.y;  // between each label and its field
  return 2.0f * margin_y + 3.0f * label_height + gap_after_heading + gap_after_folder +
         gap_before_buttons + 2.0f * (field_height + spacing) + button_height;
}

}  // namespace

void settings_escape(LauncherApp& app, const GuiContext&) {
  if (!app.settings_open) return;
  // Repeats count, so holding Escape while the window opens closes it too.
  if (ImGui::IsKeyPressedMap(ImGuiKey_Escape, true)) {
    app.settings_open = false;
    app.edited_config.reset();
  }
}

void draw_settings_window(LauncherApp& app, const GuiContext& gui) {
  draw_settings_window(app, gui, choose_client_folder);
}

void draw_settings_window(LauncherApp& app, const GuiContext& gui,
                          const FolderChooser& choose_folder) {
  if (!app.edited_config) return;
  Config edited = std::move(*app.edited_config);
  app.edited_config.reset();

  const ContentRect content = content_rect();
  const ImVec2 centre(content.left + content.width() * 0.5f, content.top + content.height() * 0.5f);
  ImGui::SetNextWindowPos(ImVec2(centre.x - box_half_width, centre.y - box_half_height),
                          ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(box_width, box_height()), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin_x, margin_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui(palette::settings_fill));
  ImGui::PushStyleColor(ImGuiCol_Border, to_imgui(palette::bronze_light));
  ImGui::Begin(
      "settings", nullptr,
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  // Above every other area, even after a click focused one of them; raising it without
  // focusing keeps the keyboard with whichever field has it.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());

  SettingsActions actions;
  {
    const WidgetColours colours;  // until ImGui::End, which checks the stack
    label("НАСТРОЙКИ", palette::gold);
    gap(gap_after_heading);
    label("Папка клиента", palette::text_muted);
    push_field_padding();
    text_field("##client_dir", "пусто — папка лаунчера", edited.client_dir, 426.0f);
    ImGui::SameLine();
    bool browse = ImGui::Button("Обзор…", ImVec2(100.0f, field_height));
    browse |= focus_item(FocusGroup::settings, 0.0f);
    ImGui::PopStyleVar();
    // The dialog starts in the folder in force, not in whatever the field holds now.
    if (browse) {
      if (auto chosen = choose_folder(app.client_dir)) edited.client_dir = std::move(*chosen);
    }
    gap(gap_after_folder);
    label("Файл запуска", palette::text_muted);
    push_field_padding();
    text_field("##client_exe", "system/l2.exe", edited.client_exe, 536.0f);
    ImGui::PopStyleVar();
    gap(gap_before_buttons);
    actions.save = ImGui::Button("Сохранить", ImVec2(150.0f, button_height));
    actions.save |= focus_item(FocusGroup::settings, 0.0f);
    ImGui::SameLine();
    actions.check = ImGui::Button("Проверить обновления", ImVec2(210.0f, button_height));
    actions.check |= focus_item(FocusGroup::settings, 0.0f);
    ImGui::SameLine();
    actions.close = ImGui::Button("Закрыть", ImVec2(100.0f, button_height));
    actions.close |= focus_item(FocusGroup::settings, 0.0f);
  }
  // Enter saves, wherever the keyboard is in the window (unless a button with the ring took it).
  if (focus_enter_unclaimed()) actions.save = true;
  ImGui::End();

  finish_settings_frame(app, gui, std::move(edited), actions);
}

void finish_settings_frame(LauncherApp& app, const GuiContext& gui, Config edited,
                           SettingsActions actions) {
  if (actions.save || actions.check) {
    app.config = std::move(edited);
    save_settings(app.config, app.config_path);
    app.client_dir = resolve_client_dir(app.base_dir(), app.config.client_dir);
    app.settings_open = false;
    // The launcher checks the client in its new place at once; "Проверить обновления" also
    // reads every file where the manifest gives digests.
    app.start_update_run(gui, actions.check ? CheckDepth::full : CheckDepth::length);
  } else if (actions.close) {
    app.settings_open = false;
  } else {
    app.edited_config = std::move(edited);
  }
}

fs::path without_extended_prefix(const fs::path& start) {
  constexpr std::string_view unc_prefix = R"(\\?\UNC\)";
  constexpr std::string_view prefix = R"(\\?\)";
  const std::string text = platform::path_to_utf8(start);
  const std::string_view view(text);
  // A share keeps its leading double backslash: \\?\UNC\server\share is \\server\share.
  if (view.starts_with(unc_prefix))
    return platform::path_from_utf8(R"(\\)" + text.substr(unc_prefix.size()));
  if (view.starts_with(prefix)) return platform::path_from_utf8(view.substr(prefix.size()));
  return start;
}

std::optional<std::string> choose_client_folder(const fs::path& start) {
  return platform::pick_folder(without_extended_prefix(start));
}

}  // namespace kw
