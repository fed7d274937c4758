// The launcher's diagnostics log: what goes to stderr through the platform's writer is also
// appended, one time-stamped line each, beside the settings; other streams and empty lines
// are not.
#include "main/diagnostics_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/error_log_lines.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

TEST(DiagnosticsLog, KeepsEveryStderrLineBesideTheSettings) {
  test::TempDir base;
  keep_diagnostics_log(base.path());
  platform::write_diagnostic("manifest signature refused: https://x/manifest.json: bad signature");
  platform::write_diagnostic("");  // the end of a progress bar, not a line of its own
  platform::write_diagnostic("a line for stdout", stdout);
  platform::write_diagnostic("version probe failed: сеть: SSL certificate problem\nforged line");
  platform::copy_diagnostics_to(nullptr);
  platform::write_diagnostic("written after the copy was switched off");

  EXPECT_EQ(diagnostics_log_path(base.path()),
            base.path() / "system" / "launcher" / "launcher-diagnostics.log");
  EXPECT_EQ(test::error_log_messages(diagnostics_log_path(base.path())),
            (std::vector<std::string>{
                "manifest signature refused: https://x/manifest.json: bad signature",
                "version probe failed: сеть: SSL certificate problem\\nforged line"}));
}

}  // namespace
}  // namespace kw
