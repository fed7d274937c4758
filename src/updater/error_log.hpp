// The error log of failed download attempts: "[YYYY-MM-DD hh:mm:ss] message\n" lines appended to
// system/launcher/launcher-errors.log of the client folder, kept to about 1 MiB by rotation.
// Every failure here is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kw {

// The local time as "{:04}-{:02}-{:02} {:02}:{:02}:{:02}".
std::string log_timestamp();
std::string format_log_timestamp(const platform::LocalTime& time);

// A log that has reached this size is renamed to "{log}.1", replacing an older one, and a new
// log begins: a server that fails every request for months must not fill the player's disk,
// and the last megabyte of each log is still there for support.
inline constexpr std::uint64_t error_log_limit = 1024 * 1024;

// Appends one line; the folder is created when missing. Control characters of the message are
// escaped ("\n" as the two characters \ and n, others as "\xHH"), so that a path or a text
// from the server can never start a line of its own. Reports nothing.
void append_error_log(const std::filesystem::path& log_path, std::string_view message);

// The log of a client folder: system/launcher/launcher-errors.log.
std::filesystem::path error_log_path(const std::filesystem::path& client_dir);

}  // namespace kw
