// minisign public keys (one, or a list of the build's keys) and signatures, as the version
// record and the build deliver them, and the signed times of a trusted comment, on arbitrary
// texts. What reads must read again, the same, from its text written out anew.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/freshness.hpp"
#include "updater/minisign.hpp"

namespace kw::fuzz {
namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

template <class Array>
std::string_view bytes_of(const Array& array) {
  return {reinterpret_cast<const char*>(array.data()), array.size()};
}

void check_public_key(const minisign::PublicKey& key) {
  const std::string line =
      base64("Ed" + std::string(bytes_of(key.key_id)) + std::string(bytes_of(key.key)));
  for (const std::string& text : {line, "untrusted comment: minisign public key\n" + line + "\n"}) {
    const Result<minisign::PublicKey> again = minisign::parse_public_key(text);
    KW_FUZZ_CHECK(again && again->key_id == key.key_id && again->key == key.key);
  }
}

void check_signature(const minisign::Signature& signature) {
  // A comment that ends in CR reads back as a CRLF line end: no text gives it.
  if (signature.trusted_comment.ends_with('\r')) return;
  const std::string text =
      "untrusted comment: signature\n" +
      base64(std::string(signature.prehashed ? "ED" : "Ed") +
             std::string(bytes_of(signature.key_id)) + std::string(bytes_of(signature.signature))) +
      "\ntrusted comment: " + signature.trusted_comment + "\n" +
      base64(bytes_of(signature.global_signature)) + "\n";
  const Result<minisign::Signature> again = minisign::parse_signature(text);
  KW_FUZZ_CHECK(again && again->prehashed == signature.prehashed &&
                again->key_id == signature.key_id && again->signature == signature.signature &&
                again->trusted_comment == signature.trusted_comment &&
                again->global_signature == signature.global_signature);
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  const std::string_view text = as_text(data, size);
  if (const Result<minisign::PublicKey> key = minisign::parse_public_key(text))
    check_public_key(*key);
  if (const Result<minisign::Signature> signature = minisign::parse_signature(text))
    check_signature(*signature);
  if (const Result<std::vector<minisign::PublicKey>> keys = minisign::parse_public_keys(text)) {
    KW_FUZZ_CHECK(!keys->empty() && keys->size() <= minisign::max_public_keys);
    for (const minisign::PublicKey& key : *keys) check_public_key(key);
  }
  if (const Result<SignedTimes> times = signed_times(text)) {
    std::string comment = "timestamp:" + std::to_string(times->timestamp);
    if (times->expires) comment += "\texpires:" + std::to_string(*times->expires);
    const Result<SignedTimes> again = signed_times(comment);
    KW_FUZZ_CHECK(times->timestamp >= 0 && again && *again == *times);
  }
  return 0;
}
