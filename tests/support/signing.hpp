// Test signing in minisign's text formats with a key pair made by libsodium: what the operator's
// signer would publish, built here so that every test controls the key, the algorithm and the
// bytes signed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/versions.hpp"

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
// The trusted comment of a published build: the version the self-update tests publish, the
// next minor release after the own one.
inline const std::string& published_comment() {
  static const std::string comment =
      "timestamp:1700000000\tfile:kestrelwind\tversion:" + raised_version(1);
  return comment;
}

// A complete signature file text over `data`: "ED" (BLAKE2b-512 of the data) when prehashed,
// else legacy "Ed".
std::string sign_text(const SigningKey& key, std::string_view data, bool prehashed = true,
                      std::string_view trusted_comment = published_comment());

}  // namespace kw::test
