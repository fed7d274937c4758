// The settings file on arbitrary bytes. The input's first byte picks the form: odd, the rest is
// the JSON payload of a scrambled file ("KWCFG1" and the scrambled rest); even, the rest is the
// file as it stands. load_settings must match the file format's rules, and any Config that
// reads must survive a save and a load unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"
#include "main/settings_file.hpp"

namespace kw::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view magic = "KWCFG1";

// A folder of this process's own, removed at exit. In memory when the system has /dev/shm: on a
// disk, every rewrite of a truncated file waits for the disk, which slows the run a hundredfold.
class Scratch {
 public:
  Scratch() : dir_(scratch_root() / ("kw-settings-fuzz-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  static fs::path scratch_root() {
    std::error_code ignored;
    return fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
  fs::path dir_;
};

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  KW_FUZZ_CHECK(out.good());
}

// What the file format makes of a file's bytes.
Config expected_from_file(std::string_view file) {
  if (file.empty()) return default_config();
  if (file.front() == '{') return parse_settings_json(file).value_or(default_config());
  if (file.size() <= magic.size() || !file.starts_with(magic)) return default_config();
  return parse_settings_json(scramble(file.substr(magic.size()))).value_or(default_config());
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  static const Scratch scratch;
  if (size == 0) return 0;
  const bool scrambled = (data[0] & 1) != 0;
  const std::string_view rest = as_text(data + 1, size - 1);
  const std::string file = scrambled ? std::string(magic) + scramble(rest) : std::string(rest);

  const fs::path path = scratch / "launcher.json";
  write_bytes(path, file);
  const Config loaded = load_settings(path);
  if (scrambled)
    KW_FUZZ_CHECK(loaded == (rest.empty() ? default_config()
                                          : parse_settings_json(rest).value_or(default_config())));
  else
    KW_FUZZ_CHECK(loaded == expected_from_file(file));

  if (const std::optional<Config> parsed = parse_settings_json(rest)) {
    KW_FUZZ_CHECK(parse_settings_json(settings_json_text(*parsed)) == parsed);
    const fs::path saved = scratch / "system" / "launcher" / "launcher.json";
    save_settings(*parsed, saved);
    KW_FUZZ_CHECK(load_settings(saved) == *parsed);
  }
  return 0;
}
