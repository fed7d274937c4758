// Painting and placement helpers the views share: areas at a fixed place, text at a size,
// colour conversion, the window's content rectangle.
#pragma once

#include <imgui.h>

#include <string_view>

#include "main/ui/palette.hpp"

namespace kw {

ImU32 to_imgui(Rgba colour);

// The window's content rectangle (the main viewport).
struct ContentRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
};
ContentRect content_rect();

// An area: an undecorated, unframed Dear ImGui window whose `pivot` point (0..1 on each axis)
// lies at `anchor`, `size` large, with no padding. Its size is given rather than measured: the
// launcher repaints only on demand, and a size measured by the toolkit would be the previous
// frame's. Areas never come to the front when clicked, so the settings window stays on top.
class Area {
 public:
  Area(const char* id, ImVec2 anchor, ImVec2 pivot, ImVec2 size);
  ~Area();
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  ImVec2 min() const { return min_; }
  ImDrawList* draw_list() const { return draw_list_; }

 private:
  ImVec2 min_;
  ImDrawList* draw_list_;
};

// Text measured and painted in the baked font of that size; wrap_width 0 means one line.
// An empty text is one line high.
ImVec2 text_size(float px, std::string_view text, float wrap_width = 0.0f);
void draw_text(ImDrawList* draw_list, float px, ImVec2 top_left, Rgba colour, std::string_view text,
               float wrap_width = 0.0f);

}  // namespace kw
