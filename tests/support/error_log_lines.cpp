#include "support/error_log_lines.hpp"

#include <regex>
#include <sstream>

#include "platform/platform.hpp"

namespace kw::test {

std::vector<std::string> error_log_messages(const std::filesystem::path& path) {
  static const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");
  std::vector<std::string> messages;
  // Through the platform layer, so logs in client folders beyond MAX_PATH read on Windows too.
  const auto bytes = platform::read_file(path);
  if (!bytes) return messages;
  std::istringstream in(*bytes);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    messages.push_back(std::regex_match(text, match, line) ? match[1].str() : "malformed: " + text);
  }
  return messages;
}

}  // namespace kw::test
