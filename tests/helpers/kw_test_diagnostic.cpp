// Writes each of its arguments as one diagnostic line through the platform's diagnostic writer,
// so that a test can look at what a console or a redirected standard error receives.
#include <cstddef>

#include "platform/platform.hpp"

int main() {
  const auto args = kw::platform::command_line_arguments();
  for (std::size_t i = 1; i < args.size(); ++i) kw::platform::write_diagnostic(args[i]);
  return 0;
}
