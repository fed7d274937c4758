/*
 * Serves canned replies over TLS from one background thread, using a key and certificate created
 * at construction. Each connection carries one request: handshake, read the head, log the path,
 * look up the route, answer, close. The caller's thread and the server thread share the routes and
 * the path log as immutable snapshots: a change copies the current one and swaps in the new, so
 * readers never see a half-made change.
 */
#include "support/https_server.hpp"

#ifdef KW_TEST_TLS

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

namespace kw::test {

using namespace std::chrono_literals;

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// A certificate for 127.0.0.1 signed by its own key; trusted by whoever is given it as a CA.
std::unique_ptr<X509, X509Deleter> self_signed(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, so a small clock difference does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match an IP address against the subject alternative name, and CA:TRUE lets the
  // certificate act as its own trust anchor.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext still frees its own.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The path of "GET /a/b?q HTTP/1.1", without the query.
std::string request_path(std::string_view head) {
  const auto start = head.find(' ');
  if (start == std::string_view::npos) return {};
  const auto end = head.find_first_of(" ?", start + 1);
  // In the example start is 3 and end is 8, so 4 characters from index 4 give "/a/b". With no end
  // found, the rest of the head is taken.
  return std::string(head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
}

std::string response_bytes(const Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\n";
  for (const Header& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + reply.body;
}

}  // namespace

struct HttpsServer::Context {
  std::unique_ptr<SSL_CTX, CtxDeleter> ssl;
};

// Both snapshots start out empty but not null, so readers can dereference them at once. If any
// setup step fails, no thread starts and no context is set.
HttpsServer::HttpsServer()
    : routes_(std::make_shared<const Routes>()),
      requested_(std::make_shared<const std::vector<std::string>>()) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  auto cert = key ? self_signed(key.get()) : nullptr;
  std::unique_ptr<SSL_CTX, CtxDeleter> ssl(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to certificate and key, so the local owners may release
  // theirs.
  if (cert && ssl && SSL_CTX_use_certificate(ssl.get(), cert.get()) == 1 &&
      SSL_CTX_use_PrivateKey(ssl.get(), key.get()) == 1) {
    certificate_pem_ = pem_of(cert.get());
    context_ = std::make_unique<Context>(Context{std::move(ssl)});
    // Started last, because serve() uses context_ from its first connection on.
    thread_ = std::thread([this] { serve(); });
  }
}

// An idle server notices the flag within about 20 ms; one busy with a connection finishes that
// first. Without a started thread there is nothing to join.
HttpsServer::~HttpsServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
}

// Adds or replaces a route, also while the server runs. A request that already loaded the old
// snapshot is still answered from it.
void HttpsServer::reply(const std::string& path, Reply reply) {
  auto routes = std::make_shared<Routes>(*routes_.load());
  (*routes)[path] = std::move(reply);
  routes_.store(std::move(routes));
}

std::vector<std::string> HttpsServer::requested_paths() const { return *requested_.load(); }

// Counts exact matches, repeats included. Logged paths have no query, so one passed with a query
// finds nothing.
std::size_t HttpsServer::request_count(std::string_view path) const {
  const auto paths = requested_.load();
  return static_cast<std::size_t>(std::count(paths->begin(), paths->end(), path));
}

void HttpsServer::serve() {
  while (!stopping_.load()) {
    auto socket = listener_.accept_within(20ms);
    if (!socket) continue;
    // A client that stalls must not hold the server past its stop.
    timeval limit{2, 0};
    setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context_->ssl.get()));
    // A failed handshake drops this connection without logging a path, and the server goes on to
    // the next.
    if (!ssl || SSL_set_fd(ssl.get(), socket->fd()) != 1 || SSL_accept(ssl.get()) != 1) continue;
    std::string head;
    char buffer[4096];
    // One read may bring only part of the head, so reading goes on to the blank line, with a cap
    // near 64 KiB. A request body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string path = request_path(head);
    // Logged before the answer goes out, so a client that has its reply finds its request already
    // counted.
    auto log = std::make_shared<std::vector<std::string>>(*requested_.load());
    log->push_back(path);
    requested_.store(std::move(log));

    const auto routes = routes_.load();
    const auto found = routes->find(path);
    const std::string answer =
        response_bytes(found != routes->end() ? found->second : Reply{404, {}, "not found"});
    std::string_view rest = answer;
    while (!rest.empty()) {
      // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB; 2.5 MiB
      // needs at least three.
      const int sent = SSL_write(ssl.get(), rest.data(),
                                 static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)));
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Tells the client that the stream ended on purpose rather than being cut off. ssl is then
    // freed before socket, which was declared earlier.
    SSL_shutdown(ssl.get());
  }
}

}  // namespace kw::test

#endif  // KW_TEST_TLS
