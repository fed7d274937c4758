// Prints the JSON text held by a launcher settings file, for the end-to-end tests that look at
// the file from outside. A scrambled file ("KWCFG1" and the scrambled text) is unscrambled with
// this build's key and multiplier; a plain file ("{" first) is printed as it is. The bytes go to
// standard output unchanged, with no line break added. Exit status 1 when the file cannot be
// read, 2 when it is in neither form.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <kw/build_config.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kw_settings_dump SETTINGS_FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kw_settings_dump: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return 1;

  constexpr std::string_view magic = "KWCFG1";
  std::string text;
  if (!bytes.empty() && bytes.front() == '{') {
    text = bytes;
  } else if (bytes.size() > magic.size() &&
             std::string_view(bytes).substr(0, magic.size()) == magic) {
    // Written independently of the launcher's own code on purpose: the test then checks the
    // byte format, not that one function is its own inverse.
    const std::string_view key = kw::build::settings_key;
    text = bytes.substr(magic.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned mix = static_cast<unsigned>(i * kw::build::settings_multiplier) & 0xFFu;
      text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^
                                  static_cast<unsigned char>(key[i % key.size()]) ^ mix);
    }
  } else {
    std::fprintf(stderr, "kw_settings_dump: %s is neither scrambled nor plain JSON\n", argv[1]);
    return 2;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
