// The manifest format: the client and patch manifests that list the game client's files, how
// one is fetched, read and written (the reader and kwpack's writer share the key names), which
// form of a listed file is downloaded from where, and how a listed path becomes a file inside
// the client folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/result.hpp"
#include "updater/freshness.hpp"
#include "updater/minisign.hpp"

namespace kw {

// Where the block index of an entry's file lies (see block_index.hpp), and what it must be.
struct DeltaRef {
  std::string url;
  std::uint64_t size = 0;
  platform::Sha256Digest sha256{};
  bool operator==(const DeltaRef&) const = default;
};

struct FileEntry {
  std::string path;  // relative to the client folder, "/" or "\" as separators
  std::optional<std::uint64_t> size;
  std::optional<std::string> url;
  std::optional<std::uint64_t> download_size;
  std::optional<std::string> xz_url;
  std::optional<std::uint64_t> xz_size;
  // Of the finished file; given exactly when the manifest is hashed (an object key only).
  std::optional<platform::Sha256Digest> sha256;
  // In hashed manifests only (an object key): the block index that lets a changed file be
  // built from the one the client folder holds.
  std::optional<DeltaRef> delta;
};

struct Manifest {
  std::optional<std::string> version;
  std::optional<std::string> base_url;
  std::vector<FileEntry> files;
  // The document declares "hash": "sha256", so that every entry carries its file's digest. A
  // document without it is read as if no entry held a digest, whatever the entries hold.
  bool hashed = false;
  // The times its signature names, when it was fetched with a public key (not part of the text).
  std::optional<SignedTimes> signed_times;
  // Base addresses that stand in for base_url, each serving the same files below it (an object
  // key only). Only a hashed document has mirrors: its digests vouch for bytes from anywhere.
  std::vector<std::string> mirrors;
  // The document is not hashed but names mirrors, which are left unread.
  bool mirrors_ignored = false;
};

inline constexpr std::size_t max_mirrors = 16;

// Why `mirror` cannot stand in for `base_url` (none: it can): it is not an absolute http or https
// address, holds a user, a query or a fragment, or is http under an https base.
std::optional<std::string> mirror_fault(std::string_view mirror,
                                        const std::optional<std::string>& base_url);

// Reads a manifest text: an object, or an array taking the fields by position (for the manifest
// and for each entry). The failure text is the JSON reader's fault, with line and column. The
// mirrors of a hashed document are at most max_mirrors absolute http or https addresses without
// user, query or fragment, and https ones when base_url is https.
Result<Manifest> parse_manifest(std::string_view text);

// The document text kwpack publishes: an object, two-space indented, keys in the order of the
// reader's positions, a key only when its field is given ("hash" and "sha256" when hashed,
// then "mirrors" when there are any).
// Fails on a text that is not valid UTF-8.
Result<std::string> manifest_text(const Manifest& manifest);

// 64 lowercase hex digits, as manifests write a digest.
std::string sha256_hex(const platform::Sha256Digest& digest);

class HttpAgent;

// GET and read. An HTTP failure keeps the HTTP text; a JSON fault reads "манифест: {}". With
// public keys (minisign's "RW..." texts, apart by commas) the document counts only with a
// signature by one of them at "{url}.minisig" over the exact bytes received, whose trusted comment
// names the address's file name, the document's version and a timestamp, and only when it lists
// its files' digests; anything less is "манифест: подпись не прошла проверку". Whether the
// signature is fresh is the caller's to judge, from signed_times.
// The first form uses a fresh agent with the product's settings.
Result<Manifest> fetch_manifest(std::string_view url, std::string_view public_key = {});
Result<Manifest> fetch_manifest(const HttpAgent& agent, std::string_view url,
                                std::string_view public_key = {});

// The checks of a signed document, one by one, for fetch_manifest and kwpack check: the signature
// text by one of the keys `public_key` over the exact bytes of `document`, whose trusted comment
// names the file name of `url`; then, once the document has been read, that it is signed as its
// version, lists its digests and names a timestamp (kept in signed_times).
Result<minisign::Signature> check_manifest_signature(std::string_view public_key,
                                                     std::string_view url,
                                                     std::string_view signature_text,
                                                     std::string_view document);
Result<void> check_signed_manifest(const minisign::Signature& signature, Manifest& manifest);

// The key manifests are checked with: the update key in a build with signed manifests, else
// none (empty).
std::string_view manifest_public_key();

// The file name a manifest signature names for a document at `url`: the last part of its path.
std::string manifest_file_name(std::string_view url);

// The identity of an entry's file: "\" as "/", ASCII letters in lower case, nothing else changed.
std::string path_key(std::string_view path);

// The address of the plain file: `url`, else a path that is itself an http(s) address, else the
// base and the path joined by exactly one "/". `base` is the manifest's base_url or "".
std::string entry_url(const FileEntry& entry, std::string_view base);

// Which form of an entry's file is fetched and how many bytes that transfer carries.
struct TransferForm {
  std::optional<std::string> xz_url;  // the xz form, fetched from here; none: the plain form
  std::uint64_t size = 0;
};
// The xz form when xz_url and a non-zero xz_size are given; else the plain form, whose size is
// download_size when non-zero, else size, else 0.
TransferForm transfer_form(const FileEntry& entry);

// The file an entry's path names inside the client folder, or none for a path that is rooted,
// climbs out, names a drive, a stream or a device, or names the folder itself. The result always
// starts with client_dir.
std::optional<std::filesystem::path> resolve_client_path(const std::filesystem::path& client_dir,
                                                         std::string_view path);
// The same decision, as the relative UTF-8 text ("a/b/c", parts joined by "/") that
// resolve_client_path appends; for callers that look at many files and keep one buffer.
std::optional<std::string> client_relative_path(std::string_view path);

}  // namespace kw
