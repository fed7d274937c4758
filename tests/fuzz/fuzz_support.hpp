// Shared by the fuzz targets: invariant checks that abort with a message, so that libFuzzer
// keeps the input as a crash, and the properties several readers promise about their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define KW_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kw::fuzz::broken(#condition, __FILE__, __LINE__))

namespace kw::fuzz {

[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
inline bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

inline bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// What the JSON reader promises of a fault: one line of UTF-8 that names the fault and ends with
// " at line L, column C".
inline bool is_json_fault_text(std::string_view text) {
  if (!is_utf8(text) || text.find('\n') != std::string_view::npos ||
      text.find('\r') != std::string_view::npos)
    return false;
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view place = text.substr(at + 9);
  const std::size_t comma = place.find(", column ");
  return comma != std::string_view::npos && is_digits(place.substr(0, comma)) &&
         is_digits(place.substr(comma + 9));
}

}  // namespace kw::fuzz
