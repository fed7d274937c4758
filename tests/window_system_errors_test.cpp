// The X errors the launcher passes over: a wake-up that reaches the X server on one connection
// after its window was destroyed on another, and nothing else. They need an X server of their
// own: tests/e2e/window_system_errors.sh runs them under a private Xvfb and sets KW_X_TESTS;
// without it they skip, whatever DISPLAY the suite inherited.
#include "platform/window_system_errors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

// After GoogleTest: Xlib defines None and Bool as macros, which GoogleTest uses as names.
#include <X11/Xlib.h>

namespace kw {
namespace {

enum class Request { send_event, map_window };

// What SDL's wake-up does at close: the window is destroyed on the main connection, and the
// second connection's request to it reaches the server afterwards; its error is read when that
// connection closes. Ends the process with status 0 when the error did not.
[[noreturn]] void request_to_destroyed_window(Request request) {
  Display* main = XOpenDisplay(nullptr);
  Display* second = XOpenDisplay(nullptr);
  if (!main || !second) std::_Exit(2);
  const Window window = XCreateSimpleWindow(main, DefaultRootWindow(main), 0, 0, 8, 8, 0, 0, 0);
  XSync(main, False);
  XDestroyWindow(main, window);
  XSync(main, False);
  if (request == Request::send_event) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(second, "_KW_WAKEUP", False);
    event.xclient.format = 8;
    XSendEvent(second, window, False, NoEventMask, &event);
  } else {
    XMapWindow(second, window);
  }
  XFlush(second);
  XCloseDisplay(second);
  XCloseDisplay(main);
  std::_Exit(0);
}

enum class Tolerance { none, alive, ended };

void run(Request request, Tolerance tolerance) {
  std::optional<platform::StaleWakeupTolerance> held;
  if (tolerance != Tolerance::none) held.emplace();
  if (tolerance == Tolerance::ended) held.reset();
  request_to_destroyed_window(request);
}

TEST(WindowSystemErrors, OnlyAWakeupToADestroyedWindowIsPassedOver) {
  if (!std::getenv("KW_X_TESTS")) GTEST_SKIP() << "run by tests/e2e/window_system_errors.sh";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Request request;
    Tolerance tolerance;
    int status;
    const char* message;
  };
  const Case cases[] = {
      // Xlib's default handler prints the error and ends the process with status 1.
      {Request::send_event, Tolerance::none, 1, "BadWindow.*\n.*X_SendEvent"},
      {Request::send_event, Tolerance::alive, 0, ""},
      // Any other error still reaches the handler that was there before.
      {Request::map_window, Tolerance::alive, 1, "BadWindow.*\n.*X_MapWindow"},
      // Ended, it puts back the handler it found.
      {Request::send_event, Tolerance::ended, 1, "BadWindow.*\n.*X_SendEvent"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run(c.request, c.tolerance), testing::ExitedWithCode(c.status), c.message)
        << "request " << static_cast<int>(c.request) << ", tolerance "
        << static_cast<int>(c.tolerance);
  }
}

}  // namespace
}  // namespace kw
