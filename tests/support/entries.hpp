// Manifest entries as the tests write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/fixtures.hpp"
#include "updater/manifest.hpp"

namespace kw::test {

// An entry that gives its file's size alone.
inline FileEntry sized_entry(std::string path, std::uint64_t size) {
  FileEntry entry;
  entry.path = std::move(path);
  entry.size = size;
  return entry;
}

// The entry of a hashed manifest for these bytes: their size and SHA-256.
inline FileEntry hashed_entry(std::string path, std::string_view bytes) {
  FileEntry entry = sized_entry(std::move(path), bytes.size());
  entry.sha256 = sha256_of(bytes);
  return entry;
}

}  // namespace kw::test
