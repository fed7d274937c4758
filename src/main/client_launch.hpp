// Starting the game client: finding its executable, starting it in its own folder (through
// the shell's elevation prompt when Windows demands it) and closing the launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "main/launcher_app.hpp"
#include "platform/platform.hpp"
#include "platform/result.hpp"

namespace kw {

// The operating-system calls a launch makes; tests substitute their own.
struct ProcessApi {
  std::function<Result<void>(const std::filesystem::path& path)> make_executable;
  std::function<std::optional<platform::SpawnError>(const std::filesystem::path& executable,
                                                    const std::filesystem::path& working_dir)>
      start;
  std::function<std::intptr_t(const std::filesystem::path& file,
                              const std::filesystem::path& working_dir)>
      runas;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& path)> canonical;
};
// The real calls of the platform layer.
ProcessApi system_process_api();

// The executable to start: client_exe (absolute, or under client_dir), then the usual names of
// the game's executable under client_dir; none when no candidate is an existing file.
std::optional<std::filesystem::path> resolve_client_executable(
    std::string_view client_exe, const std::filesystem::path& client_dir);

// Starts the client and closes the window, or leaves a failure text in the status line (and
// opens the settings when no executable was found). Called only in phase Ready.
void launch_client(LauncherApp& app, const GuiContext& gui);
void launch_client(LauncherApp& app, const GuiContext& gui, const ProcessApi& process);

}  // namespace kw
