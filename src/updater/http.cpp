// HTTP access on libcurl. Each agent keeps a small lock-free pool of transfer handles; a handle
// owns its own connection cache, so a later request through the same agent picks up the idle
// connections an earlier one left behind (one per host it reached, redirect targets included),
// and concurrent requests simply take different handles. A cache shared by all handles would
// need libcurl's share interface, whose lock callbacks are a mutex under another name.
//
// Index of this file:
// [SECTION] curl handles and texts
// [SECTION] The agent and its pool of handles
// [SECTION] Errors and response heads
// [SECTION] One request
// [SECTION] Whole documents
#include "updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "updater/text.hpp"
#include "updater/url.hpp"

namespace kw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t text_limit = 10 * 1024 * 1024;
constexpr std::string_view too_big_text = "ответ сервера слишком большой (больше 10 МиБ)";

// [SECTION] curl handles and texts

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One easy handle inside a multi handle of its own. Driving the transfer through the multi
// interface lets us wake up exactly when the read time-out runs out, which the easy interface's
// second-granular low-speed check cannot; the multi handle is also where the idle connection
// waits for the next request.
struct TransferHandle {
  EasyPtr easy;  // destroyed after the multi handle (members go in reverse order)
  MultiPtr multi;
  char error[CURL_ERROR_SIZE] = {};
};

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// curl's name for the code, then the error buffer's detail when it says more.
std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string extra = one_line(detail);
  if (!extra.empty() && extra != text) text += ": " + extra;
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// [SECTION] The agent and its pool of handles

class HttpAgent {
 public:
  explicit HttpAgent(HttpSettings settings) : settings_(std::move(settings)) {}
  ~HttpAgent() {
    for (auto& slot : slots_) delete slot.exchange(nullptr);
  }
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  const HttpSettings& settings() const { return settings_; }

  // A handle from the pool, or a new one (null only when libcurl cannot allocate). A new one
  // only when no handle is idle: a scan of the slots alone could miss a handle put back behind
  // it, and each needless handle opens its own connections. So an idle handle is first claimed
  // by count; the scan then always ends with one, since every claim is backed by a handle that
  // was put into a slot before it was counted.
  std::unique_ptr<TransferHandle> acquire() const {
    std::size_t idle = idle_.load();
    do {
      if (idle == 0) return create();
    } while (!idle_.compare_exchange_weak(idle, idle - 1));
    for (;;)
      for (auto& slot : slots_)
        if (TransferHandle* handle = slot.exchange(nullptr))
          return std::unique_ptr<TransferHandle>(handle);
  }

  // Back into an empty slot, connection and all; with every slot taken it is closed instead.
  void release(std::unique_ptr<TransferHandle> handle) const {
    for (auto& slot : slots_) {
      TransferHandle* expected = nullptr;
      if (slot.compare_exchange_strong(expected, handle.get())) {
        (void)handle.release();
        idle_.fetch_add(1);
        return;
      }
    }
  }

 private:
  std::unique_ptr<TransferHandle> create() const;

  HttpSettings settings_;
  // Up to this many handles stay with the agent: enough for the four download workers plus
  // anything else sharing the agent.
  mutable std::array<std::atomic<TransferHandle*>, 8> slots_{};
  mutable std::atomic<std::size_t> idle_{0};  // handles in the slots that no one has claimed
  // Connections one handle keeps: a request and its redirects reach a few hosts, and a handle
  // never holds two connections to one host (it runs one transfer at a time, so a cached one is
  // always free to reuse). All handles together stay within 100.
  static constexpr long connections_per_handle = 12;
  static_assert(std::tuple_size_v<decltype(slots_)> * connections_per_handle <= 100);
};

namespace {

// Callbacks registered once per handle; their user data is set per request.
size_t on_header_line(char* data, size_t size, size_t count, void* user);
size_t on_body_bytes(char* data, size_t size, size_t count, void* user);
int on_request_ready(void* user, char*, char*, int, int);

}  // namespace

std::unique_ptr<TransferHandle> HttpAgent::create() const {
  auto handle = std::make_unique<TransferHandle>();
  handle->easy.reset(curl_easy_init());
  handle->multi.reset(curl_multi_init());
  if (!handle->easy || !handle->multi) return nullptr;
  CURL* easy = handle->easy.get();
  const char* protocols = settings_.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings_.max_redirects);
  // An empty proxy turns proxies off, environment variables included; "*" keeps any later
  // default from applying one after all.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // Large receives: one system call per up to 512 KiB on fast downloads (the write callback
  // still hands the body over in pieces of at most CURL_MAX_WRITE_SIZE).
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  // A link that delivers less than this on average over the whole window is not delivering the
  // file in any useful sense (a drip feed would hold a request, and with it the run, for ever).
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed_limit));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(settings_.low_speed_time.count()));
  // Schannel (the Windows build) fails every https request on a network that blocks the
  // revocation servers unless the check is best-effort; a certificate known to be revoked is
  // still refused. OpenSSL builds check no revocation and ignore the flag.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_file.c_str());
  } else if (!settings_.ca_pem.empty()) {
    curl_blob pem{const_cast<char*>(settings_.ca_pem.data()), settings_.ca_pem.size(),
                  CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &pem);
  }
  // The Windows build has no HTTP/2; both targets speak the same protocol.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The URL parser has already resolved dot segments; curl must not do it a second time.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, connections_per_handle);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_request_ready);
  curl_multi_setopt(handle->multi.get(), CURLMOPT_MAXCONNECTS, connections_per_handle);
  return handle;
}

std::shared_ptr<HttpAgent> make_http_agent() { return make_http_agent(HttpSettings{}); }

std::shared_ptr<HttpAgent> make_http_agent(const HttpSettings& settings) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<HttpAgent>(settings);
}

const HttpSettings& agent_settings(const HttpAgent& agent) { return agent.settings(); }

// [SECTION] Errors and response heads

std::string http_error_text(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::status:
      return "HTTP " + std::to_string(error.status);
    case HttpError::Kind::transport:
    case HttpError::Kind::redirect:
      return "сеть: " + error.description;
    case HttpError::Kind::body:
      break;
  }
  return error.description;
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (equals_ascii_nocase(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// [SECTION] One request

// The state of one request while curl runs it.
struct Exchange {
  Exchange(CURL* e, HttpBodyHandler& h) : easy(e), handler(h) {}

  CURL* easy;
  HttpBodyHandler& handler;
  HttpResponseHead head;
  bool head_delivered = false;  // on_response has seen the final head
  bool stopped_by_handler = false;
  std::optional<long> headless_status;  // body bytes came without a final head, after this status
  long failed_status = 0;               // >= 400: aborted at the end of that head
  // Since a connection is ready for the request, the moment a byte last arrived; before that
  // only the connect time-out applies.
  std::optional<Clock::time_point> last_activity;
};

// Ends one response head: informational and followed-redirect heads are skipped, an error
// status stops the transfer before its body, and the final head goes to the handler.
bool finish_head(Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;
  if (status >= 300 && status < 400) {
    // curl follows every 3xx that names a non-empty Location (and fails once too many).
    auto location = ex.head.header("location");
    if (location && !location->empty()) return true;
  }
  if (status >= 400) {
    ex.failed_status = status;
    return false;
  }
  ex.head.status = status;
  ex.head_delivered = true;
  if (!ex.handler.on_response(ex.head)) {
    ex.stopped_by_handler = true;
    return false;
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  ex.last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or a 100): only the final one's headers count.
    ex.head.headers.clear();
  } else if (trim(line).empty()) {
    return finish_head(ex) ? length : 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !ex.head.headers.empty()) {
    auto& value = ex.head.headers.back().value;
    value += ' ';
    value += trim(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex.head.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  ex.last_activity = Clock::now();
  // curl treats whatever follows a 101 as body, and a 1xx head is no answer to our GET: a body
  // without its final head is a broken exchange, not data for the handler.
  if (!ex.head_delivered) {
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    ex.headless_status = status;
    return 0;
  }
  if (!ex.handler.on_body(data, length)) {
    ex.stopped_by_handler = true;
    return 0;
  }
  return length;
}

int on_request_ready(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

HttpError transport_error(std::string description) {
  return HttpError{HttpError::Kind::transport, 0, std::move(description)};
}

struct Outcome {
  CURLcode code = CURLE_OK;
  std::optional<std::string> failure;  // a failure of our own (read time-out, multi error)
};

// Runs the attached transfer to its end, or until no byte has arrived for the read time-out.
Outcome run_transfer(TransferHandle& handle, Exchange& ex, std::chrono::milliseconds read_timeout) {
  CURLM* multi = handle.multi.get();
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
      return {CURLE_OK, curl_multi_strerror(mc)};
    if (running == 0) break;
    int wait_ms = 1000;
    if (ex.last_activity) {
      const auto idle = Clock::now() - *ex.last_activity;
      if (idle >= read_timeout)
        return {CURLE_OK, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                              ": no data received for " + std::to_string(read_timeout.count()) +
                              " milliseconds"};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_timeout - idle);
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), wait_ms));
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK)
      return {CURLE_OK, curl_multi_strerror(mc)};
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == ex.easy) return {msg->data.result, {}};
  return {CURLE_OK, {}};
}

// The URL as the WHATWG parser serialises it, without its fragment.
Result<std::string> request_target(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return Failure{parsed.error()};
  return parsed->request_target();
}

// [SECTION] Whole documents

// Gathers a text body up to the limit; one byte more stops the transfer, and so does any byte
// or head that arrives after the deadline.
class TextCollector final : public HttpBodyHandler {
 public:
  explicit TextCollector(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  bool on_response(const HttpResponseHead&) override { return in_time(); }
  bool on_body(const char* data, std::size_t size) override {
    if (!in_time()) return false;
    if (size > text_limit - body_.size()) {
      too_big_ = true;
      return false;
    }
    body_.append(data, size);
    return true;
  }
  bool too_big() const { return too_big_; }
  bool late() const { return late_; }
  const std::string& body() const { return body_; }

 private:
  bool in_time() {
    late_ = std::chrono::steady_clock::now() > deadline_;
    return !late_;
  }

  std::chrono::steady_clock::time_point deadline_;
  std::string body_;
  bool too_big_ = false;
  bool late_ = false;
};

}  // namespace

HttpStreamResult http_get_stream(const HttpAgent& agent, std::string_view url,
                                 const std::vector<HttpHeader>& headers, HttpBodyHandler& handler) {
  auto target = request_target(url);
  if (!target) return {transport_error(target.error()), false};
  auto handle = agent.acquire();
  if (!handle) return {transport_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY)), false};

  // Accept is set here instead of left to curl's default so that the request is fully ours;
  // Accept-Encoding goes out only when the caller names it, and curl never decodes the body.
  SlistPtr header_list(curl_slist_append(nullptr, "Accept: */*"));
  for (const HttpHeader& h : headers) {
    curl_slist* grown = curl_slist_append(header_list.get(), (h.name + ": " + h.value).c_str());
    if (grown == nullptr) return {transport_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY)), false};
    (void)header_list.release();
    header_list.reset(grown);
  }
  if (!header_list) return {transport_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY)), false};

  CURL* easy = handle->easy.get();
  Exchange ex(easy, handler);
  handle->error[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, target->c_str());
  // A request that started as https never goes on in the clear.
  const bool secure = target->starts_with("https:");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   secure || agent.settings().https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);

  Outcome outcome;
  if (CURLMcode mc = curl_multi_add_handle(handle->multi.get(), easy); mc != CURLM_OK) {
    outcome.failure = curl_multi_strerror(mc);
  } else {
    outcome = run_transfer(*handle, ex, agent.settings().read_timeout);
    // Removing an unfinished transfer closes its connection; a finished one stays cached.
    curl_multi_remove_handle(handle->multi.get(), easy);
  }
  const std::string detail = handle->error;
  // A redirect to a scheme the request may not go to ends in "unsupported protocol" once curl
  // has moved on to the new address.
  long redirects = 0;
  const char* reached = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &reached);
  const std::string_view reached_url = reached == nullptr ? "" : reached;
  const bool refused_redirect =
      outcome.code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0 &&
      !reached_url.starts_with("https:") &&
      (secure || agent.settings().https_only || !reached_url.starts_with("http:"));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  agent.release(std::move(handle));

  HttpStreamResult result;
  const auto kind = ex.head_delivered ? HttpError::Kind::body : HttpError::Kind::transport;
  if (ex.failed_status != 0) {
    result.error = HttpError{HttpError::Kind::status, ex.failed_status, {}};
  } else if (ex.headless_status) {
    result.error = transport_error("no final response head before the body (status " +
                                   std::to_string(*ex.headless_status) + ")");
  } else if (ex.stopped_by_handler) {
    result.stopped_by_handler = true;
  } else if (outcome.failure) {
    result.error = HttpError{kind, 0, *outcome.failure};
  } else if (outcome.code == CURLE_TOO_MANY_REDIRECTS || refused_redirect) {
    result.error = HttpError{HttpError::Kind::redirect, 0, describe(outcome.code, detail.c_str())};
  } else if (outcome.code != CURLE_OK) {
    result.error = HttpError{kind, 0, describe(outcome.code, detail.c_str())};
  }
  return result;
}

Result<std::string> http_get_text(std::string_view url) {
  return http_get_text(*make_http_agent(), url);
}

Result<std::string> http_get_text(const HttpAgent& agent, std::string_view url) {
  const std::chrono::milliseconds deadline = agent_settings(agent).document_deadline;
  TextCollector collector(std::chrono::steady_clock::now() + deadline);
  HttpStreamResult result = http_get_stream(agent, url, {}, collector);
  if (collector.late())
    return Failure{std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                   ": the whole document took longer than " + std::to_string(deadline.count()) +
                   " milliseconds"};
  if (result.error) return Failure{http_error_text(*result.error)};
  if (collector.too_big()) return Failure{std::string(too_big_text)};
  return decode_utf8_lossy(collector.body());
}

}  // namespace kw
