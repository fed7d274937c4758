// Web address parsing on arbitrary input. Without a NUL byte the input is an absolute address;
// with one, the part before the first NUL is read against the part after it as the base. Every
// address that parses is in its serialised form already: its href parses again to itself. An
// input that starts with "http://" or "https://" reads the same with a base and without.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updater/url.hpp"

namespace kw::fuzz {
namespace {

void check_serialised(const Url& url) {
  KW_FUZZ_CHECK(url.scheme == "http" || url.scheme == "https");
  KW_FUZZ_CHECK(!url.host.empty());
  KW_FUZZ_CHECK(url.path.starts_with('/'));
  const std::string href = url.href();
  KW_FUZZ_CHECK(href.find_first_of(std::string_view("\0\t\n\r ", 5)) == std::string::npos);
  const std::string target = url.request_target();
  KW_FUZZ_CHECK(href == (url.fragment ? target + "#" + *url.fragment : target));
  const Result<Url> again = parse_web_url(href);
  KW_FUZZ_CHECK(again && again->href() == href);
  KW_FUZZ_CHECK(again->username == url.username && again->password == url.password &&
                again->host == url.host && again->port == url.port && again->path == url.path &&
                again->query == url.query && again->fragment == url.fragment);
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  const std::string_view text = as_text(data, size);
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    if (const Result<Url> url = parse_web_url(text)) check_serialised(*url);
    return 0;
  }
  const Result<Url> base = parse_web_url(text.substr(nul + 1));
  if (!base) return 0;
  check_serialised(*base);
  const std::string_view input = text.substr(0, nul);
  const Result<Url> url = parse_web_url(input, *base);
  if (url) check_serialised(*url);
  // An address with its own scheme and authority does not depend on the base.
  if (input.starts_with("http://") || input.starts_with("https://")) {
    const Result<Url> alone = parse_web_url(input);
    KW_FUZZ_CHECK(url.ok() == alone.ok());
    if (url) KW_FUZZ_CHECK(url->href() == alone->href());
  }
  return 0;
}
