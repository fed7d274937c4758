// Test signing in minisign's text formats with a key pair made by libsodium: what the operator's
// signer would publish, built here so that every test controls the key, the algorithm and the
// bytes signed.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kw::test {

struct SigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
};

// A fresh Ed25519 key pair with a random key id.
SigningKey make_signing_key();
// The base64 line "RW..." of the public key.
std::string public_key_line(const SigningKey& key);
// A complete signature file text over `data`: "ED" (BLAKE2b-512 of the data) when prehashed,
// else legacy "Ed". The default comment names the version the self-update tests publish.
std::string sign_text(const SigningKey& key, std::string_view data, bool prehashed = true,
                      std::string_view trusted_comment = "timestamp:1700000000\tfile:kestrelwind\tversion:0.2.0");

}  // namespace kw::test
