// The error log of failed download attempts: "[YYYY-MM-DD hh:mm:ss] message\n" lines appended to
// system/launcher/launcher-errors.log of the client folder. Every failure here is ignored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kw {

// The local time as "{:04}-{:02}-{:02} {:02}:{:02}:{:02}".
std::string log_timestamp();
std::string format_log_timestamp(const platform::LocalTime& time);

// Appends one line; the folder is created when missing. Reports nothing.
void append_error_log(const std::filesystem::path& log_path, std::string_view message);

// The log of a client folder: system/launcher/launcher-errors.log.
std::filesystem::path error_log_path(const std::filesystem::path& client_dir);

}  // namespace kw
