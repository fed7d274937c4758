/*
 * Builds keys and signature texts with libsodium. A key id drawn at random is written into both
 * the public key line and the signature block, which ties the two together. Signing is done twice
 * for each text: once over the data or its hash, then over that signature joined with the trusted
 * comment.
 */
#include "support/signing.hpp"

#include <sodium.h>

#include <vector>

namespace kw::test {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::array<unsigned char, 64> sign(const SigningKey& key, const unsigned char* data,
                                   std::size_t size) {
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, data, size, key.secret_key.data());
  return signature;
}

}  // namespace

SigningKey make_signing_key() {
  // libsodium must be initialised before use; repeated calls return 1, so making several keys is
  // fine.
  if (sodium_init() < 0) return {};
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string public_key_line(const SigningKey& key) {
  // 2 + 8 + 32 = 42 bytes, which base64 turns into 56 characters without padding.
  std::vector<unsigned char> raw{'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.public_key.begin(), key.public_key.end());
  return base64(raw.data(), raw.size());
}

std::string sign_text(const SigningKey& key, std::string_view data, bool prehashed,
                      std::string_view trusted_comment) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::array<unsigned char, 64> signature{};
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    signature = sign(key, hash.data(), hash.size());
  } else {
    signature = sign(key, bytes, data.size());
  }
  // The second letter tells a verifier whether to hash the data first, so it must agree with the
  // branch taken above.
  std::vector<unsigned char> raw{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), signature.begin(), signature.end());

  // Covers the 64 signature bytes followed by the comment, without its "trusted comment: " label.
  // Changing either breaks this second signature, while the untrusted line is covered by neither.
  std::vector<unsigned char> global(signature.begin(), signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global_signature = sign(key, global.data(), global.size());

  return "untrusted comment: signature from the kestrelwind tests\n" +
         base64(raw.data(), raw.size()) + "\ntrusted comment: " + std::string(trusted_comment) +
         "\n" + base64(global_signature.data(), global_signature.size()) + "\n";
}

}  // namespace kw::test
