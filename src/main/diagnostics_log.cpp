// Copies the platform's diagnostic lines into the launcher's diagnostics log.
#include "main/diagnostics_log.hpp"

#include <string_view>

#include "platform/platform.hpp"
#include "updater/error_log.hpp"

namespace kw {

std::filesystem::path diagnostics_log_path(const std::filesystem::path& base_dir) {
  return base_dir / "system" / "launcher" / "launcher-diagnostics.log";
}

void keep_diagnostics_log(const std::filesystem::path& base_dir) {
  // Set before any thread starts and never changed: the copy reads it without a lock. The error
  // log's writer brings its format, its escaping of control characters, its rotation at 1 MiB
  // and its refusal to follow a link planted below the folder.
  static const std::filesystem::path log = diagnostics_log_path(base_dir);
  platform::copy_diagnostics_to([](std::string_view line) { append_error_log(log, line); });
}

}  // namespace kw
