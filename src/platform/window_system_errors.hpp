// The window system's errors that must not end the process.
#pragma once

namespace kw::platform {

// While one lives, an X error that says a ClientMessage was sent to a window already destroyed
// is passed over; every other error goes to the handler that was there before. SDL wakes its
// waiting loop by sending such a message to our window on a second connection to the X server,
// which orders requests only within one connection: a wake-up sent just before the window
// closes may reach the server after the window is gone, and its BadWindow is read when SDL_Quit
// closes that connection, by which time SDL has put back the handler it found at SDL_Init. Xlib's
// default handler would print the error and exit(1). Made before SDL_Init, so that SDL finds it
// and puts it back; it ends after SDL_Quit. On Windows the wake-up is a PostMessage, which fails
// quietly on a destroyed window, so there is nothing to pass over.
class StaleWakeupTolerance {
 public:
  StaleWakeupTolerance();
  ~StaleWakeupTolerance();
  StaleWakeupTolerance(const StaleWakeupTolerance&) = delete;
  StaleWakeupTolerance& operator=(const StaleWakeupTolerance&) = delete;
};

}  // namespace kw::platform
