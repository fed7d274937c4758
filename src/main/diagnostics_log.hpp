// The launcher's diagnostics log: every line it writes to stderr (refused signatures, failed
// probes, runs and self-updates, TLS errors) is also appended to
// system/launcher/launcher-diagnostics.log beside the settings file, in the error log's line
// format and with its rotation. A GUI program's stderr is normally unseen; this file is what a
// player can send. The error log of failed downloads stays as it is.
#pragma once

#include <filesystem>

namespace kw {

// base_dir/system/launcher/launcher-diagnostics.log.
std::filesystem::path diagnostics_log_path(const std::filesystem::path& base_dir);

// From here on every diagnostic line is also appended to the log of `base_dir`. Called once, at
// the start of the process, before any thread starts; a later call changes nothing.
void keep_diagnostics_log(const std::filesystem::path& base_dir);

}  // namespace kw
