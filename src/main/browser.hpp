// Handing web addresses to the user's browser. Addresses come from the network (the news feed)
// and from the settings, so only plain http(s) addresses are ever passed to the system.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// An address that starts with "http://" or "https://" (scheme in any case) and holds no white
// space or control character.
bool is_web_address(std::string_view url);

// Opens a web address in the default browser; anything else, and any failure, is ignored.
void open_in_browser(const std::string& url);

}  // namespace kw
