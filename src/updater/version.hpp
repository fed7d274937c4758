// The launcher's own version: sent in the user agent, shown in the window, compared with the
// published launcher version.
#pragma once
#include <string_view>

namespace kw {
inline constexpr std::string_view launcher_version = "0.1.8";
inline constexpr std::string_view product_name = "Kestrelwind";
}  // namespace kw
