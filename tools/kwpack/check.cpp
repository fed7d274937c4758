// kwpack check: the operator's preflight of what is online, read as the players' launchers read
// it. The client manifest and the patch with their signatures (by the build's key or --pub):
// valid, bound to their file names and versions; every file they name at its address and on
// each mirror, with its size and SHA-256, read whole (or a sample of them); each xz copy decoded
// and compared with its file; each block index of the size and SHA-256 named, readable; a patch
// whose content changed since the last published one (--previous) under the same version;
// signatures expired; the launcher's own release (--launcher: launcher_release.cpp). Nothing is
// written. One line per problem, then a summary. Exit status 0: no problem; 1: some problem; 2:
// the arguments cannot be used. Warnings (a signature or a server certificate that ends soon:
// certificate_warning.cpp) leave the status alone: today's release works, and is fixed by
// signing again or renewing, not by publishing anew.
//
// Index of this file:
// [SECTION] Reading one file
// [SECTION] Documents
// [SECTION] The command
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "args.hpp"
#include "bounded_body.hpp"
#include "build_settings.hpp"
#include "certificate_warning.hpp"
#include "commands.hpp"
#include "help.hpp"
#include "launcher_release.hpp"
#include "platform/platform.hpp"
#include "updater/block_index.hpp"
#include "updater/decoders.hpp"
#include "updater/freshness.hpp"
#include "updater/http.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace kw::kwpack {

namespace {

// [SECTION] Reading one file

// Decoded bytes: counted and hashed, never kept.
class HashingOutput final : public DecodeOutput {
 public:
  std::span<char> space() override { return buffer_; }
  Result<void> commit(std::size_t size) override {
    hash_.update(buffer_.data(), size);
    size_ += size;
    if (size_ > limit_) return Failure{"longer than the manifest's size"};
    return {};
  }
  // Bytes that arrive as they are, without a decoder.
  Result<void> take(const char* data, std::size_t size) {
    hash_.update(data, size);
    size_ += size;
    if (size_ > limit_) return Failure{"longer than the manifest's size"};
    return {};
  }
  void limit_to(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t size() const { return size_; }
  platform::Sha256Digest digest() { return hash_.finish(); }

 private:
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  platform::Sha256 hash_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
};

enum class Form { plain, xz };

// One GET of a file as the launcher makes it: the plain form may come gzip-encoded, the xz form
// is decoded as it arrives.
class FileReader final : public HttpBodyHandler {
 public:
  FileReader(Form form, std::uint64_t limit) : form_(form) { out_.limit_to(limit); }

  bool on_response(const HttpResponseHead& head) override {
    std::string encoding = head.header("Content-Encoding").value_or("");
    for (char& c : encoding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (encoding.empty() || encoding == "identity") return true;
    if (form_ == Form::plain && encoding == "gzip") {
      gzip_.emplace();
      return true;
    }
    error_ = "sent with Content-Encoding " + encoding + ", which the launcher does not decode";
    return false;
  }
  bool on_body(const char* data, std::size_t size) override {
    transferred_ += size;
    Result<void> fed = form_ == Form::xz ? xz_.feed(data, size, out_)
                       : gzip_           ? gzip_->feed(data, size, out_)
                                         : out_.take(data, size);
    if (!fed) error_ = fed.error();
    return fed.ok();
  }
  // After the transfer: the decoder's end, or the first error.
  std::optional<std::string> finish() {
    if (error_) return error_;
    Result<void> ended = form_ == Form::xz ? xz_.finish(out_)
                         : gzip_           ? gzip_->finish()
                                           : Result<void>{};
    if (!ended) return ended.error();
    return std::nullopt;
  }
  std::uint64_t transferred() const { return transferred_; }
  HashingOutput& output() { return out_; }

 private:
  Form form_;
  HashingOutput out_;
  XzDecoder xz_;
  std::optional<GzipDecoder> gzip_;
  std::uint64_t transferred_ = 0;
  std::optional<std::string> error_;
};

// [SECTION] Documents

struct Document {
  std::string url;
  Manifest manifest;
};

class Check {
 public:
  Check(std::shared_ptr<HttpAgent> agent, std::optional<std::string> key)
      : agent_(std::move(agent)), key_(std::move(key)) {}

  void problem(const std::string& text) {
    platform::write_diagnostic("problem: " + text);
    ++problems_;
  }
  unsigned problems() const { return problems_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  void count_read(std::uint64_t bytes) { bytes_read_ += bytes; }

  // The document as the launcher takes it, or none after its problem lines.
  std::optional<Document> document(const std::string& url, SignedDocument kind) {
    Result<std::string> text = http_get_text(*agent_, url);
    if (!text) {
      problem(url + ": " + text.error());
      return std::nullopt;
    }
    bytes_read_ += text->size();
    std::optional<minisign::Signature> signature;
    if (key_) {
      const std::string signature_url = url + ".minisig";
      Result<std::string> signature_text = http_get_text(*agent_, signature_url);
      if (!signature_text) {
        problem(signature_url + ": " + signature_text.error() + refused_by_launcher);
      } else if (auto checked = check_manifest_signature(*key_, url, *signature_text, *text);
                 !checked) {
        problem(url + ": signature refused: " + checked.error() + refused_by_launcher);
      } else {
        signature = std::move(*checked);
      }
    }
    Result<Manifest> manifest = parse_manifest(*text);
    if (!manifest) {
      problem(url + ": манифест: " + manifest.error());
      return std::nullopt;
    }
    if (signature) {
      if (Result<void> bound = check_signed_manifest(*signature, *manifest); !bound)
        problem(url + ": signature refused: " + bound.error() + refused_by_launcher);
      else
        fresh(url, kind, *manifest->signed_times);
    }
    if (manifest->mirrors_ignored)
      platform::write_diagnostic("kwpack check: warning: " + url +
                                 " names mirrors but lists no digests: launchers use only its "
                                 "base_url");
    return Document{url, std::move(*manifest)};
  }

  // The entry's file at each address a launcher may fetch it from: the xz copy and the plain file
  // it falls back to, on the base and on every mirror; and its block index.
  void file(const FileEntry& entry, const Manifest& manifest) {
    if (!client_relative_path(entry.path)) {
      problem(entry.path +
              ": not a path inside the client folder (launchers pass it over: it is never "
              "downloaded)");
      return;
    }
    for (const std::string& server : servers(manifest)) {
      read(entry, on_server(entry_url(entry, manifest.base_url.value_or("")), manifest, server),
           Form::plain);
      if (const TransferForm form = transfer_form(entry); form.xz_url) {
        const std::string url = on_server(*form.xz_url, manifest, server);
        const std::uint64_t transferred = read(entry, url, Form::xz);
        if (transferred != 0 && transferred != form.size)
          problem(entry.path + ": " + url + " is " + std::to_string(transferred) +
                  " bytes, the manifest's xz_size says " + std::to_string(form.size));
      }
    }
    if (entry.delta) block_index(entry);
  }

 private:
  // The base (empty: the addresses as written) and each mirror, without trailing "/".
  static std::vector<std::string> servers(const Manifest& manifest) {
    std::vector<std::string> servers = {""};
    for (std::string mirror : manifest.mirrors) {
      while (mirror.ends_with('/')) mirror.pop_back();
      servers.push_back(std::move(mirror));
    }
    return servers;
  }
  // An address below the document's base, moved to a mirror as the launcher moves it; other
  // addresses stay where they are.
  static std::string on_server(const std::string& url, const Manifest& manifest,
                               const std::string& server) {
    std::string base = manifest.base_url.value_or("");
    while (base.ends_with('/')) base.pop_back();
    if (server.empty() || base.empty() || !url.starts_with(base)) return url;
    return server + url.substr(base.size());
  }

  // The index a launcher fetches to build a changed file from the one it has: of the size and
  // SHA-256 the entry names, and an index of a file of the entry's size.
  void block_index(const FileEntry& entry) {
    const DeltaRef& delta = *entry.delta;
    // The manifest's size bounds what is kept, and so does a ceiling far above any real index
    // (12 bytes a block of 8 KiB: 3 MiB for a 2 GiB file), whatever a document claims.
    constexpr std::uint64_t index_ceiling = 256ull * 1024 * 1024;
    BoundedBody reader(std::min(delta.size, index_ceiling), false);
    const HttpStreamResult result = http_get_stream(*agent_, delta.url, {}, reader);
    bytes_read_ += reader.bytes().size();
    const std::string where = entry.path + ": block index " + delta.url;
    if (result.error && !result.stopped_by_handler) {
      problem(where + ": " + http_error_text(*result.error) + delta_fallback);
      return;
    }
    platform::Sha256 hash;
    hash.update(reader.bytes().data(), reader.bytes().size());
    if (reader.too_long() || reader.bytes().size() != delta.size)
      problem(where + " is not the " + std::to_string(delta.size) + " bytes the manifest says" +
              delta_fallback);
    else if (hash.finish() != delta.sha256)
      problem(where + " has other bytes than the manifest's SHA-256" + delta_fallback);
    else if (Result<BlockIndex> index = parse_block_index(reader.bytes(), entry.size.value_or(0));
             !index)
      problem(where + ": " + index.error() + delta_fallback);
  }

  static constexpr const char* delta_fallback = " (launchers download the whole file instead)";
  static constexpr const char* refused_by_launcher =
      " (a launcher with signed manifests refuses the document)";

  // An expired signature is refused by every launcher; one about to expire soon will be. What a
  // player's launcher remembers of older releases is not known here.
  void fresh(const std::string& url, SignedDocument kind, const SignedTimes& times) {
    const std::int64_t now = unix_now();
    if (Result<void> checked = check_freshness(FreshnessState{}, kind, times, now); !checked)
      problem(url + ": " + checked.error() + refused_by_launcher);
    else if (times.expires && *times.expires - now < expiry_warning)
      platform::write_diagnostic("kwpack check: warning: " + url + ": its signature expires " +
                                 signed_date_text(*times.expires) + ": sign it again before");
  }
  static constexpr std::int64_t expiry_warning = 7 * 24 * 60 * 60;

  // The bytes transferred; 0 after a failed request.
  std::uint64_t read(const FileEntry& entry, const std::string& url, Form form) {
    FileReader reader(form, entry.size.value_or(std::numeric_limits<std::uint64_t>::max()));
    const std::vector<HttpHeader> headers = {
        {"Accept-Encoding", form == Form::plain ? "gzip" : "identity"}};
    const HttpStreamResult result = http_get_stream(*agent_, url, headers, reader);
    bytes_read_ += reader.transferred();
    const std::string where = entry.path + ": " + url;
    if (result.error && !result.stopped_by_handler) {
      problem(where + ": " + http_error_text(*result.error));
      return 0;
    }
    if (std::optional<std::string> failed = reader.finish()) {
      problem(where + ": " + *failed);
      return 0;
    }
    HashingOutput& out = reader.output();
    const char* what = form == Form::xz ? " decodes to " : " has ";
    if (entry.size && out.size() != *entry.size) {
      problem(where + what + std::to_string(out.size()) + " bytes, the manifest says " +
              std::to_string(*entry.size));
    } else if (entry.sha256 && out.digest() != *entry.sha256) {
      problem(where + (form == Form::xz ? " decodes to" : " has") +
              " other bytes than the manifest's SHA-256 (launchers refuse them: \"контрольная "
              "сумма не совпала\")");
    }
    return reader.transferred();
  }

  std::shared_ptr<HttpAgent> agent_;
  std::optional<std::string> key_;
  unsigned problems_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// The entries a launcher fetches, in its order: the client manifest's except those the patch
// replaces, then the patch's.
struct Listed {
  const FileEntry* entry;
  const Manifest* manifest;
};
std::vector<Listed> listed_files(const Document& client, const std::optional<Document>& patch) {
  std::unordered_set<std::string> patched;
  if (patch)
    for (const FileEntry& entry : patch->manifest.files) patched.insert(path_key(entry.path));
  std::vector<Listed> files;
  for (const FileEntry& entry : client.manifest.files)
    if (!patched.contains(path_key(entry.path))) files.push_back({&entry, &client.manifest});
  if (patch)
    for (const FileEntry& entry : patch->manifest.files)
      files.push_back({&entry, &patch->manifest});
  return files;
}

// A patch published again under its old version is never offered to the players who have that
// version, whatever it now holds.
void compare_with_previous(Check& check, const Document& patch, const Manifest& previous,
                           const std::string& previous_name) {
  if (patch.manifest.version != previous.version) return;
  Result<std::string> now = manifest_text(patch.manifest), before = manifest_text(previous);
  if (now && before && *now == *before) return;
  check.problem(patch.url + ": its content differs from " + previous_name +
                " under the same version " + patch.manifest.version.value_or("(none)") +
                ": players who have that version are never offered it (give it a new --version)");
}

// A whole number of at least `least`; none for anything else.
std::optional<std::uint64_t> parse_count(const std::string& text, std::uint64_t least) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < least)
    return std::nullopt;
  return value;
}

// Every address of the documents' servers, for the look at their certificates.
std::vector<std::string> server_urls(const std::optional<Document>& document) {
  if (!document) return {};
  std::vector<std::string> urls = {document->url};
  if (document->manifest.base_url) urls.push_back(*document->manifest.base_url);
  urls.insert(urls.end(), document->manifest.mirrors.begin(), document->manifest.mirrors.end());
  return urls;
}

}  // namespace

// [SECTION] The command

int run_check(std::span<const std::string> args) {
  Result<Args> parsed = parse_args(args, 0,
                                   {"--manifest", "--patch", "--pub", "--ca", "--sample",
                                    "--previous", "--launcher", "--cert-days"},
                                   {}, {"--manifest"});
  if (!parsed) return usage_error(parsed.error(), check_help.usage);
  const std::string manifest_url = *parsed->option("--manifest");
  const std::optional<std::string> patch_url = parsed->option("--patch");
  std::optional<std::uint64_t> sample;
  if (const auto text = parsed->option("--sample")) {
    sample = parse_count(*text, 1);
    if (!sample)
      return usage_error("--sample takes a number of files, 1 or more", check_help.usage);
  }
  std::int64_t certificate_days = default_certificate_days;
  if (const auto text = parsed->option("--cert-days")) {
    const std::optional<std::uint64_t> days = parse_count(*text, 0);
    if (!days || *days > 3650)
      return usage_error("--cert-days takes a number of days, 0 to 3650", check_help.usage);
    certificate_days = static_cast<std::int64_t>(*days);
  }

  // The key the signatures are checked with: --pub, else the one this build's launcher checks.
  std::optional<std::string> key;
  std::string key_source;
  // The keys the launcher's own updates are checked with: --pub, else the build's update keys.
  std::vector<minisign::PublicKey> launcher_keys = build_keys();
  if (const auto pub = parsed->option("--pub")) {
    Result<std::string> text = platform::read_file(platform::path_from_utf8(*pub), 64 * 1024,
                                                   platform::File::Mode::read_any);
    Result<minisign::PublicKey> parsed_key =
        text ? minisign::parse_public_key(*text)
             : Result<minisign::PublicKey>(Failure{text.error()});
    if (!parsed_key) {
      platform::write_diagnostic("kwpack: --pub " + *pub + ": " + parsed_key.error());
      return 2;
    }
    key = *text;
    key_source = "key " + minisign::key_id_hex(parsed_key->key_id) + " of " + *pub;
    launcher_keys = {*parsed_key};
  } else if (!manifest_public_key().empty()) {
    key = std::string(manifest_public_key());
    key_source = "the build's key " + build_key_id();
  }
  std::optional<Manifest> previous;
  if (const auto file = parsed->option("--previous")) {
    if (!patch_url) return usage_error("--previous needs --patch", check_help.usage);
    Result<std::string> text = platform::read_file(platform::path_from_utf8(*file));
    Result<Manifest> read = text ? parse_manifest(*text) : Result<Manifest>(Failure{text.error()});
    if (!read) {
      platform::write_diagnostic("kwpack: --previous " + *file + ": " + read.error());
      return 2;
    }
    previous = std::move(*read);
  }
  HttpSettings settings;
  if (const auto ca = parsed->option("--ca")) {
    if (Result<std::string> pem = platform::read_file(platform::path_from_utf8(*ca)); !pem) {
      platform::write_diagnostic("kwpack: --ca " + *ca + ": " + pem.error());
      return 2;
    }
    settings.ca_file = *ca;
  }

  platform::write_diagnostic("kwpack check: " + build_settings_text());
  platform::write_diagnostic(key ? "kwpack check: signatures checked with " + key_source
                                 : "kwpack check: signatures not checked (this kwpack's launcher "
                                   "takes manifests without them; give --pub to check them)");
  const std::shared_ptr<HttpAgent> agent = make_http_agent(settings);
  Check check(agent, key);
  std::optional<Document> client = check.document(manifest_url, SignedDocument::client);
  std::optional<Document> patch;
  if (patch_url) {
    patch = check.document(*patch_url, SignedDocument::patch);
    if (patch && previous)
      compare_with_previous(check, *patch, *previous, *parsed->option("--previous"));
  }
  std::uint64_t files_checked = 0, files_listed = 0;
  if (client) {
    const std::vector<Listed> files = listed_files(*client, patch);
    files_listed = files.size();
    // A sample is spread evenly over the list, the same files every time.
    const std::uint64_t count =
        sample ? std::min<std::uint64_t>(*sample, files.size()) : files.size();
    for (std::uint64_t i = 0; i < count; ++i) {
      const Listed& listed = files[static_cast<std::size_t>(i * files.size() / count)];
      check.file(*listed.entry, *listed.manifest);
      ++files_checked;
    }
  }
  std::vector<std::string> urls = server_urls(client);
  for (std::string& url : server_urls(patch)) urls.push_back(std::move(url));
  if (const auto record = parsed->option("--launcher")) {
    const LauncherFindings launcher = check_launcher_release(*agent, *record, launcher_keys);
    for (const std::string& note : launcher.notes)
      platform::write_diagnostic("kwpack check: " + note);
    for (const std::string& text : launcher.problems) check.problem(text);
    check.count_read(launcher.bytes_read);
    urls.insert(urls.end(), launcher.urls.begin(), launcher.urls.end());
  }
  if (certificate_days > 0)
    for (const std::string& warning :
         expiring_certificates(*agent, urls, unix_now(), certificate_days))
      platform::write_diagnostic("kwpack check: warning: " + warning);

  std::string summary = "kwpack check: " + std::to_string(files_checked) + " of " +
                        std::to_string(files_listed) + " files checked, " +
                        std::to_string(check.bytes_read()) + " bytes read: ";
  summary += check.problems() == 0 ? std::string("no problems")
                                   : std::to_string(check.problems()) +
                                         (check.problems() == 1 ? " problem" : " problems");
  platform::write_diagnostic(summary);
  return check.problems() == 0 ? 0 : 1;
}

}  // namespace kw::kwpack
