// SHA-256 on POSIX: OpenSSL's libcrypto, whose code picks the processor's SHA extensions.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"

namespace kw::platform {

namespace {

EVP_MD_CTX* context(void* state) { return static_cast<EVP_MD_CTX*>(state); }

[[noreturn]] void unavailable() {
  std::fputs("SHA-256 unavailable from libcrypto\n", stderr);
  std::abort();
}

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) unavailable();
}

}  // namespace

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
  if (state_ == nullptr) unavailable();
  start(context(state_));
}

// The moved-from object is left with a null state: it may be destroyed or assigned to, but not
// updated or finished.
Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // EVP_MD_CTX_free ignores null, so a moved-from target needs no check, here or in the
    // destructor.
    EVP_MD_CTX_free(context(state_));
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(state_)); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty update returns early, so a null pointer with size 0 never reaches the library.
  if (size != 0 && EVP_DigestUpdate(context(state_), data, size) != 1) unavailable();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context(state_), digest.data(), &length) != 1 || length != digest.size())
    unavailable();
  // A finalised context takes no more data until it is initialised again; doing so here lets the
  // same object hash another message.
  start(context(state_));
  return digest;
}

}  // namespace kw::platform
