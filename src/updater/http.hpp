// HTTP access: one agent configuration (user agent, time-outs, redirects, no proxy), the fetch of
// a small text document, streaming GETs for file downloads, and the texts of failed requests.
// Every address is parsed as the WHATWG URL Standard parses http/https URLs before libcurl sees it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kw/build_config.hpp>
#include <kw/version.hpp>

#include "platform/result.hpp"

namespace kw {

struct HttpSettings {
  std::string user_agent = std::string(product_name) + "Launcher/" + std::string(launcher_version);
  std::chrono::milliseconds connect_timeout{8000};  // all addresses of the host together
  std::chrono::milliseconds read_timeout{30000};    // without any data on the connection
  long max_redirects = 5;
  // A request fails when it averages under low_speed_limit bytes per second for low_speed_time.
  // 1 KiB/s over a minute cuts off a drip feed, never a slow but working link: the slowest
  // mobile links still carry several KiB/s, and a minute rides out a stall of the radio.
  std::uint32_t low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
  // A whole document of http_get_text (manifests, news, version records) must have arrived by
  // then: its 10 MiB limit at 32 KiB/s on average, plus a minute for the connection and the
  // head. A drip just above the low-speed limit would otherwise hold "Проверка обновлений…"
  // for hours.
  std::chrono::milliseconds document_deadline{380000};
  bool https_only = false;  // refuse http addresses, redirects to http included
  // A PEM file of certificates to trust (tests, and kwpack sync --ca for a staging server).
  std::string ca_file;
  // Certificates (PEM text) trusted in place of the system's store when no ca_file is given: a
  // test build's KW_TEST_CA_FILE, so that its launcher takes a server with a self-made
  // certificate; empty in a release, which trusts the system's store.
  std::string ca_pem = std::string(build::test_ca_pem());
};

// Shared by reference between threads; requests may run concurrently. Idle connections are
// kept and reused by later requests of the same agent.
class HttpAgent;

std::shared_ptr<HttpAgent> make_http_agent();  // the product's settings
std::shared_ptr<HttpAgent> make_http_agent(const HttpSettings& settings);
const HttpSettings& agent_settings(const HttpAgent& agent);

struct HttpError {
  enum class Kind {
    status,     // the server answered with status >= 400 (the body is not read)
    transport,  // no usable response head: bad URL, DNS, connect, TLS, time-out
    redirect,   // too many redirects, or one to a scheme the request may not go to
    body,       // the response head arrived, then reading the body failed
  };
  Kind kind = Kind::transport;
  long status = 0;
  std::string description;  // the client's one-line description (transport, body)
};

// "HTTP {}" for a status failure, "сеть: {}" for a transport or redirect failure, the
// description alone for a body failure.
std::string http_error_text(const HttpError& error);

// GET of a small text document (at most 10 MiB, within the agent's document_deadline), decoded
// as UTF-8 with replacement characters.
// The first form uses a fresh agent; the second goes through the caller's, whose later requests
// reuse the connection it leaves behind.
Result<std::string> http_get_text(std::string_view url);
Result<std::string> http_get_text(const HttpAgent& agent, std::string_view url);

// ---- streaming GET ------------------------------------------------------------------------------
struct HttpHeader {
  std::string name;
  std::string value;
};

class HttpResponseHead {
 public:
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response only
  // A header by name, regardless of case.
  std::optional<std::string> header(std::string_view name) const;
};

// A decimal header value of digits only (Content-Length, a Content-Range's numbers); none when
// malformed or too large for 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

class HttpBodyHandler {
 public:
  virtual ~HttpBodyHandler() = default;
  // Called once with the final response head (status < 400), before any body byte. Returning
  // false discards the response: nothing more is read.
  virtual bool on_response(const HttpResponseHead& head) = 0;
  // Raw transfer bytes as they arrive. Returning false aborts the transfer; the handler keeps
  // its own error.
  virtual bool on_body(const char* data, std::size_t size) = 0;
};

struct HttpStreamResult {
  std::optional<HttpError> error;   // a failure of the request or of the transfer
  bool stopped_by_handler = false;  // on_response or on_body returned false
};

HttpStreamResult http_get_stream(const HttpAgent& agent, std::string_view url,
                                 const std::vector<HttpHeader>& headers, HttpBodyHandler& handler);

}  // namespace kw
