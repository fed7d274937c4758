// The files of a client folder as a manifest lists them: relative paths with "/" (UTF-8) in
// byte order, with their sizes, each checked against the launcher's own path rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kw::kwpack {

struct ClientFile {
  std::string path;            // relative to the client folder, "/" between parts
  std::filesystem::path file;  // where to read it
  std::uint64_t size = 0;
};

struct ClientTree {
  std::vector<ClientFile> files;      // sorted by path, byte by byte
  std::vector<std::string> skipped;   // one line each: what was left out and why
  std::vector<std::string> warnings;  // one line each: links listed, paths long for Windows
};

// Why the Windows launcher could not create the file of this client path ("/" between parts,
// UTF-8), or empty when it can: what the launcher refuses or maps elsewhere (a ":", "\", a
// device name, a part of dots and spaces, invalid UTF-8), and what Windows cannot store (? * < >
// | ", control characters, a part ending in a dot or a space, a part of more than 255 UTF-16
// units).
std::string path_problem(const std::string& path);

// A warning when the path's part file would pass Windows' 260-character limit in a client folder
// of typical depth, C:\Games\{client_name}\; none when it stays within it.
std::optional<std::string> long_path_warning(const std::string& client_name,
                                             const std::string& path);

// Walks `root`. Links are followed only to files inside `root`; other links and anything that
// is neither a file nor a folder are skipped. Fails on a path with a `path_problem`, on two paths
// that differ only in letter case, and on any file system error.
Result<ClientTree> scan_client(const std::filesystem::path& root);

// Whether `path` lies strictly inside `folder` (both absolute and free of links).
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace kw::kwpack
