// The window system's errors that must not end the process: none on Windows. SDL's wake-up is a
// PostMessage to the window, which returns FALSE (ERROR_INVALID_WINDOW_HANDLE) when the window
// is already destroyed, and SDL ignores the result.
#include "platform/window_system_errors.hpp"

namespace kw::platform {

StaleWakeupTolerance::StaleWakeupTolerance() = default;
StaleWakeupTolerance::~StaleWakeupTolerance() = default;

}  // namespace kw::platform
