// Test texts written as UTF-32 literals, in the UTF-8 the views draw, by Dear ImGui's own encoder.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <string_view>

namespace kw::test {

inline std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    char buffer[5] = {};
    ImTextCharToUtf8(buffer, static_cast<unsigned int>(c));
    out += buffer;
  }
  return out;
}

}  // namespace kw::test
