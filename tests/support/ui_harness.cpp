// The headless Dear ImGui context of the view tests.
#include "support/ui_harness.hpp"

#include <utility>

#include "main/ui/fonts.hpp"

namespace kw::test {

namespace {

// SDL's scancodes, the indices the SDL backend maps these keys to.
constexpr int escape_key_index = 41;
constexpr int enter_key_index = 40;
constexpr int tab_key_index = 43;
constexpr int space_key_index = 44;

// Baking ten sizes takes a moment; every harness shares one atlas.
ImFontAtlas& shared_atlas() {
  static ImFontAtlas atlas;
  if (!atlas.IsBuilt()) {
    // install_fonts needs the IO of a context, so a temporary one is made around the atlas. A
    // context given an atlas does not own it, so destroying this one leaves the baked fonts in
    // place.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* baking = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(baking);
    install_fonts(ImGui::GetIO());  // bakes the atlas on the CPU
    ImGui::DestroyContext(baking);
    ImGui::SetCurrentContext(previous);
  }
  return atlas;
}

}  // namespace

// The context is made before the app and destroyed after it.
UiHarness::UiHarness(std::optional<Config> saved, std::vector<std::string> args)
    : context_(ImGui::CreateContext(&shared_atlas())), fixture_(std::move(saved), std::move(args)) {
  fixture_.gui.shell = &shell_;
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Without these file names no window layout is loaded from or saved to disk, so runs don't
  // influence each other.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(1040, 620);
  io.DeltaTime = 1.0f / 60;
  io.KeyMap[ImGuiKey_Escape] = escape_key_index;
  io.KeyMap[ImGuiKey_Enter] = enter_key_index;
  io.KeyMap[ImGuiKey_Tab] = tab_key_index;
  io.KeyMap[ImGuiKey_Space] = space_key_index;
  // The default font belongs to a context's IO, not to the atlas; the one set while baking went
  // with that context.
  io.FontDefault = ui_font(ui_default_font_px);
}

UiHarness::~UiHarness() {
  // Members are destroyed only after this body, so the app is reset by hand while the context
  // still exists.
  fixture_.app.reset();
  ImGui::DestroyContext(context_);
}

void UiHarness::frame() {
  frame([this] { app().frame(gui()); });
}

void UiHarness::frame(const std::function<void()>& body) {
  // Another harness may have made its own context current since the last frame.
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse_;
  io.MouseDown[ImGuiMouseButton_Left] = mouse_down_;
  io.MouseWheel = wheel_;
  io.KeysDown[escape_key_index] = escape_down_;
  // A key_down_ of -1 matches none of the three, which releases them all.
  for (const int key : {enter_key_index, tab_key_index, space_key_index})
    io.KeysDown[key] = key == key_down_;
  io.KeyShift = shift_down_;
  ImGui::NewFrame();
  body();
  ImGui::Render();
  // The wheel is a movement, not a held state: left set, it would scroll again in the next frame.
  wheel_ = 0;
}

void UiHarness::click(ImVec2 pos) {
  click(pos, [this] { app().frame(gui()); });
}

void UiHarness::click(ImVec2 pos, const std::function<void()>& body) {
  mouse_ = pos;
  frame(body);
  mouse_down_ = true;
  frame(body);
  mouse_down_ = false;
  frame(body);
}

void UiHarness::scroll(ImVec2 pos, float notches) {
  mouse_ = pos;
  wheel_ = notches;
  frame();
}

void UiHarness::press_escape() {
  escape_down_ = true;
  frame();
  escape_down_ = false;
  frame();
}

void UiHarness::press_key(ImGuiKey key, bool shift) {
  key_down_ = ImGui::GetIO().KeyMap[key];
  shift_down_ = shift;
  frame();
  key_down_ = -1;
  shift_down_ = false;
  frame();
}

ImGuiWindow* UiHarness::window(const char* name) {
  ImGuiWindow* found = ImGui::FindWindowByName(name);
  // Dear ImGui keeps windows it has drawn before, so finding one by name is not enough; Active
  // tells whether it is still being drawn.
  return found != nullptr && found->Active ? found : nullptr;
}

ImGuiWindow* UiHarness::child_of(const char* parent) {
  const ImGuiWindow* owner = window(parent);
  if (owner == nullptr) return nullptr;
  for (ImGuiWindow* candidate : GImGui->Windows)
    if (candidate->ParentWindow == owner && candidate->Active &&
        (candidate->Flags & ImGuiWindowFlags_ChildWindow))
      return candidate;
  return nullptr;
}

bool UiHarness::draws_colour(const ImDrawList& list, ImU32 colour, const ImRect& within) {
  for (const ImDrawVert& vertex : list.VtxBuffer)
    if (vertex.col == colour && within.Contains(vertex.pos)) return true;
  return false;
}

}  // namespace kw::test
