// A stand-in for the game client that the tests start: it writes its current working folder
// (UTF-8, one line) into "cwd.txt" in that folder, then exits. It takes no arguments, exactly
// like the real start. The file appears whole: it is written under another name first.
#include <filesystem>
#include <fstream>
#include <system_error>

int main() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return 1;
  const std::u8string text = cwd.u8string() + u8"\n";
  {
    std::ofstream out(fs::path("cwd.txt.part"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(text.data()),
              static_cast<std::streamsize>(text.size()));
    if (!out) return 1;
  }
  fs::rename("cwd.txt.part", "cwd.txt", ec);
  return ec ? 1 : 0;
}
