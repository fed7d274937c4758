// The launcher's close on X11 with a wake-up in flight, made certain: an SDL event is pushed
// while the loop waits and the X server is stopped, so that its ClientMessage waits on SDL's
// second connection; the window is then destroyed on the main one before the server resumes
// and finds both pending. With "tolerant", the window system's errors are set up as the window
// shell sets them up (before SDL_Init, past SDL_Quit). Prints "wake-up in flight" when the event
// was pushed during the wait, and "closed" when SDL_Quit returned.
//   kw_test_stale_wakeup X_SERVER_PID [tolerant]
#include <SDL.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/window_system_errors.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2) return 2;
  const pid_t server = static_cast<pid_t>(std::stol(argv[1]));
  std::optional<kw::platform::StaleWakeupTolerance> tolerance;
  if (argc > 2 && std::string_view(argv[2]) == "tolerant") tolerance.emplace();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 3;
  SDL_Window* window = SDL_CreateWindow("stale wake-up", 0, 0, 64, 64, 0);
  if (!window) return 3;
  SDL_Event event{};
  while (SDL_PollEvent(&event)) {}
  // Shown, then hidden: so destroyed it needs no round trip to the stopped server, and the
  // server (Xvfb 21) then reads the main connection's DestroyWindow before the wake-up.
  SDL_HideWindow(window);
  while (SDL_PollEvent(&event)) {}
  const Uint32 wake_event = SDL_RegisterEvents(1);
  std::atomic<bool> pushed{false}, resumed{false};
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    kill(server, SIGSTOP);
    SDL_Event wake{};
    wake.type = wake_event;
    SDL_PushEvent(&wake);
    pushed.store(true);
    // Should the main thread wait on the stopped server after all, it is let go in bounded time.
    for (int i = 0; i < 200 && !resumed.load(); ++i) std::this_thread::sleep_for(10ms);
    kill(server, SIGCONT);
  });
  // The server is stopped: the wait ends by its time-out, not by the wake-up.
  SDL_WaitEventTimeout(&event, 300);
  const bool in_flight = pushed.load();
  SDL_DestroyWindow(window);
  kill(server, SIGCONT);
  resumed.store(true);
  pusher.join();
  if (in_flight) std::puts("wake-up in flight");
  std::fflush(stdout);
  SDL_Quit();
  std::puts("closed");
  return 0;
}
