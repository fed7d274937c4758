#include "support/test_server.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <utility>

namespace kw::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// cpp-httplib adds these pseudo-headers to every request it reads.
bool added_by_httplib(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Counts accepted connections: cpp-httplib hands each one to its task queue exactly once.
class CountingPool final : public httplib::TaskQueue {
 public:
  explicit CountingPool(std::shared_ptr<std::atomic<std::size_t>> accepted)
      : accepted_(std::move(accepted)) {}
  void enqueue(std::function<void()> fn) override {
    accepted_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> accepted_;
  // Every kept-alive connection holds a thread: room for several agents' idle connections.
  httplib::ThreadPool pool_{32};
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A single "bytes=first-" or "bytes=first-last" range of a body of `size` bytes, as
// [first, end); none when the header is not of that form.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_number(value.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, size};
  if (dash + 1 < value.size()) {
    auto last = parse_number(value.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;
    range.end = std::min(size, *last + 1);
  }
  return range;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

struct TestServer::Log {
  Request request;
  std::size_t sequence = 0;
  Log* next = nullptr;
};

TestServer::TestServer()
    : routes_(std::make_shared<const Routes>()),
      accepted_(std::make_shared<std::atomic<std::size_t>>(0)),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [accepted = accepted_] { return new CountingPool(accepted); };
  server_->set_keep_alive_max_count(1000);
  // Short, so that stopping the server never waits long for a client's idle connection.
  server_->set_keep_alive_timeout(2);
  // The accept loop reads its socket before stop() closes it; waiting with a time-out makes the
  // loop look again, instead of blocking for ever on a closed (or meanwhile reused) descriptor.
  server_->set_idle_interval(std::chrono::milliseconds(50));
  server_->Get(".*", [this](const httplib::Request& in, httplib::Response& out) {
    // cpp-httplib would cut every body down to the request's Range on its own; the routes decide.
    const_cast<httplib::Request&>(in).ranges.clear();
    Request request{in.method, in.path, in.target, {}, in.remote_port};
    for (const auto& [name, value] : in.headers)
      if (!added_by_httplib(name)) request.headers.push_back({name, value});
    Reply reply = dispatch(request);
    record(std::move(request));
    out.status = reply.status;
    for (const Header& h : reply.headers) out.set_header(h.name, h.value);
    out.body = std::move(reply.body);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet, so the destructor of a
  // server nobody talked to would wait forever.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  listener_.join();
  for (Log* entry = log_.load(); entry != nullptr;) delete std::exchange(entry, entry->next);
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::handle(const std::string& path, Handler handler) {
  // Copy on write: request threads keep reading the table they loaded.
  auto current = routes_.load();
  for (;;) {
    auto next = std::make_shared<Routes>(*current);
    (*next)[path] = handler;
    if (routes_.compare_exchange_weak(current, std::shared_ptr<const Routes>(std::move(next))))
      return;
  }
}

void TestServer::reply(const std::string& path, Reply reply) {
  handle(path, [reply = std::move(reply)](const Request&) { return reply; });
}

std::string etag_of(std::string_view bytes) {
  return "\"" + std::to_string(std::hash<std::string_view>{}(bytes)) + "\"";
}

void TestServer::serve_bytes(const std::string& path, std::string bytes,
                             std::vector<Header> headers, bool ranges) {
  // A strong ETag of the content, as nginx sends for its files; an If-Range naming another one
  // gets the whole new content.
  const std::string etag = etag_of(bytes);
  headers.push_back({"ETag", etag});
  handle(path, [bytes = std::move(bytes), headers = std::move(headers), ranges,
                etag](const Request& request) {
    Reply reply{200, headers, {}};
    if (request.header("If-None-Match") == etag) {
      reply.status = 304;
      return reply;
    }
    auto range_header = request.header("Range");
    const auto if_range = request.header("If-Range");
    if (!ranges || !range_header || (if_range && *if_range != etag)) {
      reply.body = bytes;
      return reply;
    }
    auto range = parse_range(*range_header, bytes.size());
    if (!range || range->first >= bytes.size()) {
      reply.status = 416;
      reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(bytes.size())});
      return reply;
    }
    reply.status = 206;
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->end - 1) + "/" +
                                                  std::to_string(bytes.size())});
    reply.body = bytes.substr(range->first, range->end - range->first);
    return reply;
  });
}

void TestServer::redirect(const std::string& path, std::string location, int status) {
  reply(path, Reply{status, {{"Location", std::move(location)}}, {}});
}

std::string TestServer::redirect_chain(const std::string& prefix, int hops,
                                       const std::string& final_path) {
  for (int hop = 1; hop <= hops; ++hop)
    redirect(prefix + std::to_string(hop),
             hop == hops ? final_path : prefix + std::to_string(hop + 1));
  return url(hops == 0 ? final_path : prefix + "1");
}

Reply TestServer::dispatch(const Request& request) const {
  auto routes = routes_.load();
  auto route = routes->find(request.path);
  if (route == routes->end()) return Reply{404, {}, {}};
  return route->second(request);
}

void TestServer::record(Request request) {
  auto* entry = new Log{std::move(request), sequence_.fetch_add(1), nullptr};
  entry->next = log_.load();
  while (!log_.compare_exchange_weak(entry->next, entry)) {}
}

std::vector<Request> TestServer::requests(std::string_view path) const {
  std::vector<const Log*> entries;
  for (const Log* entry = log_.load(); entry != nullptr; entry = entry->next)
    if (entry->request.path == path) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const Log* a, const Log* b) { return a->sequence < b->sequence; });
  std::vector<Request> found;
  for (const Log* entry : entries) found.push_back(entry->request);
  return found;
}

std::size_t TestServer::request_count() const {
  std::size_t count = 0;
  for (const Log* entry = log_.load(); entry != nullptr; entry = entry->next) ++count;
  return count;
}

std::string gzip_bytes(std::string_view data) {
  z_stream stream{};
  // windowBits 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

std::string xz_bytes(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t written = 0;
  const lzma_ret status = lzma_easy_buffer_encode(
      6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
      reinterpret_cast<uint8_t*>(out.data()), &written, out.size());
  out.resize(status == LZMA_OK ? written : 0);
  return out;
}

std::string xz_with_dictionary(const std::string& good, std::uint8_t property) {
  std::string bytes = good;
  if (bytes.size() < 13) return {};
  auto* header = reinterpret_cast<std::uint8_t*>(bytes.data()) + 12;  // after the stream header
  const std::size_t header_size = (header[0] + 1u) * 4;
  if (bytes.size() < 12 + header_size) return {};
  std::size_t pos = 2;
  for (int bit : {0x40, 0x80})  // compressed, then uncompressed size, when present
    if (header[1] & bit) {
      lzma_vli ignored = 0;
      if (lzma_vli_decode(&ignored, nullptr, header, &pos, header_size) != LZMA_OK) return {};
    }
  if (pos + 3 > header_size - 4 || header[pos] != 0x21 || header[pos + 1] != 1)
    return {};  // LZMA2, one property byte
  header[pos + 2] = property;
  const std::uint32_t crc = lzma_crc32(header, header_size - 4, 0);
  for (int i = 0; i < 4; ++i)
    header[header_size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return bytes;
}

}  // namespace kw::test
