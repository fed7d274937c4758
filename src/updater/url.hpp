// Addresses the launcher requests, parsed the way the WHATWG URL Standard's basic URL parser
// parses http and https URLs, so that libcurl only ever sees a normalised address: "\" in the
// path acts as "/", dot segments are resolved, characters outside the allowed sets are
// percent-encoded, hosts are lower-cased or read as IPv4/IPv6 addresses, default ports dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kw {

// A parsed http or https address; every part is already in its serialised (encoded) form.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;                  // a lower-case domain, a dotted IPv4 address or "[" IPv6 "]"
  std::string port;                  // decimal; empty when absent or the scheme's default
  std::string path;                  // starts with "/"
  std::optional<std::string> query;  // without "?"; empty but present for a lone "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;
  // The address without its fragment: what goes to the HTTP client.
  std::string request_target() const;
};

// An absolute http or https address. Every other scheme, and every address the standard's
// parser rejects, gives a short English failure text.
Result<Url> parse_web_url(std::string_view input);
// An absolute address, or a reference relative to `base` (a redirect's Location, for example).
Result<Url> parse_web_url(std::string_view input, const Url& base);

}  // namespace kw
