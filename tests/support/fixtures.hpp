// Small file contents for download tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kw::test {

// Bytes that do not repeat in small blocks, so that a wrong resume offset shows in the content.
// The same seed gives the same bytes, and a shorter size a prefix of a longer one.
inline std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Numbered text lines ("{word} {n}\n", n growing by `step` per byte written so far) that gzip
// and xz shrink well, so transfer and decoded byte counts differ.
inline std::string compressible_text(std::size_t size, std::string_view word, std::size_t step) {
  std::string text;
  while (text.size() < size)
    text += std::string(word) + " " + std::to_string(text.size() * step) + "\n";
  text.resize(size);
  return text;
}

// The SHA-256 a hashed manifest gives for these bytes.
inline platform::Sha256Digest sha256_of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

}  // namespace kw::test
