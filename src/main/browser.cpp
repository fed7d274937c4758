// Handing web addresses to the user's browser, http(s) only.
#include "main/browser.hpp"

#include <algorithm>

#include "platform/platform.hpp"
#include "updater/text.hpp"

namespace kw {

bool is_web_address(std::string_view url) {
  // The system would open anything else it understands too: file: addresses, programs,
  // javascript:. News items come from the network, so nothing but http(s) may get through.
  std::size_t scheme_length = 0;
  if (starts_with_ascii_nocase(url, "http://")) {
    scheme_length = 7;
  } else if (starts_with_ascii_nocase(url, "https://")) {
    scheme_length = 8;
  } else {
    return false;
  }
  if (url.size() == scheme_length) return false;
  // White space or a control character could split the address into a second argument or
  // command for the shell's handler.
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

void open_in_browser(const std::string& url) {
  if (is_web_address(url)) platform::open_url(url);
}

}  // namespace kw
