// Starting the game client in its own folder, with the shell's elevation prompt as the second
// way in when Windows refuses a plain start.
#include "main/client_launch.hpp"

#include <array>
#include <string>

namespace kw {

namespace fs = std::filesystem;

namespace {

// The usual places of the game's executable, tried in this order after the configured one.
constexpr std::array<std::string_view, 5> fallback_executables = {
    "system/l2.exe", "system/L2.exe", "l2.exe", "L2.exe", "system/l2.bin",
};

// ShellExecuteW returns a value above 32 on success; 5 is "access denied", which is what the
// user declining the elevation prompt looks like.
constexpr std::intptr_t shell_success_above = 32;
constexpr std::intptr_t shell_access_denied = 5;

bool is_existing_file(const fs::path& path) {
  const auto info = platform::file_info(path);
  return info && !info->is_directory;
}

fs::path under(const fs::path& client_dir, std::string_view relative) {
  // Uniform separators, so that the parent folder and the shell see one kind of path.
  return (client_dir / platform::path_from_utf8(relative)).make_preferred();
}

void close_window(const GuiContext& gui) { gui.shell->close(); }

}  // namespace

ProcessApi system_process_api() {
  return ProcessApi{
      .make_executable = platform::make_executable,
      .start = platform::start_process,
      .runas = platform::shell_execute_runas,
      .canonical = platform::canonical_path,
  };
}

std::optional<fs::path> resolve_client_executable(std::string_view client_exe,
                                                  const fs::path& client_dir) {
  const fs::path configured = platform::path_from_utf8(client_exe);
  const fs::path first = configured.is_absolute() ? configured : under(client_dir, client_exe);
  if (is_existing_file(first)) return first;
  for (const std::string_view name : fallback_executables) {
    fs::path candidate = under(client_dir, name);
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

void launch_client(LauncherApp& app, const GuiContext& gui) {
  launch_client(app, gui, system_process_api());
}

void launch_client(LauncherApp& app, const GuiContext& gui, const ProcessApi& process) {
  const auto executable = resolve_client_executable(app.config.client_exe, app.client_dir);
  if (!executable) {
    app.status =
        "Клиент не найден: " + app.config.client_exe + ". Укажите папку клиента в настройках.";
    app.open_settings();
    return;
  }
  // The client loads its data relative to its own folder, so it starts where its exe lies.
  const fs::path working_dir =
      executable->has_parent_path() ? executable->parent_path() : app.client_dir;

  // Files arrive from the update server without a run bit, and this one is there to be run.
  // When the bit cannot be set (a file someone else owns, a read-only disk) the start still
  // tries: the file may be runnable already, and otherwise the start's own error says why not.
  (void)process.make_executable(*executable);
  const auto error = process.start(*executable, working_dir);
  if (!error) {
    close_window(gui);
    return;
  }
  if (error->code != platform::error_elevation_required) {
    app.status = "Не удалось запустить клиент: " + error->text;
    return;
  }

  // The elevated start goes through the shell, which wants the file the links lead to.
  const auto canonical = process.canonical(*executable);
  const fs::path file = canonical ? canonical.value() : *executable;
  const std::intptr_t result = process.runas(file, working_dir);
  if (result > shell_success_above) {
    close_window(gui);
  } else if (result == shell_access_denied) {
    app.status = "Запуск отменён: клиенту нужны права администратора";
  } else {
    app.status = "Не удалось запустить клиент (код " + std::to_string(result) +
                 "). Запустите лаунчер от имени администратора.";
  }
}

}  // namespace kw
