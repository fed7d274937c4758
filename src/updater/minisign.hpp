// minisign public keys and signatures: reading their text forms and checking a file against one.
// Ed25519 through libsodium. Two signature algorithms exist: "ED" signs the BLAKE2b-512 hash of
// the file, which we compute in a stream; legacy "Ed" signs the file itself, which libsodium can
// only check with the whole file in memory, so legacy signatures are refused for files larger
// than legacy_size_limit (current minisign makes "ED" signatures unless told -l).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw::minisign {

inline constexpr std::uint64_t legacy_size_limit = 16ull * 1024 * 1024;

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for legacy "Ed"
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;                       // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};  // over signature || trusted_comment
};

// The base64 line "RW..." of a public key, or the whole two-line key file; surrounding
// whitespace is ignored.
Result<PublicKey> parse_public_key(std::string_view text);
// Up to max_public_keys keys apart by commas (newest first), so that a launcher follows an
// operator through a change of key: a signature by any of them counts. Each is read as above.
inline constexpr std::size_t max_public_keys = 3;
Result<std::vector<PublicKey>> parse_public_keys(std::string_view text);
// The key of `keys` (never empty) whose id the signature names; else the first, whose check then
// fails with "key id mismatch".
const PublicKey& signing_key(const std::vector<PublicKey>& keys, const Signature& signature);
// The four lines of a signature file (LF or CRLF line ends; empty lines may follow).
Result<Signature> parse_signature(std::string_view text);
// Checks the key id, the global signature and the file's signature. Failure texts are short
// English phrases ("key id mismatch", "bad signature", ...) or the file error's text; a key id
// mismatch names both ids, and a signature of other bytes names what its (authentic) trusted
// comment says it signed: file name, version and time.
Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file);
// The same for bytes in memory.
Result<void> verify_data(const PublicKey& key, const Signature& signature, std::string_view data);

// A key id as minisign prints it: the 8 bytes read as a little-endian number, 16 hex digits.
std::string key_id_hex(const KeyId& key_id);

// What a trusted comment says was signed: "file F, version V, signed YYYY-MM-DD hh:mm:ss UTC",
// each part only when its field is there; empty when none is.
std::string signed_document_text(std::string_view trusted_comment);

// The value of one "key:value" field of a trusted comment (fields apart by tabs, as minisign
// writes "timestamp:…\tfile:…"); none when missing or empty.
std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view key);

}  // namespace kw::minisign
