// Appends to the error log; each line is one write call, so concurrent workers never mix lines.
#include "updater/error_log.hpp"

#include <cstdio>

namespace kw {

std::string format_log_timestamp(const platform::LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string log_timestamp() { return format_log_timestamp(platform::local_time()); }

namespace {

void append_escaped(std::string& line, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
      continue;
    }
    line += '\\';
    switch (c) {
      case '\n':
        line += 'n';
        break;
      case '\r':
        line += 'r';
        break;
      case '\t':
        line += 't';
        break;
      default:
        line += 'x';
        line += hex[byte >> 4];
        line += hex[byte & 0xF];
    }
  }
}

}  // namespace

void append_error_log(const std::filesystem::path& log_path, std::string_view message) {
  // The log lies in system/launcher of its client folder: below that folder no link is followed,
  // so a planted one cannot have the log written (or rotated) elsewhere.
  const std::filesystem::path client_dir = log_path.parent_path().parent_path().parent_path();
  (void)platform::create_directories_below(client_dir, log_path.parent_path());
  // Two workers passing the limit at the same moment may both rotate; the second then moves a
  // log of a line or two onto the first one's, which is all that is lost.
  if (auto info = platform::file_info(log_path); info && info->length >= error_log_limit) {
    std::filesystem::path rotated = log_path;
    rotated += ".1";
    (void)platform::rename_replace_below(client_dir, log_path, rotated);
  }
  auto file = platform::File::open_below(client_dir, log_path, platform::File::Mode::append);
  if (!file) return;
  // One write call per line: workers appending at the same moment never mix their lines.
  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += log_timestamp();
  line += "] ";
  append_escaped(line, message);
  line += '\n';
  (void)file->write_all(line.data(), line.size());
  (void)file->close();
}

std::filesystem::path error_log_path(const std::filesystem::path& client_dir) {
  return client_dir / "system" / "launcher" / "launcher-errors.log";
}

}  // namespace kw
