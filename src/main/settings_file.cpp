// The settings file: defaults, the scrambled byte format, reading (every fault yields the
// defaults), writing through a flushed side file, and the start-up step with the move of a legacy
// file.
#include "main/settings_file.hpp"

#include <nlohmann/json.hpp>

#include <kw/build_config.hpp>

#include "platform/platform.hpp"
#include "updater/error_log.hpp"
#include "updater/json_reader.hpp"
#include "updater/text.hpp"

namespace kw {

namespace {

constexpr std::string_view magic = "KWCFG1";
// Far above any real settings file; a larger one is not read, so a planted file cannot take
// the memory.
constexpr std::uint64_t max_settings_file_size = 1024 * 1024;

std::string site(std::string_view path) {
  return std::string(build::site_origin) + std::string(path);
}

}  // namespace

Config default_config() {
  return Config{
      .server_name = "Kestrelwind",
      .site_url = std::string(build::site_origin),
      .manifest_url = site("/launcher/manifest.json"),
      .patch_url = site("/launcher/patch.json"),
      .news_url = site("/api/news.php?limit=6"),
      .launcher_version_url = site("/launcher/version.json"),
      .launcher_url = site("/launcher/Kestrelwind.exe"),
      .client_dir = "",
      .client_exe = std::string(build::client_exe),
      .links = {{"Новости", site("/news.php")},
                {"Форум", site("/forum/")},
                {"Сайт", std::string(build::site_origin)}},
      .last_version = std::nullopt,
      .last_patch = std::nullopt,
  };
}

std::string scramble(std::string_view bytes) {
  std::string out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto key =
        static_cast<unsigned char>(build::settings_key[i % build::settings_key.size()]);
    const auto mix = static_cast<unsigned char>((i * build::settings_multiplier) & 0xFF);
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ key ^ mix);
  }
  return out;
}

std::string settings_json_text(const Config& config) {
  using nlohmann::ordered_json;
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json links = ordered_json::array();
  for (const auto& link : config.links) {
    ordered_json entry = ordered_json::object();
    entry["label"] = link.label;
    entry["url"] = link.url;
    links.push_back(std::move(entry));
  }
  ordered_json doc = ordered_json::object();
  doc["server_name"] = config.server_name;
  doc["site_url"] = config.site_url;
  doc["manifest_url"] = config.manifest_url;
  doc["patch_url"] = config.patch_url;
  doc["news_url"] = config.news_url;
  doc["launcher_version_url"] = config.launcher_version_url;
  doc["launcher_url"] = config.launcher_url;
  doc["client_dir"] = config.client_dir;
  doc["client_exe"] = config.client_exe;
  doc["links"] = std::move(links);
  doc["last_version"] = optional_text(config.last_version);
  doc["last_patch"] = optional_text(config.last_patch);
  // Invalid UTF-8 (only possible from a hand-edited plain file) is written replaced, never
  // thrown: a save must not fail.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Config load_settings(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, max_settings_file_size);
  if (!bytes || bytes->empty()) return default_config();
  const std::string& content = *bytes;
  if (content.front() == '{') return parse_settings_json(content).value_or(default_config());
  if (content.size() < magic.size() + 1 ||
      std::string_view(content).substr(0, magic.size()) != magic)
    return default_config();
  const std::string plain = scramble(std::string_view(content).substr(magic.size()));
  return parse_settings_json(plain).value_or(default_config());
}

namespace {

// Written whole into a sibling file, flushed, and only then put in the settings file's place, so
// that a save cut short (a full disk, a power cut, the self-update's exit) leaves the previous
// file as it was.
Result<void> write_settings(const Config& config, const std::filesystem::path& path) {
  // The file lies in system/launcher of the launcher's folder: below that folder no link is
  // followed, so a planted one cannot have the settings written elsewhere.
  const std::filesystem::path base = path.parent_path().parent_path().parent_path();
  (void)platform::create_directories_below(base, path.parent_path());
  const std::string content = std::string(magic) + scramble(settings_json_text(config));
  // The replacement keeps the attributes of the file it replaces: a hidden file stays hidden.
  Result<void> written =
      platform::write_file_whole_below(base, path, content, /*keep_attributes=*/true);
  platform::set_hidden(path);
  return written;
}

}  // namespace

void save_settings(const Config& config, const std::filesystem::path& path) {
  (void)write_settings(config, path);
}

std::filesystem::path settings_path(const std::filesystem::path& base_dir) {
  return base_dir / "system" / "launcher" / "launcher.json";
}

}  // namespace kw

namespace kw {

LoadedSettings load_startup_settings(const std::filesystem::path& base_dir) {
  std::filesystem::path path = settings_path(base_dir);
  const std::filesystem::path legacy_path = base_dir / "launcher.json";

  // Only into a place that has no settings yet: a file beside the executable may have come from
  // anywhere that writes there (a client folder's download, a planted copy), and is never newer
  // than settings this launcher wrote.
  if (platform::file_info(legacy_path) && !platform::file_info(path)) {
    // Always to the launcher's own settings path, where every later start looks, with the
    // legacy client_dir kept in it; the legacy file goes only once its settings are written.
    Config legacy = load_settings(legacy_path);
    if (!write_settings(legacy, path)) return {std::move(path), std::move(legacy)};
    (void)platform::remove_file(legacy_path);

    // The log goes where the log of that client folder is kept from now on.
    const std::filesystem::path legacy_log = base_dir / "launcher-errors.log";
    if (platform::file_info(legacy_log)) {
      const std::filesystem::path log =
          error_log_path(resolve_client_dir(base_dir, legacy.client_dir));
      if (!platform::file_info(log)) {
        (void)platform::create_directories(log.parent_path());
        (void)platform::rename_replace(legacy_log, log);
      } else {
        (void)platform::remove_file(legacy_log);
      }
    }
  }

  Config config = load_settings(path);
  if (!platform::file_info(path)) save_settings(config, path);
  return {std::move(path), std::move(config)};
}

}  // namespace kw

namespace kw {

std::optional<Config> parse_settings_json(std::string_view text) {
  // Each key is optional and takes its default on its own; any fault fails the whole read.
  Config config = default_config();
  const Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_object(root, "settings", [&](json::ObjectReader& r) {
      r.field("server_name", config.server_name);
      r.field("site_url", config.site_url);
      r.field("manifest_url", config.manifest_url);
      r.field("patch_url", config.patch_url);
      r.field("news_url", config.news_url);
      r.field("launcher_version_url", config.launcher_version_url);
      r.field("launcher_url", config.launcher_url);
      r.field("client_dir", config.client_dir);
      r.field("client_exe", config.client_exe);
      r.field("links", config.links, [](json::Value value, Link& link) {
        json::read_object(value, "link", [&](json::ObjectReader& l) {
          l.require("label", link.label);
          l.require("url", link.url);
        });
      });
      r.field("last_version", config.last_version);
      r.field("last_patch", config.last_patch);
    });
  });
  if (!read) return std::nullopt;
  return config;
}

std::filesystem::path resolve_client_dir(const std::filesystem::path& base,
                                         std::string_view client_dir) {
  const std::string_view trimmed = trim_unicode_space(client_dir);
  if (trimmed.empty()) return base;
  std::filesystem::path path = platform::path_from_utf8(trimmed);
  if (path.is_absolute()) return path;
  return base / path;
}

}  // namespace kw
