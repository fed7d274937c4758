// The start-up cost of the UI fonts: install_fonts (every size rasterised and packed) plus the
// RGBA conversion the OpenGL backend makes before its first upload, at 100 %, 150 % and 200 %,
// with the built-in DejaVu Sans alone (a Linux desktop) and behind three more font files (the
// Segoe UI set of Windows; stand-ins given as arguments). Then the bake after a news feed with
// dingbats, emoji and CJK text has been drawn (the system's fonts behind the UI fonts), and after
// one with more distinct CJK characters than the atlas takes. Prints the median of five runs and
// the atlas size.
//   font_bench [FONT_FILE...]
#include <imgui.h>
#include <imgui_internal.h>  // ImTextCharToUtf8

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "main/ui/fonts.hpp"

namespace {

struct Figure {
  double ms;
  int width, height;
};

Figure bake(const std::vector<std::filesystem::path>& files, float scale) {
  std::vector<double> times;
  int width = 0, height = 0;
  for (int run = 0; run < 5; ++run) {
    ImGuiContext* context = ImGui::CreateContext();
    const auto start = std::chrono::steady_clock::now();
    kw::install_fonts(ImGui::GetIO(), files, scale);
    unsigned char* pixels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    ImGui::DestroyContext(context);
  }
  std::sort(times.begin(), times.end());
  return {times[2], width, height};
}

void report(const std::vector<std::filesystem::path>& files) {
  for (const float scale : {1.0f, 1.5f, 2.0f, 4.0f}) {
    const Figure f = bake(files, scale);
    std::printf("%zu + DejaVu Sans\t%.1f\t%.1f\t%dx%d\n", files.size(), static_cast<double>(scale),
                f.ms, f.width, f.height);
  }
}

// A text of count CJK ideographs from U+4E00 on, as UTF-8.
std::string ideographs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char buffer[5] = {};
    ImTextCharToUtf8(buffer, 0x4E00u + static_cast<unsigned int>(i));
    text += buffer;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("files\tscale\tms\tatlas\n");
  report({});
  if (argc > 1) report({argv + 1, argv + argc});
  // Six news items' worth: dingbats, emoji and about 150 distinct CJK characters.
  kw::note_drawn_text("★ ✓ ✔ ✗ ♥ ☺ 🚀 🎉 ⭐ 🔥 👍 ✨ ❌ 日本語のお知らせ かな カタカナ 한국어 공지 " +
                      ideographs(120));
  std::printf("after a feed with symbols, emoji and ~150 CJK characters:\n");
  report({});
  kw::note_drawn_text(ideographs(3000));
  std::printf("after 3000 distinct CJK characters:\n");
  report({});
}
