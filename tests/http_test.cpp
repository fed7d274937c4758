// HTTP access against in-process loopback servers: the agent's settings and request headers,
// the outcomes of a text fetch (status, size limit, time-outs, redirects, TLS, proxies), the
// lossy UTF-8 decoding, and the streaming GET the file downloads use.

#include "updater/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kw/version.hpp>

#include "support/scoped_env.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/url.hpp"
#if KW_TEST_TLS
#include "support/https_server.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using kw::test::RawReply;
using kw::test::RawServer;
using kw::test::Reply;
using kw::test::TestServer;
using Clock = std::chrono::steady_clock;

// 10,485,760 bytes, the largest body a text fetch accepts: in OutcomesByReply a reply of exactly
// this size succeeds and one byte more fails.
constexpr std::size_t mib10 = 10 * 1024 * 1024;

// Short limits, so that a fetch that hangs ends the test within seconds. Settings other than the
// two time-outs keep their defaults, the redirect limit included. A test about one time-out
// shortens that one alone: quick(2s, 300ms) for reads, quick(300ms, 5s) for connects.
kw::HttpSettings quick(std::chrono::milliseconds connect = 2s,
                       std::chrono::milliseconds read = 2s) {
  kw::HttpSettings settings;
  settings.connect_timeout = connect;
  settings.read_timeout = read;
  return settings;
}

// Gives one string to compare for both outcomes, so a mismatch prints the failure text. A success
// shows its length and not its content: "success(7 bytes)" fits any seven bytes, so tests that
// care about the text compare it themselves.
std::string describe(const kw::Result<std::string>& result) {
  return result ? "success(" + std::to_string(result->size()) + " bytes)"
                : "failure(" + result.error() + ")";
}

// U+FFFD takes three bytes in UTF-8, so fffd(6) is 18 bytes long: one replacement character for
// each of the six Windows-1251 bytes in OutcomesByReply, none of which is part of a valid UTF-8
// sequence.
std::string fffd(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += "\xEF\xBF\xBD";
  return out;
}

// Records what a streaming GET hands to its handler, in order.
class Recorder : public kw::HttpBodyHandler {
 public:
  bool accept_response = true;
  // Compared with the total received so far, not with the size of one chunk. The default is never
  // reached; a value of 1 stops at the first chunk that holds anything.
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();  // body bytes, then abort

  int responses = 0;
  kw::HttpResponseHead head;
  std::string body;
  // Once set it stays set, so a head that arrives late cannot hide the wrong order. Each transfer
  // needs a Recorder of its own, since nothing here resets the fields.
  bool body_before_head = false;

  bool on_response(const kw::HttpResponseHead& h) override {
    // A count and not a flag: after a redirect it must still be 1, which shows that the head of
    // the 301 was not handed over as well.
    ++responses;
    head = h;
    return accept_response;
  }
  bool on_body(const char* data, std::size_t size) override {
    if (responses == 0) body_before_head = true;
    body.append(data, size);
    // The chunk is stored before the test, so the body can end up longer than stop_after: with a
    // limit of 5 and chunks of 3 bytes, the second chunk stops the transfer with 6 bytes held.
    return body.size() < stop_after;
  }
};

// ---- the agent ------------------------------------------------------------------------------

TEST(HttpAgent, ProductAgentCarriesTheRealSettings) {
  auto agent = kw::make_http_agent();
  const kw::HttpSettings& settings = kw::agent_settings(*agent);
  EXPECT_EQ(settings.user_agent, "KestrelwindLauncher/" + std::string(kw::launcher_version));
  EXPECT_EQ(settings.connect_timeout, 8000ms);
  EXPECT_EQ(settings.read_timeout, 30000ms);
  EXPECT_EQ(settings.max_redirects, 5);
  EXPECT_EQ(settings.low_speed_limit, 1024u);
  EXPECT_EQ(settings.low_speed_time, 60s);
  EXPECT_EQ(settings.document_deadline, 380s);
  EXPECT_FALSE(settings.https_only);
}

TEST(HttpAgent, TextRequestCarriesOnlyHostUserAgentAndAccept) {
  TestServer server;
  server.reply("/manifest.json", Reply{200, {}, "{}"});
  auto result = kw::http_get_text(server.url("/manifest.json"));
  ASSERT_TRUE(result) << result.error();
  auto requests = server.requests("/manifest.json");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.header("User-Agent"),
            "KestrelwindLauncher/" + std::string(kw::launcher_version));
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The whole set is compared, whatever the order of the headers, so an extra one, such as an
  // Accept-Encoding added by curl, fails the test just as a missing one does.
  std::set<std::string> names;
  for (const auto& h : request.headers) names.insert(h.name);
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host", "User-Agent"}));
}

TEST(HttpAgent, SendsTheWhatwgSerialisationWithoutFragment) {
  TestServer server;
  // Replies are registered under the decoded path without the query, so the request for
  // "/a/c%20d?q=1" is found under "/a/c d". Only the recorded target shows what was really sent.
  server.reply("/a/c d", Reply{200, {}, "ok"});
  // "\" is a path separator, ".." is resolved and the space encoded before curl sees the URL.
  auto result = kw::http_get_text(server.url("/a\\b/../c d?q=1#frag"));
  ASSERT_TRUE(result) << result.error();
  auto requests = server.requests("/a/c d");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a/c%20d?q=1");
}

TEST(HttpAgent, EnvironmentProxiesAreIgnored) {
  // If the fetch did go through this proxy it would get a 502 and fail, so the result and the
  // connection count below both give it away.
  RawServer proxy(RawReply::bytes(kw::test::raw_head(502, 0)));
  TestServer server;
  server.reply("/news", Reply{200, {}, "news"});
  const std::string via = proxy.url("");
  // Held in the vector so that all six variables are still set while the fetch runs; both
  // spellings are covered because curl looks at more than one.
  std::vector<std::unique_ptr<kw::test::ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.push_back(std::make_unique<kw::test::ScopedEnv>(name, via));
  auto result = kw::http_get_text(server.url("/news"));
  EXPECT_EQ(describe(result), "success(4 bytes)");
  // Zero connections, not just a good result: it also rules out a fetch that tried the proxy first
  // and then went direct.
  EXPECT_EQ(proxy.connections_accepted(), 0u);
  EXPECT_EQ(server.request_count("/news"), 1u);
}

TEST(HttpAgent, SequentialRequestsReuseOneConnection) {
  TestServer server;
  server.reply("/x", Reply{200, {}, "x"});
  auto agent = kw::make_http_agent(quick());
  // The connection is kept by the agent between calls, so three requests in a row need only one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kw::http_get_text(*agent, server.url("/x")));
  EXPECT_EQ(server.connections_accepted(), 1u);
  // The product's text fetch makes a fresh agent each time: no shared connection.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(kw::http_get_text(server.url("/x")));
  // One connection from the shared agent above plus one for each of the two separate fetches: 1 +
  // 2 = 3.
  EXPECT_EQ(server.connections_accepted(), 3u);
}

// ---- http_get_text ---------------------------------------------------------------------------

TEST(HttpText, OutcomesByReply) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string expected;  // the text, or the failure text
  };
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in Windows-1251
  // Only the status decides between success and failure here, apart from the size limit: an empty
  // body is a valid text, and the body of a 404 or 503 does not appear in the failure text. A
  // charset in Content-Type changes nothing, as the bytes are decoded as UTF-8 either way.
  const Case cases[] = {
      {"404", {404, {}, "not here"}, false, "HTTP 404"},
      {"503", {503, {}, "busy"}, false, "HTTP 503"},
      {"200 empty", {200, {}, ""}, true, ""},
      {"204", {204, {}, ""}, true, ""},
      {"300 without Location is final", {300, {}, "choices"}, true, "choices"},
      {"UTF-8", {200, {}, "Привет"}, true, "Привет"},
      {"legacy code page", {200, {}, cp1251}, true, fffd(6)},
      {"charset not applied",
       {200, {{"Content-Type", "text/plain; charset=windows-1251"}}, cp1251},
       true,
       fffd(6)},
      {"exactly 10 MiB", {200, {}, std::string(mib10, 'a')}, true, std::string(mib10, 'a')},
      {"10 MiB + 1",
       {200, {}, std::string(mib10 + 1, 'a')},
       false,
       "ответ сервера слишком большой (больше 10 МиБ)"},
  };
  TestServer server;
  // Shared by all cases, so the fetches that follow the 404 and the 503 also show that a failed
  // one leaves the agent usable.
  auto agent = kw::make_http_agent(quick());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/doc", c.reply);
    auto result = kw::http_get_text(*agent, server.url("/doc"));
    ASSERT_EQ(result.ok(), c.ok) << describe(result);
    // Compared without printing: a 10 MiB expectation would flood the failure message.
    EXPECT_TRUE((c.ok ? *result : result.error()) == c.expected) << describe(result);
  }
}

TEST(HttpText, FiveRedirectsAreFollowedSixFail) {
  struct Case {
    int hops;
    bool ok;
  };
  // 5 and 6 lie on either side of the limit; 0 hops checks that the helper and the final address
  // work with no redirect at all.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{5, true}, Case{6, false}}) {
    TestServer server;
    server.reply("/final", Reply{200, {}, "arrived"});
    const std::string first = server.redirect_chain("/hop", c.hops, "/final");
    auto result = kw::http_get_text(first);  // the product agent: its limit of 5
    if (c.ok) {
      EXPECT_EQ(describe(result), "success(7 bytes)") << c.hops << " hops";
      // Each hop costs one request and the final document one more, so 5 hops make 6 requests.
      EXPECT_EQ(server.request_count(), static_cast<std::size_t>(c.hops) + 1) << c.hops << " hops";
    } else {
      ASSERT_FALSE(result) << c.hops << " hops";
      EXPECT_TRUE(result.error().starts_with("сеть: ")) << c.hops << " hops: " << result.error();
      // The fetch gives up at the redirect that exceeds the limit, before the final address is
      // asked for.
      EXPECT_EQ(server.request_count("/final"), 0u) << c.hops << " hops";
    }
  }
}

// One byte at a time, each well inside the read time-out: only the low-speed limit ends it.
TEST(HttpText, DripFedDocumentFailsAtTheLowSpeedLimit) {
  // The head promises 100 bytes and goes out at once. The body then follows at one byte per 100
  // ms, about 10 bytes per second against a limit of 1024, and would take 10 s in full.
  RawReply drip{{{kw::test::raw_head(200, 100), 0ms}}};
  for (int i = 0; i < 100; ++i) drip.steps.push_back({"d", 100ms});
  RawServer server(drip);
  kw::HttpSettings settings = quick(2s, 1s);
  // Cut from the default 60 s so that the test ends in seconds. The read time-out of 1 s cannot
  // fire first, as the gaps are only 100 ms.
  settings.low_speed_time = 1s;
  auto result = kw::http_get_text(*kw::make_http_agent(settings), server.url("/manifest.json"));
  ASSERT_FALSE(result);
  // curl uses the same code for every kind of time-out, so the detail after the colon is what
  // tells the low-speed limit from a read time-out. There is no "сеть: " in front because the head
  // had already arrived and this counts as a body failure.
  EXPECT_TRUE(result.error().starts_with(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                         ": Operation too slow"))
      << result.error();
}

// Just fast enough for the low-speed limit, for as long as the server likes: the document's
// deadline ends it, however the bytes keep coming.
TEST(HttpText, DripFedDocumentFailsAtItsDeadline) {
  RawReply drip{{{kw::test::raw_head(200, 100), 0ms}}};
  for (int i = 0; i < 100; ++i) drip.steps.push_back({"d", 40ms});
  RawServer server(drip);
  kw::HttpSettings settings = quick(2s, 1s);
  settings.low_speed_limit = 1;
  settings.document_deadline = 400ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = kw::http_get_text(*kw::make_http_agent(settings), server.url("/manifest.json"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                ": the whole document took longer than 400 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpText, RedirectStatusesAreFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    TestServer server;
    server.reply("/final", Reply{200, {}, "arrived"});
    server.redirect("/old", server.url("/final"), status);
    auto result = kw::http_get_text(server.url("/old"));
    EXPECT_EQ(describe(result), "success(7 bytes)") << status;
  }
}

TEST(HttpText, AddressesThatDoNotParseAreNetworkFailures) {
  // In turn: nothing at all, no scheme, a scheme other than http and https, no host, and an IPv6
  // host without its closing bracket.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://", "http://[::1/x"}) {
    auto parsed = kw::parse_web_url(url);
    // The parser is called directly to get its message; the fetch must pass on that same message
    // behind the "сеть: " prefix instead of wording its own.
    ASSERT_FALSE(parsed) << url;
    auto result = kw::http_get_text(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), "сеть: " + parsed.error()) << url;
  }
}

TEST(HttpText, RefusedConnectionIsANetworkFailure) {
  auto result = kw::http_get_text(kw::test::refused_url("/x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().starts_with(std::string("сеть: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT)))
      << result.error();
}

TEST(HttpText, HttpsOnlyAgentRefusesHttp) {
  TestServer server;
  server.reply("/x", Reply{200, {}, "x"});
  kw::HttpSettings settings = quick();
  settings.https_only = true;
  auto result = kw::http_get_text(*kw::make_http_agent(settings), server.url("/x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("сеть: ")) << result.error();
  // The refusal comes before anything is sent, so the server must not have seen a request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpText, SilentServerFailsAfterTheReadTimeout) {
  RawServer server(RawReply::silence());
  auto agent = kw::make_http_agent(quick(2s, 300ms));
  const auto start = Clock::now();
  auto result = kw::http_get_text(*agent, server.url("/manifest.json"));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(std::string("сеть: ") +
                                         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << result.error();
  // Slightly below the 300 ms that were set, to allow for timer rounding. There is no upper bound,
  // because a loaded machine may take much longer without anything being wrong.
  EXPECT_GE(elapsed, 290ms);
  // Exactly one connection: a time-out is not followed by a second attempt.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpText, UnansweredConnectFailsAfterTheConnectTimeout) {
  kw::test::Blackhole blackhole;
  // The test needs a connect that stays unanswered. Where the system refuses it instead, the
  // failure would be a different one, so the test is skipped.
  if (!blackhole.holds()) GTEST_SKIP() << "this system refuses connects to a full queue";
  auto agent = kw::make_http_agent(quick(300ms, 5s));
  const auto start = Clock::now();
  auto result = kw::http_get_text(*agent, blackhole.url("/x"));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(std::string("сеть: ") +
                                         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << result.error();
  // Connect and read time-outs share one curl code, so the detail text has to name the connect
  // phase. The first letter is left out to match both "Connect" and "connect".
  EXPECT_NE(result.error().find("onnect"), std::string::npos) << result.error();
  EXPECT_GE(elapsed, 290ms);
}

TEST(HttpText, BodyFailuresKeepTheirOwnText) {
  struct Case {
    const char* name;
    RawReply reply;
    std::chrono::milliseconds read_timeout;
    bool ok;
    std::string expected;      // the body, or the start of the failure text
    std::string or_else = {};  // another acceptable start of the failure text
  };
  const std::string body(1000, 'b');
  RawReply trickle;
  trickle.steps.push_back({kw::test::raw_head(200, 5), 0ms});
  for (int i = 0; i < 5; ++i) trickle.steps.push_back({"t", 150ms});
  const Case cases[] = {
      {"truncated", RawReply::truncated_body(100, std::string(10, 'x')), 2s, false,
       curl_easy_strerror(CURLE_PARTIAL_FILE)},
      // Wine closes an aborted socket with a FIN, so the client may see a short body instead.
      {"reset", RawReply::reset_mid_body(100, std::string(10, 'x')), 2s, false,
       curl_easy_strerror(CURLE_RECV_ERROR), curl_easy_strerror(CURLE_PARTIAL_FILE)},
      {"stall past the read time-out", RawReply::slow_body(body, 500, 800ms), 300ms, false,
       curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
      {"stall within the read time-out", RawReply::slow_body(body, 500, 300ms), 2s, true, body},
      // 750 ms in all, never 400 ms without a byte: the time-out is per read, not per request.
      {"trickle", trickle, 400ms, true, "ttttt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    auto agent = kw::make_http_agent(quick(2s, c.read_timeout));
    auto result = kw::http_get_text(*agent, server.url("/file"));
    ASSERT_EQ(result.ok(), c.ok) << describe(result);
    if (c.ok) {
      EXPECT_EQ(*result, c.expected);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.expected) ||
                  (!c.or_else.empty() && result.error().starts_with(c.or_else)))
          << result.error();
    }
  }
}

#if KW_TEST_TLS
TEST(HttpText, CertificatesAreCheckedAgainstTheTrustedOnes) {
  kw::test::HttpsServer server;
  ASSERT_TRUE(server.ready());
  server.reply("/manifest.json", Reply{200, {}, "{}"});
  kw::test::TempDir dir;
  kw::test::write_file(dir / "ca.pem", server.certificate_pem());

  // A TLS handshake counts against the connect time-out: a loaded machine (sanitizers, a full
  // ctest -j) needs more than the 2 s that plain requests get, or the failure is a time-out
  // instead of the untrusted certificate this test is about.
  const kw::HttpSettings handshake_room = quick(10s, 10s);
  auto untrusted =
      kw::http_get_text(*kw::make_http_agent(handshake_room), server.url("/manifest.json"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("сеть: ")) << untrusted.error();
  EXPECT_NE(untrusted.error().find("self-signed certificate"), std::string::npos)
      << untrusted.error();
  EXPECT_EQ(server.request_count("/manifest.json"), 0u);

  // The same server once its certificate is trusted: the failure above was the trust alone.
  kw::HttpSettings trusting = handshake_room;
  trusting.ca_file = kw::platform::path_to_utf8(dir / "ca.pem");
  auto trusted = kw::http_get_text(*kw::make_http_agent(trusting), server.url("/manifest.json"));
  EXPECT_EQ(describe(trusted), "success(2 bytes)");

  // The same certificate as text, as a test build carries it (KW_TEST_CA_FILE).
  kw::HttpSettings built_in = handshake_room;
  built_in.ca_pem = server.certificate_pem();
  auto taken = kw::http_get_text(*kw::make_http_agent(built_in), server.url("/manifest.json"));
  EXPECT_EQ(describe(taken), "success(2 bytes)");
}

// Documents and files alike: a request that started as https is never carried on over http,
// while https to https is followed as any redirect.
TEST(HttpText, HttpsIsNeverRedirectedToHttp) {
  kw::test::HttpsServer server;
  ASSERT_TRUE(server.ready());
  // Its document would be served without complaint, so only the client's own rule can stop the
  // redirect from http reaching it; its request count shows whether the client followed.
  TestServer plain;
  plain.reply("/manifest.json", Reply{200, {}, "{}"});
  server.reply("/manifest.json", Reply{200, {}, "{}"});
  server.reply("/to-http", Reply{302, {{"Location", plain.url("/manifest.json")}}, ""});
  server.reply("/to-https", Reply{302, {{"Location", server.url("/manifest.json")}}, ""});
  kw::test::TempDir dir;
  kw::test::write_file(dir / "ca.pem", server.certificate_pem());
  kw::HttpSettings settings = quick(10s, 10s);  // room for the handshakes, as above
  settings.ca_file = kw::platform::path_to_utf8(dir / "ca.pem");
  // One agent for all four fetches, so refusing the step down to http must not stop it from
  // following the permitted redirects afterwards.
  auto agent = kw::make_http_agent(settings);

  auto refused = kw::http_get_text(*agent, server.url("/to-http"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("сеть: ")) << refused.error();
  Recorder recorder;
  auto streamed = kw::http_get_stream(*agent, server.url("/to-http"), {}, recorder);
  ASSERT_TRUE(streamed.error);
  // The streaming call reports a refused redirect as a kind of its own, whereas the text fetch
  // above shows it only as a "сеть: " failure.
  EXPECT_EQ(streamed.error->kind, kw::HttpError::Kind::redirect)
      << kw::http_error_text(*streamed.error);
  EXPECT_EQ(recorder.responses, 0);
  // Covers both refused fetches, the text one and the streamed one.
  EXPECT_EQ(plain.request_count(), 0u);

  EXPECT_EQ(describe(kw::http_get_text(*agent, server.url("/to-https"))), "success(2 bytes)");
  // A plain request may still be sent on to https.
  plain.reply("/up", Reply{302, {{"Location", server.url("/manifest.json")}}, ""});
  EXPECT_EQ(describe(kw::http_get_text(*agent, plain.url("/up"))), "success(2 bytes)");
}
#else
// Keeps the test's name in builds without the listener, where it is reported as skipped.
TEST(HttpText, CertificatesAreCheckedAgainstTheTrustedOnes) {
  GTEST_SKIP() << "this build has no TLS test listener";
}
#endif

TEST(HttpText, ErrorTexts) {
  using Kind = kw::HttpError::Kind;
  // Only a transport failure gets the "сеть: " prefix. A status failure is built from the number,
  // and a body failure is passed on as it is.
  EXPECT_EQ(kw::http_error_text({Kind::status, 404, {}}), "HTTP 404");
  EXPECT_EQ(kw::http_error_text({Kind::transport, 0, "Couldn't resolve host name"}),
            "сеть: Couldn't resolve host name");
  EXPECT_EQ(kw::http_error_text({Kind::body, 0, "Failure when receiving data from the peer"}),
            "Failure when receiving data from the peer");
}

// A header's number is digits only and fits 64 bits, or there is none.
TEST(HttpHeaderValue, DecimalsAreDigitsOnlyAndFit64Bits) {
  using kw::parse_decimal;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(parse_decimal("0"), 0u);
  EXPECT_EQ(parse_decimal("007"), 7u);
  EXPECT_EQ(parse_decimal("18446744073709551615"), max);
  for (const char* text :
       {"", " 1", "1 ", "+1", "-1", "1.0", "0x10", "18446744073709551616", "99999999999999999999"})
    EXPECT_EQ(parse_decimal(text), std::nullopt) << text;
}

// ---- streaming GET ---------------------------------------------------------------------------

TEST(HttpStream, HeadArrivesBeforeTheBody) {
  TestServer server;
  server.reply("/file", Reply{200, {{"X-Test", "yes"}}, "abcdef"});
  server.reply("/empty", Reply{200, {{"X-Test", "empty"}}, ""});
  auto agent = kw::make_http_agent(quick());
  // The empty document matters here: a head handed over only together with the first body bytes
  // would never reach the handler for it.
  for (const char* path : {"/file", "/empty"}) {
    Recorder recorder;
    auto result = kw::http_get_stream(*agent, server.url(path), {}, recorder);
    // gtest evaluates the streamed text only when the check fails, which is exactly when error
    // holds a value, so the dereference never meets an empty optional. The same pattern is used in
    // the tests below.
    EXPECT_FALSE(result.error) << path << ": " << kw::http_error_text(*result.error);
    EXPECT_FALSE(result.stopped_by_handler) << path;
    EXPECT_EQ(recorder.responses, 1) << path;
    EXPECT_FALSE(recorder.body_before_head) << path;
    EXPECT_EQ(recorder.head.status, 200) << path;
    // Asked for in lower case although the server sent "X-Test": header names are looked up
    // without regard to case.
    EXPECT_EQ(recorder.head.header("x-test"), std::string(path) == "/file" ? "yes" : "empty");
    EXPECT_EQ(recorder.body, std::string(path) == "/file" ? "abcdef" : "") << path;
  }
}

TEST(HttpStream, HeadersAreThoseOfTheFinalResponse) {
  TestServer server;
  // Location is relative here and has to be resolved against the first address. The "moved" body
  // and X-Hop belong to the hop and must not show up in the recorder.
  server.reply("/old", Reply{301, {{"Location", "/new"}, {"X-Hop", "first"}}, "moved"});
  server.reply("/new", Reply{200, {{"X-Final", "yes"}}, "here"});
  Recorder recorder;
  auto result =
      kw::http_get_stream(*kw::make_http_agent(quick()), server.url("/old"), {}, recorder);
  ASSERT_FALSE(result.error) << kw::http_error_text(*result.error);
  EXPECT_EQ(recorder.responses, 1);
  EXPECT_EQ(recorder.head.status, 200);
  EXPECT_EQ(recorder.head.header("X-Final"), "yes");
  EXPECT_EQ(recorder.head.header("X-Hop"), std::nullopt);
  EXPECT_EQ(recorder.head.header("Location"), std::nullopt);
  EXPECT_EQ(recorder.body, "here");
}

TEST(HttpStream, ErrorStatusIsReportedWithoutHeadOrBody) {
  TestServer server;
  // A long error page, to show that none of its 100,000 bytes get through to on_body.
  server.reply("/gone", Reply{404, {}, std::string(100000, 'e')});
  Recorder recorder;
  auto result =
      kw::http_get_stream(*kw::make_http_agent(quick()), server.url("/gone"), {}, recorder);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind, kw::HttpError::Kind::status);
  EXPECT_EQ(kw::http_error_text(*result.error), "HTTP 404");
  EXPECT_EQ(recorder.responses, 0);
  EXPECT_EQ(recorder.body, "");
}

TEST(HttpStream, HandlerStopsTheTransfer) {
  struct Case {
    const char* name;
    bool accept_response;
    std::size_t stop_after;
    std::size_t max_body;  // what may have reached on_body
  };
  const std::size_t size = 8 * 1024 * 1024;
  // With stop_after at 1 the first chunk already makes on_body return false. How large that chunk
  // is depends on the transfer, so the bound only says that the whole 8 MiB must not have arrived.
  const Case cases[] = {
      {"on_response false", false, std::numeric_limits<std::size_t>::max(), 0},
      {"on_body false", true, 1, size - 1},
  };
  TestServer server;
  server.reply("/big", Reply{200, {}, std::string(size, 'z')});
  server.reply("/small", Reply{200, {}, "small"});
  auto agent = kw::make_http_agent(quick());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.accept_response = c.accept_response;
    recorder.stop_after = c.stop_after;
    auto result = kw::http_get_stream(*agent, server.url("/big"), {}, recorder);
    // A stop asked for by the handler is not a failure: error stays empty and only
    // stopped_by_handler tells it from a complete transfer.
    EXPECT_FALSE(result.error) << kw::http_error_text(*result.error);
    EXPECT_TRUE(result.stopped_by_handler);
    EXPECT_EQ(recorder.responses, 1);
    EXPECT_LE(recorder.body.size(), c.max_body);
    // The agent goes on working after a stopped transfer.
    EXPECT_EQ(describe(kw::http_get_text(*agent, server.url("/small"))), "success(5 bytes)");
  }
}

TEST(HttpStream, ExtraHeadersAreSentAsGiven) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('0' + i % 10);
  TestServer server;
  server.serve_bytes("/l2.exe", bytes);
  Recorder recorder;
  auto result =
      kw::http_get_stream(*kw::make_http_agent(quick()), server.url("/l2.exe"),
                          {{"Range", "bytes=1000-"}, {"Accept-Encoding", "identity"}}, recorder);
  ASSERT_FALSE(result.error) << kw::http_error_text(*result.error);
  // 206 counts as a success just as 200 does, so the handler gets its head and body. From offset
  // 1000 of 5000 bytes, 4000 remain, which are bytes 1000 to 4999.
  EXPECT_EQ(recorder.head.status, 206);
  EXPECT_EQ(recorder.head.header("content-range"), "bytes 1000-4999/5000");
  EXPECT_EQ(recorder.body, bytes.substr(1000));
  auto requests = server.requests("/l2.exe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

// zlib's and liblzma's own decoders, to show the fixtures are what they claim to be.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib accept a gzip wrapper only, so data in
  // plain zlib format would be reported as corrupt.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<init failed>";
  // 1 MiB in one piece, ample for the text of 18,890 bytes that EncodedBodiesArriveAsSent builds.
  // A larger result would not fit and would come back as "<corrupt>".
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // With the whole input and enough room given at once, a single call finishes the stream.
  // Z_STREAM_END is returned only when the end was reached and the checksum agreed, so a cut-off
  // input does not pass.
  const int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<corrupt>";
}

std::string unxz(const std::string& data) {
  std::string out(1 << 20, '\0');
  // The largest value, so that the decoder's memory limit never comes into play.
  uint64_t memlimit = UINT64_MAX;
  std::size_t in_pos = 0, out_pos = 0;
  const lzma_ret status = lzma_stream_buffer_decode(
      &memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(data.data()), &in_pos, data.size(),
      reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  // out_pos is the number of bytes written; without the cut the result would keep the zero padding
  // of the 1 MiB buffer and never equal the text.
  out.resize(out_pos);
  return status == LZMA_OK ? out : "<corrupt>";
}

TEST(HttpStream, EncodedBodiesArriveAsSent) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string (*decode)(const std::string&);
  };
  const Case cases[] = {
      {"gzip", kw::test::gzip_bytes(text), gunzip},
      {"xz", kw::test::xz_bytes(text), unxz},
  };
  TestServer server;
  auto agent = kw::make_http_agent(quick());
  for (const Case& c : cases) {
    // Checked before the transfer: if the fixture were not really compressed, a body that arrives
    // unchanged would prove nothing about decoding.
    ASSERT_EQ(c.decode(c.bytes), text) << c.encoding << " fixture";
    server.reply("/file", Reply{200, {{"Content-Encoding", c.encoding}}, c.bytes});
    Recorder recorder;
    auto result = kw::http_get_stream(*agent, server.url("/file"),
                                      {{"Accept-Encoding", c.encoding}}, recorder);
    ASSERT_FALSE(result.error) << c.encoding << ": " << kw::http_error_text(*result.error);
    EXPECT_EQ(recorder.head.header("Content-Encoding"), c.encoding);
    EXPECT_TRUE(recorder.body == c.bytes) << c.encoding << ": the body was altered";
    // Both rounds use the same path and the server keeps all requests, so the last one is this
    // round's.
    EXPECT_EQ(server.requests("/file").back().header("Accept-Encoding"), c.encoding);
  }
}

TEST(HttpStream, FailuresBeforeAndAfterTheHead) {
  struct Case {
    const char* name;
    RawReply reply;
    kw::HttpError::Kind kind;
    int responses;
  };
  // The kind depends on whether the head had been handed over: nothing usable before it is a
  // transport failure with no on_response call, while a body that ends 10 bytes short of its 5000
  // is a body failure after one call.
  const Case cases[] = {
      {"silence", RawReply::silence(), kw::HttpError::Kind::transport, 0},
      {"malformed head", RawReply::bytes("HTTP/1.1 ???\r\n\r\n"), kw::HttpError::Kind::transport,
       0},
      {"truncated body", RawReply::truncated_body(5000, std::string(4990, 'x')),
       kw::HttpError::Kind::body, 1},
      // curl passes everything after a 101 on as body: it must not reach a handler that has
      // seen no head.
      {"101 without an upgrade asked for",
       RawReply::bytes(
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" +
           std::string(5000, 'u')),
       kw::HttpError::Kind::transport, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    Recorder recorder;
    // The read time-out of 300 ms is what ends the silent case.
    auto result =
        kw::http_get_stream(*kw::make_http_agent(quick(2s, 300ms)), server.url("/f"), {}, recorder);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, c.kind) << kw::http_error_text(*result.error);
    EXPECT_EQ(recorder.responses, c.responses);
    EXPECT_FALSE(recorder.body_before_head);
  }
}

TEST(HttpStream, FourThreadsShareOneAgentAndItsConnections) {
  constexpr int threads = 4, per_thread = 10;
  std::string bytes(256 * 1024, '\0');
  // The values run from 0 to 250 and repeat every 251 bytes. As 251 is prime and no power of two
  // is a multiple of it, a block moved by, say, 16 KiB would not match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  TestServer server;
  server.serve_bytes("/part", bytes);
  auto agent = kw::make_http_agent(quick());
  // Raised by all four threads at once, hence atomic. The workers only count complete, correct
  // transfers, and the checks are made on the main thread.
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Captures locals by reference, which holds only because every worker is joined before they go
    // out of scope.
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        Recorder recorder;
        auto result = kw::http_get_stream(*agent, server.url("/part"), {}, recorder);
        if (!result.error && recorder.head.status == 200 && recorder.body == bytes) ++good;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(good.load(), threads * per_thread);
  EXPECT_EQ(server.request_count("/part"), static_cast<std::size_t>(threads * per_thread));
  // Never more connections than requests in flight at once: idle ones were picked up again.
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(threads));
}

}  // namespace
