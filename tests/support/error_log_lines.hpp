// Reading the error log back: its lines are "[YYYY-MM-DD HH:MM:SS] message".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kw::test {

// The messages of the log at `path` without their time stamps, one a line; a line not of the
// log's form comes back as "malformed: " and the line, so a comparison shows it.
std::vector<std::string> error_log_messages(const std::filesystem::path& path);

}  // namespace kw::test
