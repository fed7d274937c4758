// The settings record (Config, Link), its defaults and the settings file launcher.json:
// "KWCFG1" followed by the scrambled pretty JSON text; a plain JSON file is read as well.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct Link {
  std::string label;
  std::string url;
  bool operator==(const Link&) const = default;
};

struct Config {
  std::string server_name;
  std::string site_url;
  std::string manifest_url;
  std::string patch_url;
  std::string news_url;
  std::string launcher_version_url;
  std::string launcher_url;
  std::string client_dir;
  std::string client_exe;
  std::vector<Link> links;
  std::optional<std::string> last_version;
  std::optional<std::string> last_patch;
  bool operator==(const Config&) const = default;
};

// The built-in defaults (the operator's site is a build setting).
Config default_config();

// Never fails: every problem yields the defaults, a file over 1 MiB too.
Config load_settings(const std::filesystem::path& path);
// Reports nothing: every failure is ignored, and leaves the previous file whole.
void save_settings(const Config& config, const std::filesystem::path& path);

// The pieces of the file format, exposed for the tests and the operator tools.
std::string settings_json_text(const Config& config);
std::optional<Config> parse_settings_json(std::string_view text);
std::string scramble(std::string_view bytes);  // its own inverse

// The start-up step: migrates a legacy launcher.json beside the executable, loads the settings
// and writes them when the file does not exist yet.
struct LoadedSettings {
  std::filesystem::path path;
  Config config;
};
LoadedSettings load_startup_settings(const std::filesystem::path& base_dir);

std::filesystem::path settings_path(const std::filesystem::path& base_dir);

// The client folder from the settings' client_dir text: trimmed; empty -> base; absolute as is;
// relative under base.
std::filesystem::path resolve_client_dir(const std::filesystem::path& base,
                                         std::string_view client_dir);

}  // namespace kw
