// A stand-in for a running launcher that the tests start: it keeps running until a file named
// "stop" appears in its working folder, then writes "stopped" there and exits, so that the test
// knows the image is no longer in use before it removes the folders. It also ends when its
// working folder is gone (a test that stopped early) and after 30 s at most: it shares the test
// runner's output pipe, and the runner waits for every holder of that pipe. No arguments.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

int main() {
  namespace fs = std::filesystem;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  // By its full name: on POSIX "." still exists after the folder was removed.
  const fs::path folder = fs::current_path(ec);
  if (ec) return 1;
  while (!fs::exists(folder / "stop", ec)) {
    if (!fs::exists(folder, ec) || std::chrono::steady_clock::now() >= give_up) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(folder / "stopped").put('\n');
  return 0;
}
