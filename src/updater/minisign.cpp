/*
 * Turns minisign's text forms of keys and signatures into fixed-size structs and checks content
 * against them with libsodium. The parsers split the text into lines, decode a base64 block into a
 * raw array and cut it up by offset. verify_file and verify_data differ only in where the bytes
 * come from: both go through verify_content, which tests key id, trusted comment and content in
 * that order and stops at the first failure. When the content check fails, the trusted comment,
 * verified by then, supplies the details of the error text.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/platform.hpp"

namespace kw::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t read_chunk = 64 * 1024;

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
  // non-negative results count as ready. The static keeps the first outcome; a failure is not
  // retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The lines of a text without their LF or CRLF ends; trailing empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, end + 1 would wrap from npos to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Exactly `size` bytes from standard, padded base64, nothing left over.
bool decode_base64(std::string_view text, unsigned char* out, std::size_t size) {
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot decode and still
  // reports success, so the last comparison is what refuses trailing characters. The length test
  // refuses short input.
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == size && end == text.data() + text.size();
}

// Hands the file to `consume` in pieces of at most 64 KiB; its first failure ends the reading.
Result<void> read_chunks(
    const std::filesystem::path& path,
    const std::function<Result<void>(const unsigned char*, std::size_t)>& consume) {
  auto file = platform::File::open(path, platform::File::Mode::read);
  if (!file) return Failure{file.error()};
  std::vector<unsigned char> buffer(read_chunk);
  for (;;) {
    auto got = file->read(buffer.data(), buffer.size());
    if (!got) return Failure{got.error()};
    // Zero bytes read is the end of the file, so consume is not called at all for an empty one.
    if (*got == 0) return {};
    if (auto consumed = consume(buffer.data(), *got); !consumed) return consumed;
  }
}

bool verify_detached(const std::array<unsigned char, 64>& signature, const unsigned char* message,
                     std::size_t size, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.key.data()) == 0;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const Failure malformed{"malformed public key"};
  std::vector<std::string_view> lines = lines_of(trim(text));
  // Any other pair of lines keeps its size of 2 and is refused below.
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return malformed;
  std::array<unsigned char, 2 + 8 + 32> raw{};
  if (!decode_base64(trim(lines[0]), raw.data(), raw.size())) return malformed;
  // Keys carry "Ed" only; the "ED" form that parse_signature also takes is a property of a
  // signature, not of its key.
  if (raw[0] != 'E' || raw[1] != 'd') return malformed;
  PublicKey key;
  // Layout of the 42 bytes: 0-1 algorithm, 2-9 key id, 10-41 key.
  std::copy_n(raw.begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw.begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<std::vector<PublicKey>> parse_public_keys(std::string_view text) {
  std::vector<PublicKey> keys;
  // With <=, an empty text or the empty piece after a trailing comma is still parsed and refused
  // as malformed, so a success holds at least one key, as signing_key needs. In a text shaped
  // "a,b" the pieces start at 0 and 2, and start = 4 ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    auto key = parse_public_key(text.substr(start, comma - start));
    if (!key) return Failure{key.error()};
    keys.push_back(*key);
    start = comma + 1;
  }
  if (keys.size() > max_public_keys)
    return Failure{"more than " + std::to_string(max_public_keys) + " public keys"};
  return keys;
}

// The result refers into keys and is valid only while that vector lives unchanged. Of two keys
// with the same id the first wins.
const PublicKey& signing_key(const std::vector<PublicKey>& keys, const Signature& signature) {
  const auto found = std::find_if(keys.begin(), keys.end(), [&](const PublicKey& key) {
    return key.key_id == signature.key_id;
  });
  return found != keys.end() ? *found : keys.front();
}

Result<Signature> parse_signature(std::string_view text) {
  const Failure malformed{"malformed signature"};
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix))
    return malformed;
  std::array<unsigned char, 2 + 8 + 64> raw{};
  // Unlike a public key, this line is not trimmed: a space at its end is refused.
  if (!decode_base64(lines[1], raw.data(), raw.size())) return malformed;
  Signature signature;
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
    return Failure{"unsupported signature algorithm"};
  signature.prehashed = raw[1] == 'D';
  std::copy_n(raw.begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(raw.begin() + 10, signature.signature.size(), signature.signature.begin());
  // Kept as written, spaces included: the global signature covers these bytes, and a trimmed copy
  // would fail the check.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  if (!decode_base64(lines[3], signature.global_signature.data(),
                     signature.global_signature.size()))
    return malformed;
  return signature;
}

namespace {

using Consume = std::function<Result<void>(const unsigned char*, std::size_t)>;

// The trusted comment has been checked by now, so what it names is what the key signed: most
// often an older document, whose signature file was not made again.
Failure other_bytes(const Signature& signature) {
  const std::string signed_document = signed_document_text(signature.trusted_comment);
  if (signed_document.empty()) return Failure{"bad signature"};
  return Failure{"bad signature: it signs other bytes (" + signed_document + ")"};
}

// `read` hands the signed content to its argument, in pieces.
Result<void> verify_content(const PublicKey& key, const Signature& signature,
                            const std::function<Result<void>(const Consume&)>& read_content) {
  if (!sodium_ready()) return Failure{"libsodium cannot be initialised"};
  // Compared before any signature check, so that a wrong key is reported with both ids and not as
  // a bad signature.
  if (signature.key_id != key.key_id)
    return Failure{"key id mismatch: signed with key " + key_id_hex(signature.key_id) +
                   ", the key is " + key_id_hex(key.key_id)};

  // The trusted comment is checked first: it is cheap, and a forged one means nothing else
  // about the signature can be believed either.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 signature bytes followed directly by the comment, which ties the
  // comment to this one signature.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify_detached(signature.global_signature, global.data(), global.size(), key))
    return Failure{"bad trusted comment signature"};

  if (signature.prehashed) {
    crypto_generichash_state state;
    // Unkeyed BLAKE2b at its largest output, 64 bytes. The length given here must equal the one
    // given to final, because BLAKE2b mixes it into its starting state.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    auto read = read_content([&](const unsigned char* data, std::size_t size) {
      crypto_generichash_update(&state, data, size);
      return Result<void>{};
    });
    if (!read) return read;
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (!verify_detached(signature.signature, hash.data(), hash.size(), key))
      return other_bytes(signature);
    return {};
  }

  std::vector<unsigned char> content;
  auto read = read_content([&](const unsigned char* data, std::size_t size) {
    // content never grows past the limit, so the subtraction cannot wrap. Exactly 16 MiB passes;
    // one byte more fails before its piece is copied.
    if (size > legacy_size_limit - content.size())
      return Result<void>(Failure{"legacy signature over a file larger than " +
                                  std::to_string(legacy_size_limit >> 20) + " MiB"});
    content.insert(content.end(), data, data + size);
    return Result<void>{};
  });
  if (!read) return read;
  if (!verify_detached(signature.signature, content.data(), content.size(), key))
    return other_bytes(signature);
  return {};
}

}  // namespace

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file) {
  // The file is opened only when verify_content calls this, after the key id and the trusted
  // comment have passed.
  return verify_content(key, signature,
                        [&](const Consume& consume) { return read_chunks(file, consume); });
}

Result<void> verify_data(const PublicKey& key, const Signature& signature, std::string_view data) {
  return verify_content(key, signature, [&](const Consume& consume) {
    return consume(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  });
}

std::string key_id_hex(const KeyId& key_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  // Runs from the last byte to the first: bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
  // Comparing before the decrement lets the unsigned index reach 0 without wrapping inside the
  // body.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    hex += digits[key_id[i] >> 4];
    hex += digits[key_id[i] & 0xF];
  }
  return hex;
}

std::string signed_document_text(std::string_view trusted_comment) {
  std::string text;
  const auto add = [&](std::string part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (const auto file = trusted_comment_field(trusted_comment, "file"))
    add("file " + std::string(*file));
  if (const auto version = trusted_comment_field(trusted_comment, "version"))
    add("version " + std::string(*version));
  if (const auto time = trusted_comment_field(trusted_comment, "timestamp")) {
    // Seconds since 1970 as minisign writes them; shown as a UTC date, else as written.
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(time->data(), time->data() + time->size(), seconds);
    // "12x" leaves end short of the field's end and a number beyond 64 bits sets error; both are
    // then shown as written.
    if (error == std::errc() && end == time->data() + time->size() &&
        seconds < 253402300800ull) {  // before the year 10000
      // For 90061 this is day 1 with 3661 seconds left, shown as 1970-01-02 01:01:01.
      const auto days = std::chrono::sys_days(std::chrono::days(seconds / 86400));
      const std::chrono::year_month_day date(days);
      const std::uint64_t of_day = seconds % 86400;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "signed %04d-%02u-%02u %02u:%02u:%02u UTC",
                    static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), static_cast<unsigned>(of_day / 3600),
                    static_cast<unsigned>(of_day / 60 % 60), static_cast<unsigned>(of_day % 60));
      add(stamp);
    } else {
      add("signed at " + std::string(*time));
    }
  }
  return text;
}

std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view key) {
  for (std::size_t start = 0; start <= comment.size();) {
    const std::size_t tab = std::min(comment.find('\t', start), comment.size());
    const std::string_view field = comment.substr(start, tab - start);
    // The size test demands a character after the colon and keeps the index in range. A field with
    // an empty value is skipped, so a later one with the same key can still match. For the key
    // "file" in "timestamp:5", a tab and "file:a", the second field starts at 12 and yields "a".
    if (field.size() > key.size() + 1 && field.starts_with(key) && field[key.size()] == ':')
      return field.substr(key.size() + 1);
    start = tab + 1;
  }
  return std::nullopt;
}

}  // namespace kw::minisign
