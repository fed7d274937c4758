// Reading the version an executable carries. A Windows version resource is found by its
// "ProductVersion" String block (UTF-16LE key, then the value on the next 32-bit boundary),
// which is what the resource compiler writes from the .rc file's VALUE "ProductVersion".
#include "exe_version.hpp"

#include <cstdint>
#include <optional>

namespace kw::kwpack {

namespace {

std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::string utf16_key(std::string_view key) {
  std::string wide;
  for (char c : key) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// Every version found; two different ones are a fault, none is "not found".
struct Found {
  std::optional<std::string> version;
  bool conflicting = false;
  void add(std::string text) {
    if (version && *version != text) conflicting = true;
    version = std::move(text);
  }
};

// The String block: wLength, wValueLength (in UTF-16 units), wType = 1 (text), the key with its
// NUL, padding to 32 bits, the value with its NUL. Only ASCII versions are taken.
std::optional<std::string> string_block_value(std::string_view bytes, std::size_t key_at,
                                              std::size_t key_size) {
  if (key_at < 6) return std::nullopt;
  const std::size_t start = key_at - 6;
  const std::size_t length = u16_at(bytes, start), value_units = u16_at(bytes, start + 2);
  if (u16_at(bytes, start + 4) != 1 || start + length > bytes.size()) return std::nullopt;
  std::size_t value_at = key_at + key_size + 2;
  value_at += (4 - (value_at - start) % 4) % 4;
  if (value_at + 2 * value_units > start + length) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < value_units; ++i) {
    const std::uint16_t unit = u16_at(bytes, value_at + 2 * i);
    if (unit == 0) break;
    if (unit > 0x7E || unit < 0x20) return std::nullopt;
    text += static_cast<char>(unit);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

Found windows_versions(std::string_view bytes) {
  Found found;
  const std::string key = utf16_key("ProductVersion") + std::string(2, '\0');
  for (std::size_t at = bytes.find(key); at != std::string_view::npos;
       at = bytes.find(key, at + 1)) {
    if (auto value = string_block_value(bytes, at, key.size() - 2)) found.add(std::move(*value));
  }
  return found;
}

Found marker_versions(std::string_view bytes) {
  Found found;
  for (std::size_t at = bytes.find(version_marker_prefix); at != std::string_view::npos;
       at = bytes.find(version_marker_prefix, at + 1)) {
    const std::size_t start = at + version_marker_prefix.size();
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos || end == start) continue;
    found.add(std::string(bytes.substr(start, end - start)));
  }
  return found;
}

}  // namespace

Result<std::string> executable_version(std::string_view bytes) {
  Found found;
  if (bytes.starts_with("MZ"))
    found = windows_versions(bytes);
  else if (bytes.starts_with("\x7F"
                             "ELF"))
    found = marker_versions(bytes);
  else
    return Failure{"not an executable (neither a Windows nor a Linux one)"};
  if (found.conflicting) return Failure{"the executable carries two different versions"};
  if (!found.version) return Failure{"the executable carries no launcher version"};
  return *found.version;
}

}  // namespace kw::kwpack
