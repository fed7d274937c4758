// The end of validity of the certificates an https server presents: what kwpack check reads to
// warn of a certificate that runs out soon, before launchers refuse the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "updater/http.hpp"

namespace kw {

// The earliest end of validity (seconds since 1970, UTC) among the certificates the server of the
// https address `url` presents, after a TLS handshake with the agent's settings (its trusted
// certificates and connect time-out), by a HEAD request of the address.
Result<std::int64_t> certificate_expiry(const HttpAgent& agent, std::string_view url);

// A certificate time as libcurl reports it: "Jan  3 01:24:36 2027 GMT" (OpenSSL builds) or
// "2027-01-03 01:24:36 GMT" (curl's own reader, which Schannel builds use); fractions of a second
// are ignored. None for any other text.
std::optional<std::int64_t> parse_certificate_time(std::string_view text);

}  // namespace kw
