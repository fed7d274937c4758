// Painting and placement helpers the views share.
#include "main/ui/paint.hpp"

#include "main/ui/fonts.hpp"

namespace kw {

ImU32 to_imgui(Rgba colour) { return IM_COL32(colour.r, colour.g, colour.b, colour.a); }

ContentRect content_rect() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  return {viewport->Pos.x, viewport->Pos.y, viewport->Pos.x + viewport->Size.x,
          viewport->Pos.y + viewport->Size.y};
}

Area::Area(const char* id, ImVec2 anchor, ImVec2 pivot, ImVec2 size) {
  // AlwaysAutoResize is overridden by the explicit size; it is kept because it also lifts the
  // style's minimum window size (32 x 32), which would stretch the 28 px high bug button.
  constexpr ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::SetNextWindowPos(anchor, ImGuiCond_Always, pivot);
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin(id, nullptr, flags);
  min_ = ImGui::GetWindowPos();
  draw_list_ = ImGui::GetWindowDrawList();
}

Area::~Area() {
  ImGui::End();
  ImGui::PopStyleVar(3);
}

namespace {
// Dear ImGui reads a null end as "up to the terminating zero"; an empty view may have no data.
struct TextSpan {
  const char* begin;
  const char* end;
};
TextSpan span_of(std::string_view text) {
  static constexpr char empty[] = "";
  if (text.empty()) return {empty, empty};
  return {text.data(), text.data() + text.size()};
}
}  // namespace

ImVec2 text_size(float px, std::string_view text, float wrap_width) {
  note_drawn_text(text);
  const TextSpan span = span_of(text);
  return ui_font(px)->CalcTextSizeA(px, FLT_MAX, wrap_width, span.begin, span.end);
}

void draw_text(ImDrawList* draw_list, float px, ImVec2 top_left, Rgba colour, std::string_view text,
               float wrap_width) {
  if (text.empty()) return;
  note_drawn_text(text);
  draw_list->AddText(ui_font(px), px, top_left, to_imgui(colour), text.data(),
                     text.data() + text.size(), wrap_width);
}

}  // namespace kw
