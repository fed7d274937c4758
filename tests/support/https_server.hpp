// An HTTPS server on 127.0.0.1 answering canned replies per path, with a freshly generated
// self-signed certificate that a test hands to its agent as the one certificate to trust. One
// request per connection, served one at a time. Built where OpenSSL is at hand (KW_TEST_TLS).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/sockets.hpp"
#include "support/test_server.hpp"

namespace kw::test {

class HttpsServer {
 public:
  HttpsServer();  // serving when the constructor returns (check ready())
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the certificate or the TLS context could not be made.
  bool ready() const { return context_ != nullptr; }
  // The certificate in PEM form, for the agent's ca_file.
  const std::string& certificate_pem() const { return certificate_pem_; }
  // "https://127.0.0.1:{port}" followed by the path.
  std::string url(std::string_view path) const;

  // Routes by exact path (without the query); a later route for the same path replaces the
  // earlier one. Other paths answer 404.
  void reply(const std::string& path, Reply reply);
  // Paths of the requests served so far, in order.
  std::vector<std::string> requested_paths() const;
  std::size_t request_count(std::string_view path) const;

 private:
  struct Context;
  using Routes = std::map<std::string, Reply, std::less<>>;
  void serve();

  std::unique_ptr<Context> context_;
  std::string certificate_pem_;
  Listener listener_;
  std::atomic<std::shared_ptr<const Routes>> routes_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> requested_;  // written by serve()
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kw::test
