// kwpack keygen and kwpack sign: the operator's key pair for launcher updates, and the signed
// launcher version record. Keys and signatures are in minisign's formats, so the minisign tool
// can check what kwpack signs, and kwpack can use a key made by `minisign -G -W`:
//   public key  "Ed" key_id[8] public_key[32]
//   secret key  "Ed" kdf[2] "B2" salt[32] opslimit[8] memlimit[8] key_id[8] secret_key[64]
//               checksum[32], kdf "\0\0" (not encrypted), checksum = BLAKE2b-256 of "Ed" key_id
//               secret_key
//   signature   "ED" key_id[8] Ed25519(BLAKE2b-512(file))[64], then the trusted comment and
//               Ed25519(signature || trusted comment)
// each as one base64 line under an "untrusted comment: " line.
// Exit status 0: written; 2: wrong arguments or unusable inputs; 1: writing failed.
//
// Index of this file:
// [SECTION] Secrets in memory
// [SECTION] Key files
// [SECTION] Signatures
// [SECTION] Commands
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "build_settings.hpp"
#include "commands.hpp"
#include "exe_version.hpp"
#include "help.hpp"
#include "output_file.hpp"
#include "platform/platform.hpp"
#include "signing.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/url.hpp"

namespace kw::kwpack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view comment_prefix = "untrusted comment: ";

using KeyId = std::array<unsigned char, 8>;

// [SECTION] Secrets in memory

// Secret bytes are wiped when they go out of scope.
template <std::size_t N>
struct SecretBytes {
  std::array<unsigned char, N> bytes{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
};

struct SecretString {
  std::string text;
  SecretString() = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { sodium_memzero(text.data(), text.size()); }
};

// [SECTION] Key files

// Offsets in the secret key; the salt and the two limits between chk_alg and key_id are only
// read for a password-protected key.
namespace layout {
constexpr std::size_t kdf = 2, chk_alg = 4, key_id = 54, secret = 62, checksum = 126, size = 158;
}

struct SecretKey {
  KeyId key_id{};
  SecretBytes<crypto_sign_SECRETKEYBYTES> secret;  // seed followed by the public key
};

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

void key_checksum(const KeyId& key_id, const unsigned char* secret, unsigned char* checksum) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, key_id.data(), key_id.size());
  crypto_generichash_update(&state, secret, crypto_sign_SECRETKEYBYTES);
  crypto_generichash_final(&state, checksum, crypto_generichash_BYTES);
}

// The base64 line under the comment line of a minisign file.
Result<std::string_view> payload_line(std::string_view text) {
  if (!text.starts_with(comment_prefix))
    return Failure{"not a minisign file (no \"untrusted comment:\" line)"};
  const std::size_t start = text.find('\n');
  if (start == std::string_view::npos) return Failure{"not a minisign file (one line only)"};
  std::string_view line = text.substr(start + 1);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

Result<void> load_secret_key(const fs::path& file, SecretKey& key) {
  SecretString text;
  // A pipe too, so that the key may come from a password store without touching the disk.
  Result<std::string> read = platform::read_file(file, UINT64_MAX, platform::File::Mode::read_any);
  if (!read) return Failure{read.error()};
  text.text = std::move(*read);
  Result<std::string_view> line = payload_line(text.text);
  if (!line) return Failure{line.error()};

  SecretBytes<layout::size> raw;
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), line->data(), line->size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != line->data() + line->size() || length != layout::size)
    return Failure{"not a minisign secret key"};
  const unsigned char* b = raw.data();
  if (b[0] != 'E' || b[1] != 'd') return Failure{"not an Ed25519 minisign secret key"};
  if (b[layout::kdf] != 0 || b[layout::kdf + 1] != 0)
    return Failure{
        "the key is password-protected; kwpack reads only keys without a password (kwpack keygen, "
        "minisign -G -W)"};
  if (b[layout::chk_alg] != 'B' || b[layout::chk_alg + 1] != '2')
    return Failure{"unknown checksum algorithm"};
  std::copy_n(b + layout::key_id, key.key_id.size(), key.key_id.begin());
  std::copy_n(b + layout::secret, key.secret.size(), key.secret.data());

  // minisign 0.11 leaves the checksum of a key without a password all zero.
  const unsigned char* stored = b + layout::checksum;
  SecretBytes<crypto_generichash_BYTES> expected;
  key_checksum(key.key_id, key.secret.data(), expected.data());
  static constexpr std::array<unsigned char, crypto_generichash_BYTES> zero{};
  if (sodium_memcmp(stored, expected.data(), expected.size()) != 0 &&
      sodium_memcmp(stored, zero.data(), zero.size()) != 0)
    return Failure{"the key is damaged (its checksum does not match)"};
  return {};
}

// [SECTION] Signatures

Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> hash_file(const fs::path& path) {
  Result<platform::File> file = platform::File::open(path, platform::File::Mode::read);
  if (!file) return Failure{file.error()};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    Result<std::size_t> got = file->read(buffer.data(), buffer.size());
    if (!got) return Failure{got.error()};
    if (*got == 0) break;
    crypto_generichash_update(&state, buffer.data(), *got);
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// The four lines of a minisign signature file over a prehashed ("ED") file.
Result<std::string> signature_text(const SecretKey& key, const std::array<unsigned char, 64>& hash,
                                   const std::string& trusted_comment) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.secret.data());
  // The public half travels inside the secret key; a key whose halves disagree would publish
  // signatures that no launcher accepts.
  const unsigned char* public_key = key.secret.data() + crypto_sign_SEEDBYTES;
  if (crypto_sign_verify_detached(signature.data(), hash.data(), hash.size(), public_key) != 0)
    return Failure{"the key is damaged (its public half does not match)"};

  std::vector<unsigned char> raw;
  raw.reserve(2 + key.key_id.size() + signature.size());
  raw.push_back('E');
  raw.push_back('D');
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), signature.begin(), signature.end());
  std::vector<unsigned char> global;
  global.reserve(signature.size() + trusted_comment.size());
  global.insert(global.end(), signature.begin(), signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
  crypto_sign_detached(global_signature.data(), nullptr, global.data(), global.size(),
                       key.secret.data());

  return std::string(comment_prefix) + "signature from kwpack secret key\n" +
         base64(raw.data(), raw.size()) + "\ntrusted comment: " + trusted_comment + "\n" +
         base64(global_signature.data(), global_signature.size()) + "\n";
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string timestamp_field() { return "timestamp:" + std::to_string(now()); }

}  // namespace

// [SECTION] Commands

Result<std::int64_t> expiry_duration(std::string_view text) {
  const Failure malformed{"--expires-in " + std::string(text) +
                          ": give whole days or hours, as 30d or 12h"};
  if (text.size() < 2 || (text.back() != 'd' && text.back() != 'h')) return malformed;
  const std::int64_t unit = text.back() == 'd' ? 24 * 60 * 60 : 60 * 60;
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '-')
    return malformed;
  constexpr std::int64_t ten_years = 3653ll * 24 * 60 * 60;
  if (count < 1 || count > ten_years / unit)
    return Failure{"--expires-in " + std::string(text) + ": from 1h to 3653d"};
  return count * unit;
}

Result<std::string> manifest_signature(const fs::path& key_file, std::string_view bytes,
                                       std::string_view file_name,
                                       const std::optional<std::string>& version,
                                       std::optional<std::int64_t> expires_in) {
  if (has_line_break(file_name) || (version && has_line_break(*version)))
    return Failure{"the file name and the version must be one line each"};
  if (sodium_init() < 0) return Failure{"libsodium failed to start"};
  SecretKey key;
  if (Result<void> loaded = load_secret_key(key_file, key); !loaded)
    return Failure{platform::path_to_utf8(key_file) + ": " + loaded.error()};
  const std::string key_name = platform::path_to_utf8(key_file);
  const unsigned char* public_key = key.secret.data() + crypto_sign_SEEDBYTES;
  if (const std::string warning =
          foreign_key_warning(key_name, minisign::key_id_hex(key.key_id), public_key, "manifests",
                              "take manifests without looking at a signature");
      !warning.empty())
    platform::write_diagnostic(warning);
  else if (manifest_public_key().empty())
    platform::write_diagnostic(
        "kwpack: warning: this build's launchers take manifests without looking at a signature "
        "(KW_SIGNED_MANIFESTS is off)");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  // The launcher takes a document only under the file name and the version signed here.
  const std::int64_t signed_at = now();
  std::string comment =
      "timestamp:" + std::to_string(signed_at) + "\tfile:" + std::string(file_name);
  if (version) comment += "\tversion:" + *version;
  comment += "\thashed";
  // A launcher reads nothing from the document after this time: a server that keeps serving an
  // old release is noticed.
  if (expires_in) comment += "\texpires:" + std::to_string(signed_at + *expires_in);
  Result<std::string> text = signature_text(key, hash, comment);
  if (!text) return Failure{platform::path_to_utf8(key_file) + ": " + text.error()};
  return text;
}

int run_sign_manifest(std::span<const std::string> args) {
  Result<Args> parsed = parse_args(args, 1, {"--key", "--expires-in"}, {}, {"--key"});
  if (!parsed) return usage_error(parsed.error(), sign_manifest_help.usage);
  std::optional<std::int64_t> expires_in;
  if (const auto given = parsed->option("--expires-in")) {
    Result<std::int64_t> duration = expiry_duration(*given);
    if (!duration) return usage_error(duration.error(), sign_manifest_help.usage);
    expires_in = *duration;
  }
  const std::string& name = parsed->positional[0];
  const fs::path file = platform::path_from_utf8(name);
  Result<std::string> bytes = platform::read_file(file);
  if (!bytes) {
    platform::write_diagnostic("kwpack: " + name + ": " + bytes.error());
    return 2;
  }
  // Read as the launcher reads it: a document it would refuse is not worth a signature.
  Result<Manifest> manifest = parse_manifest(*bytes);
  if (!manifest) {
    platform::write_diagnostic("kwpack: " + name + ": " + manifest.error());
    return 2;
  }
  if (!manifest->hashed) {
    platform::write_diagnostic("kwpack: " + name + ": " + std::string(unhashed_signature_refused) +
                               "; make it with kwpack manifest or patch, without --no-hash");
    return 2;
  }
  Result<std::string> signature =
      manifest_signature(platform::path_from_utf8(*parsed->option("--key")), *bytes,
                         platform::path_to_utf8(file.filename()), manifest->version, expires_in);
  if (!signature) {
    platform::write_diagnostic("kwpack: " + signature.error());
    return 2;
  }
  if (Result<void> written =
          write_file_replacing(platform::path_from_utf8(name + ".minisig"), *signature);
      !written) {
    platform::write_diagnostic("kwpack: " + written.error());
    return 1;
  }
  platform::write_diagnostic("kwpack: wrote " + name + ".minisig");
  return 0;
}

int run_keygen(std::span<const std::string> args) {
  Result<Args> parsed = parse_args(args, 0, {"--out"}, {}, {"--out"});
  if (!parsed) return usage_error(parsed.error(), keygen_help.usage);
  const std::string name = *parsed->option("--out");
  const std::string pub_name = name + ".pub", key_name = name + ".key";
  const fs::path pub_path = platform::path_from_utf8(pub_name),
                 key_path = platform::path_from_utf8(key_name);
  for (const std::string& existing : {pub_name, key_name}) {
    if (platform::file_info(platform::path_from_utf8(existing))) {
      platform::write_diagnostic("kwpack: " + existing + " exists; keygen never replaces a key");
      return 2;
    }
  }
  if (sodium_init() < 0) {
    platform::write_diagnostic("kwpack: libsodium failed to start");
    return 1;
  }

  SecretKey key;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_keypair(public_key.data(), key.secret.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());

  std::vector<unsigned char> pub_raw{'E', 'd'};
  pub_raw.insert(pub_raw.end(), key.key_id.begin(), key.key_id.end());
  pub_raw.insert(pub_raw.end(), public_key.begin(), public_key.end());
  const std::string public_line = base64(pub_raw.data(), pub_raw.size());

  SecretBytes<layout::size> raw;  // salt and limits stay zero: nothing is derived from a password
  unsigned char* b = raw.data();
  b[0] = 'E', b[1] = 'd', b[layout::chk_alg] = 'B', b[layout::chk_alg + 1] = '2';
  std::copy(key.key_id.begin(), key.key_id.end(), b + layout::key_id);
  std::copy_n(key.secret.data(), key.secret.size(), b + layout::secret);
  key_checksum(key.key_id, key.secret.data(), b + layout::checksum);
  SecretString key_text;
  key_text.text =
      std::string(comment_prefix) + "kwpack secret key, not password-protected: keep it offline\n";
  key_text.text += base64(raw.data(), raw.size());
  key_text.text += '\n';

  const std::string pub_text = std::string(comment_prefix) + "minisign public key " +
                               minisign::key_id_hex(key.key_id) + "\n" + public_line + "\n";
  if (Result<void> written = write_private_file(key_path, key_text.text); !written) {
    platform::write_diagnostic("kwpack: " + written.error());
    return 1;
  }
  if (Result<void> written = write_file_replacing(pub_path, pub_text); !written) {
    (void)platform::remove_file(key_path);  // half a pair is of no use: both or neither
    platform::write_diagnostic("kwpack: " + written.error());
    return 1;
  }
  std::printf("%s\n", public_line.c_str());
  platform::write_diagnostic("kwpack: wrote " + pub_name + " and " + key_name +
                             "; build the launcher with -DKW_UPDATE_PUBLIC_KEY=" + public_line);
  return 0;
}

int run_sign(std::span<const std::string> args) {
  Result<Args> parsed =
      parse_args(args, 1, {"--key", "--version", "--url", "--out"}, {}, {"--key", "--version"});
  if (!parsed) return usage_error(parsed.error(), sign_help.usage);
  const std::string& exe_name = parsed->positional[0];
  const std::string key_name = *parsed->option("--key");
  const fs::path exe = platform::path_from_utf8(exe_name);
  const std::string file_name = platform::path_to_utf8(exe.filename());

  // Without --url the launcher downloads from its own launcher_url.
  const std::string url = parsed->option("--url").value_or("");
  if (!url.empty() && (!url.starts_with("https://") || !parse_web_url(url)))
    return usage_error(
        "--url must be an https:// address: the launcher downloads its update only over https",
        sign_help.usage);

  // The version signed is the one the build carries: the launcher installs a build only under
  // that number, so a record can neither replay an older build nor name one that never stops
  // updating.
  Result<std::string> bytes = platform::read_file(exe);
  if (!bytes) {
    platform::write_diagnostic("kwpack: " + exe_name + ": " + bytes.error());
    return 2;
  }
  Result<std::string> carried = executable_version(*bytes);
  if (!carried) {
    platform::write_diagnostic("kwpack: " + exe_name + ": " + carried.error());
    return 2;
  }
  const std::string version = *carried;
  const std::uint64_t size = bytes->size();
  bytes->clear();
  if (const std::string given = *parsed->option("--version"); given != version) {
    platform::write_diagnostic("kwpack: " + exe_name + " carries version " + version + ", not " +
                               given);
    return 2;
  }
  if (has_line_break(version) || has_line_break(file_name))
    return usage_error("the version and the file name must be one line each", sign_help.usage);
  if (sodium_init() < 0) {
    platform::write_diagnostic("kwpack: libsodium failed to start");
    return 1;
  }

  SecretKey key;
  if (Result<void> loaded = load_secret_key(platform::path_from_utf8(key_name), key); !loaded) {
    platform::write_diagnostic("kwpack: " + key_name + ": " + loaded.error());
    return 2;
  }
  if (const std::string warning = foreign_key_warning(
          key_name, minisign::key_id_hex(key.key_id), key.secret.data() + crypto_sign_SEEDBYTES,
          "launcher updates", "install no launcher update");
      !warning.empty())
    platform::write_diagnostic(warning);
  const auto hash = hash_file(exe);
  if (!hash) {
    platform::write_diagnostic("kwpack: " + exe_name + ": " + hash.error());
    return 2;
  }
  const std::string trusted_comment =
      timestamp_field() + "\tfile:" + file_name + "\tversion:" + version + "\thashed";
  Result<std::string> signature = signature_text(key, *hash, trusted_comment);
  if (!signature) {
    platform::write_diagnostic("kwpack: " + key_name + ": " + signature.error());
    return 2;
  }

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["version"] = version;
  if (!url.empty()) record["url"] = url;
  record["size"] = size;
  record["signature"] = *signature;
  std::string text;
  try {
    text = record.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    platform::write_diagnostic(std::string("kwpack: ") + e.what());
    return 2;
  }
  const std::optional<std::string> out = parsed->option("--out");
  if (Result<void> written = write_output(out, text); !written) {
    platform::write_diagnostic("kwpack: " + written.error());
    return 1;
  }
  if (out)
    platform::write_diagnostic("kwpack: wrote " + *out + " for " + exe_name + ", version " +
                               version);
  return 0;
}

}  // namespace kw::kwpack
