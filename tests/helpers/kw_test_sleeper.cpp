// A stand-in for a running launcher that the tests start: it keeps running until a file named
// "stop" appears in its working folder (at most 30 s), then exits. It takes no arguments.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

int main() {
  namespace fs = std::filesystem;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!fs::exists("stop", ec) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
