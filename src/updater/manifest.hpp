// The manifest format: the client and patch manifests that list the game client's files, how
// one is fetched and read, which form of a listed file is downloaded from where, and how a listed
// path becomes a file inside the client folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw {

struct FileEntry {
  std::string path;  // relative to the client folder, "/" or "\" as separators
  std::optional<std::uint64_t> size;
  std::optional<std::string> url;
  std::optional<std::uint64_t> download_size;
  std::optional<std::string> xz_url;
  std::optional<std::uint64_t> xz_size;
};

struct Manifest {
  std::optional<std::string> version;
  std::optional<std::string> base_url;
  std::vector<FileEntry> files;
};

// Reads a manifest text: an object, or an array taking the fields by position (for the manifest
// and for each entry). The failure text is the JSON reader's fault, with line and column.
Result<Manifest> parse_manifest(std::string_view text);

class HttpAgent;

// GET and read. An HTTP failure keeps the HTTP text; a JSON fault reads "манифест: {}".
// The first form uses a fresh agent with the product's settings.
Result<Manifest> fetch_manifest(std::string_view url);
Result<Manifest> fetch_manifest(const HttpAgent& agent, std::string_view url);

// The identity of an entry's file: "\" as "/", ASCII letters in lower case, nothing else changed.
std::string path_key(std::string_view path);

// The address of the plain file: `url`, else a path that is itself an http(s) address, else the
// base and the path joined by exactly one "/". `base` is the manifest's base_url or "".
std::string entry_url(const FileEntry& entry, std::string_view base);

// Which form of an entry's file is fetched and how many bytes that transfer carries.
struct TransferForm {
  std::optional<std::string> xz_url;  // the xz form, fetched from here; none: the plain form
  std::uint64_t size = 0;
};
// The xz form when xz_url and a non-zero xz_size are given; else the plain form, whose size is
// download_size when non-zero, else size, else 0.
TransferForm transfer_form(const FileEntry& entry);

// The file an entry's path names inside the client folder, or none for a path that is rooted,
// climbs out, names a drive, a stream or a device, or names the folder itself. The result always
// starts with client_dir.
std::optional<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_dir,
                                                         std::string_view path);
// The same decision, as the relative UTF-8 text ("a/b/c", parts joined by "/") that
// resolve_client_path appends; for callers that look at many files and keep one buffer.
std::optional<std::string> client_relative_path(std::string_view path);

}  // namespace kw
