// The launcher's taskbar button during an update run: what it shows, decided from the run's state
// that LauncherApp keeps, and the calls that put it there (the system's, or a test's).
#pragma once

#include <functional>
#include <optional>

#include "platform/platform.hpp"

namespace kw {

struct TaskbarButton {
  platform::TaskbarProgress progress = platform::TaskbarProgress::none;
  int percent = 0;  // of 100; 0 unless the progress is normal or error
  bool operator==(const TaskbarButton&) const = default;
};

// While a run checks (its manifests, the files on disk, a wait for another run) the button is busy
// without a figure; while it downloads it shows the progress bar's own percentage; after a run
// that left files it could not update it shows the error state until the next run starts;
// otherwise nothing.
TaskbarButton taskbar_button(bool run_active, bool downloading, std::optional<float> progress,
                             bool files_failed);

// How the button is reached. Each may be empty (nothing is done).
struct TaskbarCalls {
  // Puts a state on the button; false when the button is not there yet, so it is tried again.
  std::function<bool(const TaskbarButton&)> show;
  // Whether the launcher's window is the one the player works in.
  std::function<bool()> in_foreground;
  // Flashes the button until the player comes back to the window.
  std::function<void()> flash;
};

}  // namespace kw
