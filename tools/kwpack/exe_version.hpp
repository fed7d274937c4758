// The version a launcher executable carries, read from its bytes on any system: the
// ProductVersion text of a Windows executable's version resource, or the marker the build puts
// into a Linux executable (see src/main/entry.cpp).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kw::kwpack {

// What precedes the version text of the Linux marker; the text ends at the next NUL.
inline constexpr std::string_view version_marker_prefix = "kestrelwind-launcher-version=";

// Fails when the bytes are neither kind of executable, carry no version, or carry two different
// ones.
Result<std::string> executable_version(std::string_view bytes);

}  // namespace kw::kwpack
