// Manifests: reading under the strict JSON rules, entry addresses and transfer forms, and the
// mapping of listed paths into the client folder.
#include "updater/manifest.hpp"

#include <algorithm>
#include <array>

#include "platform/platform.hpp"
#include "updater/http.hpp"
#include "updater/json_reader.hpp"
#include "updater/text.hpp"

namespace kw {

namespace {

// A real client has some thousands of files. An entry takes 200 to 250 bytes in memory, and a
// manifest of short entries could otherwise list over a million in its 10 MiB: with this bound
// reading any manifest stays well under 64 MiB.
constexpr json::ArrayLimit max_manifest_files{100'000, false, "files"};

void read_entry(json::Value value, FileEntry& entry) {
  // The calls' order is the order of the positional form.
  json::read_record(value, "file entry", [&](json::ObjectReader& r) {
    r.require("path", entry.path);
    r.field("size", entry.size);
    r.field("url", entry.url);
    r.field("download_size", entry.download_size);
    r.field("xz_url", entry.xz_url);
    r.field("xz_size", entry.xz_size);
  });
}

// Windows opens these names (with any extension, in any case) as devices, wherever they appear.
bool is_device_name(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  const std::string upper = to_upper_ascii(stem);
  static constexpr std::array<std::string_view, 6> plain = {"CON",    "PRN",     "AUX",
                                                            "NUL",    "CONIN$", "CONOUT$"};
  for (std::string_view name : plain)
    if (upper == name) return true;
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";  // superscript 1, 2, 3
}

// A part that cannot name a file inside the folder on every target. Windows gives ':' three
// meanings (drive "C:x", stream "a:b", device "CON:") and strips trailing dots and spaces, so a
// part made only of them can turn into ".." or into the folder itself.
bool is_unsafe_part(std::string_view part) {
  if (part.find(':') != std::string_view::npos) return true;
  if (part.find_first_not_of(". ") == std::string_view::npos) return true;
  return is_device_name(part);
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  Manifest manifest;
  Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_record(root, "document", [&](json::ObjectReader& r) {
      r.field("version", manifest.version);
      r.field("base_url", manifest.base_url);
      r.field("files", manifest.files, read_entry, max_manifest_files);
    });
  });
  if (!read) return Failure{read.error()};
  return manifest;
}

Result<Manifest> fetch_manifest(std::string_view url) { return fetch_manifest(*make_http_agent(), url); }

Result<Manifest> fetch_manifest(const HttpAgent& agent, std::string_view url) {
  Result<std::string> text = http_get_text(agent, url);
  if (!text) return Failure{text.error()};
  Result<Manifest> manifest = parse_manifest(*text);
  if (!manifest) return Failure{"манифест: " + manifest.error()};
  return manifest;
}

std::string path_key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    c = c == '\\' ? '/' : ascii_lower(c);
  }
  return key;
}

std::string entry_url(const FileEntry& entry, std::string_view base) {
  if (entry.url) return *entry.url;
  const std::string_view path = entry.path;
  if (path.starts_with("http://") || path.starts_with("https://")) return entry.path;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::size_t first = path.find_first_not_of('/');
  const std::string_view rest = first == std::string_view::npos ? "" : path.substr(first);
  std::string url;
  url.reserve(base.size() + 1 + rest.size());
  url += base;
  url += '/';
  url += rest;
  return url;
}

TransferForm transfer_form(const FileEntry& entry) {
  if (entry.xz_url && entry.xz_size.value_or(0) != 0) return {entry.xz_url, *entry.xz_size};
  if (entry.download_size.value_or(0) != 0) return {std::nullopt, *entry.download_size};
  return {std::nullopt, entry.size.value_or(0)};
}

std::optional<std::string> client_relative_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // A rooted path ("/x", "//host/share", "\\?\C:\x") or a NUL, which ends a path on every system.
  if (text.starts_with('/') || text.find('\0') != std::string::npos) return std::nullopt;
  // The checked parts joined by single "/". None holds a separator, a root or a drive, and the
  // first is not empty, so the joined text is relative and stays below the folder.
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || is_unsafe_part(part)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_dir,
                                                         std::string_view path) {
  const std::optional<std::string> relative = client_relative_path(path);
  if (!relative) return std::nullopt;
  std::filesystem::path local = platform::path_from_utf8(*relative);
  local.make_preferred();
  return client_dir / local;
}

}  // namespace kw
