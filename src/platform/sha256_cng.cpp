// SHA-256 on Windows: CNG (bcrypt.dll), which uses the processor's SHA extensions. The algorithm
// provider is opened once per process and shared by every hash; CNG allows that from any thread.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"

namespace kw::platform {

namespace {

[[noreturn]] void unavailable(NTSTATUS status) {
  std::fprintf(stderr, "SHA-256 unavailable from CNG (status 0x%08lx)\n",
               static_cast<unsigned long>(status));
  std::abort();
}

BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    const NTSTATUS status =
        ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) unavailable(status);
    return opened;
  }();
  return handle;
}

// The hash object's memory is CNG's own (no object buffer given), and the handle is reusable
// after each finish.
BCRYPT_HASH_HANDLE hash(void* state) { return static_cast<BCRYPT_HASH_HANDLE>(state); }

}  // namespace

Sha256::Sha256() {
  BCRYPT_HASH_HANDLE created = nullptr;
  const NTSTATUS status =
      ::BCryptCreateHash(provider(), &created, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG);
  if (!BCRYPT_SUCCESS(status)) unavailable(status);
  state_ = created;
}

Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) ::BCryptDestroyHash(hash(state_));
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

Sha256::~Sha256() {
  if (state_ != nullptr) ::BCryptDestroyHash(hash(state_));
}

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));  // CNG only reads the input
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    const NTSTATUS status = ::BCryptHashData(hash(state_), bytes, chunk, 0);
    if (!BCRYPT_SUCCESS(status)) unavailable(status);
    bytes += chunk;
    size -= chunk;
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  const NTSTATUS status =
      ::BCryptFinishHash(hash(state_), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) unavailable(status);
  return digest;
}

}  // namespace kw::platform
