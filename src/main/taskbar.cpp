// What the taskbar button shows of an update run.
#include "main/taskbar.hpp"

#include "main/ui/play_column_logic.hpp"

namespace kw {

TaskbarButton taskbar_button(bool run_active, bool downloading, std::optional<float> progress,
                             bool files_failed) {
  using platform::TaskbarProgress;
  if (run_active) {
    if (!downloading) return {TaskbarProgress::indeterminate, 0};
    return {TaskbarProgress::normal, progress_percent(progress)};
  }
  if (files_failed) return {TaskbarProgress::error, 100};
  return {};
}

}  // namespace kw
