// The in-process HTTP server of the network tests: cpp-httplib on 127.0.0.1 with a port the
// system chose, answering canned replies per path, byte strings with Range support and redirect
// chains, and recording every request it received. Faults that need byte control (silence,
// stalls, truncation, resets, a connect that never completes) are in raw_server.hpp, included
// here; gzip and xz fixtures are made by gzip_bytes and xz_bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/raw_server.hpp"

namespace kw::test {

struct Header {
  std::string name;
  std::string value;
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

struct Request {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent on the request line
  std::vector<Header> headers;
  int client_port = 0;  // the client's end of the connection: one value per connection
  // A header by name, regardless of case.
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<Reply(const Request&)>;

class TestServer {
 public:
  TestServer();  // listening when the constructor returns
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by the path.
  std::string url(std::string_view path) const;

  // Routes by exact path (without the query); a later route for the same path replaces the
  // earlier one. Routes may be added while requests are served. Other paths answer 404.
  void reply(const std::string& path, Reply reply);
  void handle(const std::string& path, Handler handler);
  // Serves `bytes` with a strong ETag of them, honouring a single "bytes=N-" or "bytes=N-M"
  // Range with 206 and Content-Range (416 past the end); without Range, with an If-Range naming
  // another ETag, or with `ranges` false, 200 and the whole; an If-None-Match naming its ETag
  // gets 304.
  void serve_bytes(const std::string& path, std::string bytes, std::vector<Header> headers = {},
                   bool ranges = true);
  void redirect(const std::string& path, std::string location, int status = 302);
  // "{prefix}1" → "{prefix}2" → … → "{prefix}{hops}" → final_path; returns the URL of the first
  // hop (hops = 0: the URL of final_path).
  std::string redirect_chain(const std::string& prefix, int hops, const std::string& final_path);

  // Requests for one path, in the order they were answered.
  std::vector<Request> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const { return requests(path).size(); }
  std::size_t request_count() const;
  std::size_t connections_accepted() const { return accepted_->load(); }

 private:
  struct Log;
  using Routes = std::map<std::string, Handler, std::less<>>;
  Reply dispatch(const Request& request) const;
  void record(Request request);

  std::atomic<std::shared_ptr<const Routes>> routes_;
  std::atomic<Log*> log_{nullptr};  // newest first
  std::atomic<std::size_t> sequence_{0};
  std::shared_ptr<std::atomic<std::size_t>> accepted_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;
};

// The ETag that serve_bytes sends for `bytes`.
std::string etag_of(std::string_view bytes);

// RFC 1952 gzip bytes of `data` (zlib, one member).
std::string gzip_bytes(std::string_view data);
// One xz stream of `data` (liblzma, CRC64 check).
std::string xz_bytes(std::string_view data);
// An xz_bytes stream with its LZMA2 dictionary size set from `property` ((2 | (property & 1)) <<
// (property / 2 + 11) bytes: 28 is 64 MiB, 39 is 3 GiB) and the block header's CRC-32 made to
// match; empty when the stream is not of that form.
std::string xz_with_dictionary(const std::string& good, std::uint8_t property);

}  // namespace kw::test
