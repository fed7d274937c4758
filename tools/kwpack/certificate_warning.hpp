// kwpack check's look at the servers' certificates: one that ends soon is still taken today, and
// refused by every launcher from its last day on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/http.hpp"

namespace kw::kwpack {

// The default of check --cert-days: two weeks leave time to renew and to deploy.
inline constexpr std::int64_t default_certificate_days = 14;

// One warning for each https origin of `urls` whose certificate chain ends before `now` plus
// `days` days: "the certificate of ORIGIN ends YYYY-MM-DD hh:mm:ss UTC, in N days: ...". An
// origin whose handshake fails gives none: the check's requests name that failure.
std::vector<std::string> expiring_certificates(const HttpAgent& agent,
                                               const std::vector<std::string>& urls,
                                               std::int64_t now, std::int64_t days);

}  // namespace kw::kwpack
