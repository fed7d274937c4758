// The X errors that must not end the process (see window_system_errors.hpp).
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "platform/window_system_errors.hpp"

namespace kw::platform {

namespace {

// Xlib keeps one error handler for the whole process, for every connection.
XErrorHandler previous_handler = nullptr;

int tolerate_stale_wakeups(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return previous_handler ? previous_handler(display, error) : 0;
}

}  // namespace

StaleWakeupTolerance::StaleWakeupTolerance() {
  previous_handler = XSetErrorHandler(tolerate_stale_wakeups);
}

StaleWakeupTolerance::~StaleWakeupTolerance() { XSetErrorHandler(previous_handler); }

}  // namespace kw::platform
