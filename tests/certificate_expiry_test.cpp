// The end of a server certificate's validity: the two forms libcurl reports it in, and the
// earliest of a real handshake's chain (Linux, where the tests' HTTPS server is built).
#include "updater/certificate_expiry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "updater/freshness.hpp"
#if KW_TEST_TLS
#include "support/https_server.hpp"
#endif

namespace {

TEST(CertificateExpiry, ReadsBothFormsOfTheTlsLibraries) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      // OpenSSL's ASN1_TIME_print: a one-digit day padded with a space.
      {"Jan  3 01:24:36 2027 GMT", 1798939476},
      {"Dec 31 23:59:59 2099 GMT", 4102444799},
      {"Feb 29 12:00:00 2028 GMT", 1835438400},
      {"Jan  3 01:24:36.250 2027 GMT", 1798939476},
      // curl's own certificate reader (Schannel builds).
      {"2027-01-03 01:24:36 GMT", 1798939476},
      {"2126-12-10 01:24:36 GMT", 4952539476},
      {"1970-01-01 00:00:00 GMT", 0},
      // Anything else is no date at all, not some date.
      {"Feb 29 12:00:00 2027 GMT", std::nullopt},
      {"Jan  3 01:24:36 2027", std::nullopt},
      {"Jun  3 25:00:00 2027 GMT", std::nullopt},
      {"Foo  3 01:24:36 2027 GMT", std::nullopt},
      {"2027-13-03 01:24:36 GMT", std::nullopt},
      {"2027-01-03T01:24:36 GMT", std::nullopt},
      {"2027-01-03 01:24 GMT", std::nullopt},
      {"2027-01-03 01:24:36+0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kw::parse_certificate_time(c.text), c.seconds) << c.text;
}

TEST(CertificateExpiry, OnlyHttpsAddressesAreAsked) {
  const auto agent = kw::make_http_agent();
  const auto plain = kw::certificate_expiry(*agent, "http://127.0.0.1:9/");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "not an https address");
}

#if KW_TEST_TLS
// The tests' server makes its certificate valid for a day from now.
TEST(CertificateExpiry, TheServersCertificateEndsWhenItSays) {
  kw::test::HttpsServer server;
  ASSERT_TRUE(server.ready());
  kw::HttpSettings settings;
  settings.ca_pem = server.certificate_pem();
  const std::int64_t before = kw::unix_now();
  const auto expires =
      kw::certificate_expiry(*kw::make_http_agent(settings), server.url("/manifest.json"));
  ASSERT_TRUE(expires) << expires.error();
  EXPECT_GE(*expires, before + 24 * 3600 - 5);
  EXPECT_LE(*expires, kw::unix_now() + 24 * 3600 + 5);

  // Untrusted, it is no date but the TLS library's refusal.
  const auto untrusted =
      kw::certificate_expiry(*kw::make_http_agent(), server.url("/manifest.json"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}
#endif

}  // namespace
