// Manifests: reading under the strict JSON rules and writing (every key name once, here), entry
// addresses and transfer forms, and the mapping of listed paths into the client folder.
//
// Index of this file:
// [SECTION] Reading
// [SECTION] Writing
// [SECTION] Fetching and the signature check
// [SECTION] Paths, addresses and transfer forms
#include "updater/manifest.hpp"

#include <algorithm>
#include <array>

#include <kw/build_config.hpp>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "updater/http.hpp"
#include "updater/json_reader.hpp"
#include "updater/minisign.hpp"
#include "updater/text.hpp"
#include "updater/url.hpp"

namespace kw {

namespace {

// A real client has some thousands of files. An entry takes 200 to 250 bytes in memory, and a
// manifest of short entries could otherwise list over a million in its 10 MiB: with this bound
// reading any manifest stays well under 64 MiB.
constexpr json::ArrayLimit max_manifest_files{100'000, false, "files"};

// The format's key names, for the reader and the writer alike.
namespace key {
constexpr std::string_view version = "version", base_url = "base_url", hash = "hash",
                           mirrors = "mirrors", files = "files";
constexpr std::string_view path = "path", size = "size", url = "url",
                           download_size = "download_size", xz_url = "xz_url", xz_size = "xz_size",
                           sha256 = "sha256", delta = "delta";
}  // namespace key
constexpr std::string_view hash_sha256 = "sha256";

bool is_hash_name(std::string_view text) { return text == hash_sha256; }

// [SECTION] Reading

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}

platform::Sha256Digest digest_of_hex(std::string_view hex) {
  platform::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<unsigned char>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  return digest;
}

// The delta object of a hashed entry: its address and digest must be given; an index without
// its size is never fetched (no index has 0 bytes).
void read_delta(json::ObjectReader& r, FileEntry& entry) {
  const std::optional<json::Value> value = r.keyed(key::delta);
  if (!value || value->kind() == json::Value::Kind::null) return;
  DeltaRef delta;
  std::optional<std::uint64_t> size;
  std::optional<std::string> hex;
  json::read_object(*value, key::delta, [&](json::ObjectReader& d) {
    d.require(key::url, delta.url);
    d.field(key::size, size);
    d.keyed_field(key::sha256, hex, true, is_sha256_hex, "64 lowercase hex digits");
  });
  if (value->failed() || !hex) return;
  delta.size = size.value_or(0);
  delta.sha256 = digest_of_hex(*hex);
  entry.delta = std::move(delta);
}

void read_entry(json::Value value, FileEntry& entry, bool hashed) {
  // The calls' order is the order of the positional form.
  json::read_record(value, "file entry", [&](json::ObjectReader& r) {
    r.require(key::path, entry.path);
    r.field(key::size, entry.size);
    r.field(key::url, entry.url);
    r.field(key::download_size, entry.download_size);
    r.field(key::xz_url, entry.xz_url);
    r.field(key::xz_size, entry.xz_size);
    if (hashed) {
      // An entry given by position has no place for a digest, so a hashed document lists its
      // entries as objects.
      if (value.kind() == json::Value::Kind::array)
        return value.fail("file entry: a hashed manifest lists its entries as objects");
      std::optional<std::string> hex;
      r.keyed_field(key::sha256, hex, true, is_sha256_hex, "64 lowercase hex digits");
      if (hex) entry.sha256 = digest_of_hex(*hex);
      read_delta(r, entry);
    }
  });
}

// Windows opens these names (with any extension, in any case) as devices, wherever they appear.
bool is_device_name(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  const std::string upper = to_upper_ascii(stem);
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN",    "AUX",
                                                            "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : plain)
    if (upper == name) return true;
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";  // superscript 1, 2, 3
}

// A part that cannot name a file inside the folder on every target. Windows gives ':' three
// meanings (drive "C:x", stream "a:b", device "CON:") and strips trailing dots and spaces, so a
// part ending in them names another file there ("version.dll." is version.dll, past the check
// of the launcher's own names), and one made only of them ".." or the folder itself.
bool is_unsafe_part(std::string_view part) {
  if (part.find(':') != std::string_view::npos) return true;
  if (part.ends_with('.') || part.ends_with(' ')) return true;
  return is_device_name(part);
}

// Read once base_url is known. A document that is not hashed keeps its mirrors unread: a copy
// from elsewhere could not be checked.
void read_mirrors(json::ObjectReader& r, Manifest& manifest) {
  const std::optional<json::Value> value = r.keyed(key::mirrors);
  if (!value || value->kind() == json::Value::Kind::null) return;
  if (!manifest.hashed) {
    manifest.mirrors_ignored = value->size() > 0;
    return;
  }
  json::read_array(
      *value, "\"mirrors\"", manifest.mirrors,
      [&](json::Value element, std::string& mirror) {
        const auto text = element.text();
        if (!text) return element.fail("mirror: expected a string");
        if (auto fault = mirror_fault(*text, manifest.base_url))
          return element.fail("mirror: " + *fault);
        mirror = std::string(*text);
      },
      json::ArrayLimit{max_mirrors, false, "mirrors"});
}

}  // namespace

// A mirror stands in for the base as a prefix of addresses, and the error log names it: an
// address with a query or fragment could not be a prefix, and one with a user name or password
// would put them in the log. Under an https base a mirror must not lower the transport to http.
std::optional<std::string> mirror_fault(std::string_view mirror,
                                        const std::optional<std::string>& base_url) {
  const Result<Url> url = parse_web_url(mirror);
  if (!url) return "not an http or https address";
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return "a user, query or fragment";
  if (!base_url) return std::nullopt;
  const Result<Url> base = parse_web_url(*base_url);
  if (base && base->scheme == "https" && url->scheme != "https")
    return "http under an https base_url";
  return std::nullopt;
}

Result<Manifest> parse_manifest(std::string_view text) {
  Manifest manifest;
  Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_record(root, "document", [&](json::ObjectReader& r) {
      // Read first: it decides how the entries are read, wherever the key stands. Another kind
      // of digest than ours is a key we do not know: the document reads as one without digests.
      std::optional<std::string> hash;
      r.keyed_field_or_skip(key::hash, hash, is_hash_name);
      manifest.hashed = hash.has_value();
      r.field(key::version, manifest.version);
      r.field(key::base_url, manifest.base_url);
      r.field(
          key::files, manifest.files,
          [&](json::Value value, FileEntry& entry) { read_entry(value, entry, manifest.hashed); },
          max_manifest_files);
      read_mirrors(r, manifest);
    });
  });
  if (!read) return Failure{read.error()};
  return manifest;
}

// [SECTION] Writing

std::string sha256_hex(const platform::Sha256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

Result<std::string> manifest_text(const Manifest& manifest) {
  using nlohmann::ordered_json;
  const auto name = [](std::string_view k) { return std::string(k); };
  ordered_json doc = ordered_json::object();
  if (manifest.version) doc[name(key::version)] = *manifest.version;
  if (manifest.base_url) doc[name(key::base_url)] = *manifest.base_url;
  if (manifest.hashed) doc[name(key::hash)] = hash_sha256;
  if (manifest.hashed && !manifest.mirrors.empty()) doc[name(key::mirrors)] = manifest.mirrors;
  ordered_json files = ordered_json::array();
  for (const FileEntry& entry : manifest.files) {
    ordered_json e = ordered_json::object();
    e[name(key::path)] = entry.path;
    if (entry.size) e[name(key::size)] = *entry.size;
    if (entry.url) e[name(key::url)] = *entry.url;
    if (entry.download_size) e[name(key::download_size)] = *entry.download_size;
    if (entry.xz_url) e[name(key::xz_url)] = *entry.xz_url;
    if (entry.xz_size) e[name(key::xz_size)] = *entry.xz_size;
    if (manifest.hashed && entry.sha256) e[name(key::sha256)] = sha256_hex(*entry.sha256);
    if (manifest.hashed && entry.delta)
      e[name(key::delta)] = {{name(key::url), entry.delta->url},
                             {name(key::size), entry.delta->size},
                             {name(key::sha256), sha256_hex(entry.delta->sha256)}};
    files.push_back(std::move(e));
  }
  doc[name(key::files)] = std::move(files);
  try {
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Failure{e.what()};
  }
}

// [SECTION] Fetching and the signature check

// Checked before a byte of the document is read as JSON. The document's version is only known
// once it has been read, so that part of the comment is checked after.
Result<minisign::Signature> check_manifest_signature(std::string_view public_key,
                                                     std::string_view url,
                                                     std::string_view signature_text,
                                                     std::string_view document) {
  auto keys = minisign::parse_public_keys(public_key);
  if (!keys) return Failure{"update key: " + keys.error()};
  auto signature = minisign::parse_signature(signature_text);
  if (!signature) return Failure{signature.error()};
  const minisign::PublicKey& key = minisign::signing_key(*keys, *signature);
  if (keys->size() > 1 && key.key_id != signature->key_id) {
    std::string ids;
    for (const minisign::PublicKey& each : *keys)
      ids += (ids.empty() ? "" : ", ") + minisign::key_id_hex(each.key_id);
    return Failure{"key id mismatch: signed with key " + minisign::key_id_hex(signature->key_id) +
                   ", the keys are " + ids};
  }
  if (auto verified = minisign::verify_data(key, *signature, document); !verified)
    return Failure{verified.error()};
  const auto file = minisign::trusted_comment_field(signature->trusted_comment, "file");
  if (file != manifest_file_name(url)) {
    const std::string signed_document = minisign::signed_document_text(signature->trusted_comment);
    return Failure{
        "signed as " + std::string(file.value_or("no file")) + ", fetched as " +
        manifest_file_name(url) +
        (signed_document.empty() ? "" : " (the signature is of " + signed_document + ")")};
  }
  return signature;
}

Result<void> check_signed_manifest(const minisign::Signature& signature, Manifest& manifest) {
  const auto version = minisign::trusted_comment_field(signature.trusted_comment, "version");
  if (version != manifest.version)
    return Failure{"signed as version " + std::string(version.value_or("none")) +
                   ", the document says " + manifest.version.value_or("none")};
  // Sizes alone would let a mirror or a proxy swap a file's content under a valid signature.
  if (!manifest.hashed) return Failure{"the document lists no digests (\"hash\": \"sha256\")"};
  Result<SignedTimes> times = signed_times(signature.trusted_comment);
  if (!times) return Failure{times.error()};
  manifest.signed_times = *times;
  return {};
}

std::string_view manifest_public_key() {
  return build::signed_manifests() ? build::update_public_key() : std::string_view();
}

std::string manifest_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

Result<Manifest> fetch_manifest(std::string_view url, std::string_view public_key) {
  return fetch_manifest(*make_http_agent(), url, public_key);
}

Result<Manifest> fetch_manifest(const HttpAgent& agent, std::string_view url,
                                std::string_view public_key) {
  Result<std::string> text = http_get_text(agent, url);
  if (!text) return Failure{text.error()};
  const auto refused = [&](const std::string& why) {
    platform::write_diagnostic("manifest signature refused: " + std::string(url) + ": " + why);
    return Failure{"манифест: подпись не прошла проверку"};
  };
  std::optional<minisign::Signature> signature;
  if (!public_key.empty()) {
    Result<std::string> signature_text = http_get_text(agent, std::string(url) + ".minisig");
    if (!signature_text) return refused("signature: " + signature_text.error());
    auto checked = check_manifest_signature(public_key, url, *signature_text, *text);
    if (!checked) return refused(checked.error());
    signature = std::move(*checked);
  }
  Result<Manifest> manifest = parse_manifest(*text);
  if (!manifest) return Failure{"манифест: " + manifest.error()};
  if (signature)
    if (Result<void> bound = check_signed_manifest(*signature, *manifest); !bound)
      return refused(bound.error());
  return manifest;
}

// [SECTION] Paths, addresses and transfer forms

std::string path_key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    c = c == '\\' ? '/' : ascii_lower(c);
  }
  return key;
}

std::string entry_url(const FileEntry& entry, std::string_view base) {
  if (entry.url) return *entry.url;
  const std::string_view path = entry.path;
  if (path.starts_with("http://") || path.starts_with("https://")) return entry.path;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::size_t first = path.find_first_not_of('/');
  const std::string_view rest = first == std::string_view::npos ? "" : path.substr(first);
  std::string url;
  url.reserve(base.size() + 1 + rest.size());
  url += base;
  url += '/';
  url += rest;
  return url;
}

TransferForm transfer_form(const FileEntry& entry) {
  if (entry.xz_url && entry.xz_size.value_or(0) != 0) return {entry.xz_url, *entry.xz_size};
  if (entry.download_size.value_or(0) != 0) return {std::nullopt, *entry.download_size};
  return {std::nullopt, entry.size.value_or(0)};
}

std::optional<std::string> client_relative_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // A rooted path ("/x", "//host/share", "\\?\C:\x") or a NUL, which ends a path on every system.
  if (text.starts_with('/') || text.find('\0') != std::string::npos) return std::nullopt;
  // The checked parts joined by single "/". None holds a separator, a root or a drive, and the
  // first is not empty, so the joined text is relative and stays below the folder.
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || is_unsafe_part(part)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_dir,
                                                         std::string_view path) {
  const std::optional<std::string> relative = client_relative_path(path);
  if (!relative) return std::nullopt;
  std::filesystem::path local = platform::path_from_utf8(*relative);
  local.make_preferred();
  return client_dir / local;
}

}  // namespace kw
