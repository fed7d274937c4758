// The certificates' end of validity, from libcurl's certificate information of one handshake.
#include "updater/certificate_expiry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include "updater/url.hpp"

namespace kw {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Digits only, exactly the width given.
std::optional<unsigned> number(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> seconds_of(unsigned year, unsigned month, unsigned day,
                                       std::string_view clock) {
  // "hh:mm:ss", then an optional fraction.
  if (clock.size() < 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  const auto hour = number(clock.substr(0, 2)), minute = number(clock.substr(3, 2)),
             second = number(clock.substr(6, 2));
  if (clock.size() > 8 && (clock[8] != '.' || !number(clock.substr(9)))) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(month), std::chrono::day(day)};
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60 || !date.ok())
    return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

std::optional<std::int64_t> parse_certificate_time(std::string_view text) {
  if (!text.ends_with(" GMT")) return std::nullopt;
  text.remove_suffix(4);
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    // "2027-01-03 01:24:36"
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ')
      return std::nullopt;
    const auto year = number(text.substr(0, 4)), month = number(text.substr(5, 2)),
               day = number(text.substr(8, 2));
    if (!year || !month || !day) return std::nullopt;
    return seconds_of(*year, *month, *day, text.substr(11));
  }
  // "Jan  3 01:24:36 2027": the day padded with a space to two characters.
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() < 20 || text[3] != ' ' || text[6] != ' ') return std::nullopt;
  const auto* month = std::find(months.begin(), months.end(), text.substr(0, 3));
  std::string_view day_text = text.substr(4, 2);
  if (day_text.front() == ' ') day_text.remove_prefix(1);
  const std::size_t year_at = text.rfind(' ');
  const auto day = number(day_text), year = number(text.substr(year_at + 1));
  if (month == months.end() || !day || !year || text.size() - year_at != 5) return std::nullopt;
  return seconds_of(*year, static_cast<unsigned>(month - months.begin() + 1), *day,
                    text.substr(7, year_at - 7));
}

Result<std::int64_t> certificate_expiry(const HttpAgent& agent, std::string_view url) {
  Result<Url> parsed = parse_web_url(url);
  if (!parsed) return Failure{parsed.error()};
  if (parsed->scheme != "https") return Failure{"not an https address"};
  const HttpSettings& settings = agent_settings(agent);
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Failure{"no transfer handle"};
  char error[CURL_ERROR_SIZE] = {};
  const std::string href = parsed->href();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, href.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A HEAD of the address: the answer, whatever its status, is read whole, so that the server
  // never writes to a connection that is already gone.
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // A server that shakes hands and then says nothing must not hold the check: the connection and
  // the answer's head get the agent's time-outs, and no more.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((settings.connect_timeout + settings.read_timeout).count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  // The same trust as the agent's requests (see HttpAgent): no proxy, the same certificates.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_blob pem{const_cast<char*>(settings.ca_pem.data()), settings.ca_pem.size(), CURL_BLOB_COPY};
  if (!settings.ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
  else if (!settings.ca_pem.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &pem);
  if (const CURLcode code = curl_easy_perform(e); code != CURLE_OK)
    return Failure{error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code))};
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
      info->num_of_certs <= 0)
    return Failure{"the TLS library told no certificate"};
  // The whole chain counts: whichever certificate ends first ends the server's.
  std::optional<std::int64_t> earliest;
  for (int i = 0; i < info->num_of_certs; ++i)
    for (const curl_slist* field = info->certinfo[i]; field; field = field->next) {
      const std::string_view line = field->data;
      // "Expire date:" from OpenSSL builds, "Expire Date:" from curl's own reader.
      constexpr std::string_view key = "Expire date:", key_schannel = "Expire Date:";
      if (!line.starts_with(key) && !line.starts_with(key_schannel)) continue;
      const std::optional<std::int64_t> expires = parse_certificate_time(line.substr(key.size()));
      if (!expires) return Failure{"unreadable certificate date: " + std::string(line)};
      earliest = earliest ? std::min(*earliest, *expires) : *expires;
    }
  if (!earliest) return Failure{"the TLS library told no certificate's end of validity"};
  return *earliest;
}

}  // namespace kw
