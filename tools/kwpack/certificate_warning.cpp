// Warnings of server certificates that end soon, once per origin.
#include "certificate_warning.hpp"

#include <chrono>
#include <cstdio>
#include <set>

#include "updater/certificate_expiry.hpp"
#include "updater/url.hpp"

namespace kw::kwpack {

namespace {

// Finds the https origins among the given addresses, asks each one once when its certificate ends,
// and words a warning for those that end inside the window. The set of origins already asked lasts
// for one call, and warnings keep the order of the addresses.
std::string utc_text(std::int64_t seconds) {
  // Rounds down before 1970 too, so the time of day stays within 0 to 86399: -1 gives day -1 and
  // second 86399, 1969-12-31 23:59:59.
  const std::int64_t day = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t of_day = seconds - day * 86400;
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(static_cast<int>(day)))};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<unsigned>(of_day / 3600),
                static_cast<unsigned>(of_day / 60 % 60), static_cast<unsigned>(of_day % 60));
  return text;
}

}  // namespace

std::vector<std::string> expiring_certificates(const HttpAgent& agent,
                                               const std::vector<std::string>& urls,
                                               std::int64_t now, std::int64_t days) {
  std::vector<std::string> warnings;
  std::set<std::string> asked;
  for (const std::string& url : urls) {
    const Result<Url> parsed = parse_web_url(url);
    if (!parsed || parsed->scheme != "https") continue;
    const std::string origin =
        "https://" + parsed->host + (parsed->port.empty() ? "" : ":" + parsed->port);
    // Recorded before the request, so an origin that fails is not asked again.
    if (!asked.insert(origin).second) continue;
    const Result<std::int64_t> expires = certificate_expiry(agent, origin + "/");
    // With 14 days, an end exactly 1209600 seconds away gives no warning; one second less does.
    if (!expires || *expires - now >= days * 86400) continue;
    warnings.push_back("the certificate of " + origin + " ends " + utc_text(*expires) + ", in " +
                       std::to_string((*expires - now) / 86400) +
                       " days: renew it before then, or every launcher refuses the server");
  }
  return warnings;
}

}  // namespace kw::kwpack
