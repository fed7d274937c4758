// The launcher's release as its self-update sees it: the version record, then the build.
#include "launcher_release.hpp"

#include <kw/build_config.hpp>

#include <string_view>

#include "bounded_body.hpp"
#include "platform/platform.hpp"
#include "updater/launcher_record.hpp"
#include "updater/manifest.hpp"

namespace kw::kwpack {

namespace {

// Follows the path of a launcher's self-update over what is published: fetch the record, settle
// the address of the build, download it within a limit, then check status, length, first bytes and
// signature. Whatever goes wrong becomes a line in the findings. A fault that leaves nothing
// further to check returns early, while a wrong file type or a refused signature lets the run go
// on to its closing note. These suffixes add to a problem what players would see, and begin with a
// space because they are appended directly.
constexpr const char* download_refused = " (launchers: \"Не удалось скачать обновление лаунчера\")";
constexpr const char* update_refused = " (launchers: \"Не удалось обновить лаунчер\")";

bool starts_as_executable(std::string_view bytes) {
  // The octal escape ends after three digits; a hexadecimal \x7F would take the E that follows as
  // one more digit. Content shorter than the prefix simply does not match.
  return bytes.starts_with("MZ") || bytes.starts_with(std::string_view("\177ELF", 4));
}

}  // namespace

LauncherFindings check_launcher_release(const HttpAgent& agent, const std::string& record_url,
                                        const std::vector<minisign::PublicKey>& keys) {
  LauncherFindings found;
  found.urls.push_back(record_url);
  const auto problem = [&](const std::string& text) { found.problems.push_back(text); };
  if (!record_url.starts_with("https://")) {
    problem(record_url + ": not an https address: launchers never read it");
    return found;
  }
  Result<std::string> text = http_get_text(agent, record_url);
  if (!text) {
    problem(record_url + ": " + text.error() + " (launchers offer no update)");
    return found;
  }
  found.bytes_read += text->size();
  Result<Info> info = read_info(*text);
  if (!info) {
    problem(record_url + ": launcher version record: " + info.error() +
            " (launchers offer no update)");
    return found;
  }
  // The address is recorded before it is checked, so the findings name it even when it is refused
  // below.
  std::string url = info->url;
  if (url.empty()) {
    url = std::string(build::site_origin) + "/launcher/Kestrelwind.exe";
    found.notes.push_back("launcher: " + record_url +
                          " names no url: launchers download their launcher_url, by default " +
                          url);
  }
  found.urls.push_back(url);
  const std::string where = record_url + ": " + url;
  if (!url.starts_with("https://")) {
    problem(where + " is not an https address: launchers do not download it" + download_refused);
    return found;
  }
  // Checked before the download, so an oversized build costs no traffic. A size equal to the limit
  // passes.
  if (info->size && *info->size > default_launcher_size_limit) {
    problem(record_url + ": the size " + std::to_string(*info->size) + " is larger than the " +
            std::to_string(default_launcher_size_limit) + " bytes launchers take" +
            download_refused);
    return found;
  }

  // One byte past the record's size tells a longer build from one of the right size.
  // Launchers take only a 200 answer: another one is not read.
  BoundedBody reader(info->size ? *info->size + 1 : default_launcher_size_limit, true);
  const HttpStreamResult result = http_get_stream(agent, url, {}, reader);
  // Counted before the result is judged, so the bytes of a broken download are included.
  found.bytes_read += reader.bytes().size();
  // An error that came from the reader stopping the transfer is no network fault; the status and
  // length checks below explain it.
  if (result.error && !result.stopped_by_handler) {
    problem(where + ": " + http_error_text(*result.error) + download_refused);
    return found;
  }
  const std::string& bytes = reader.bytes();
  if (reader.status() != 200) {
    problem(where + ": HTTP " + std::to_string(reader.status()) + download_refused);
    return found;
  }
  // A record of 1000 bytes gives " has 900 bytes, the record says 1000" for a short build, and "
  // has more bytes" for one that was cut off, as its full length is unknown.
  if (info->size && (reader.too_long() || bytes.size() != *info->size)) {
    problem(where + (reader.too_long() ? " has more" : " has " + std::to_string(bytes.size())) +
            " bytes, the record says " + std::to_string(*info->size) + download_refused);
    return found;
  }
  // Reached with a body that is too long only when the record names no size.
  if (reader.too_long()) {
    problem(where + " is larger than the " + std::to_string(default_launcher_size_limit) +
            " bytes launchers take" + download_refused);
    return found;
  }
  if (!starts_as_executable(bytes))
    problem(where + " is no Windows or Linux executable: launchers delete it and say nothing");

  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  std::string note = "launcher " + info->version + ": " + url + ", " +
                     std::to_string(bytes.size()) + " bytes, SHA-256 " + sha256_hex(hash.finish());
  if (keys.empty()) {
    // Without a key the build is still downloaded and hashed, and the note says that the signature
    // was left unchecked.
    note += ", signature not checked (no update key in this build; give --pub to check it)";
  } else if (Result<minisign::Signature> signature = minisign::parse_signature(info->signature);
             !info->signature.empty() && !signature) {
    problem(record_url + ": signature refused: " + signature.error() + update_refused);
  } else {
    // An empty signature text also arrives here, unparsed. It names no key, so the first one is
    // used, which exists because an empty list was handled above, and check_published_launcher
    // gives the verdict.
    const minisign::PublicKey& key =
        signature ? minisign::signing_key(keys, *signature) : keys.front();
    if (Result<void> checked = check_published_launcher(key, *info, bytes); !checked)
      problem(record_url + ": signature refused: " + checked.error() + update_refused);
    else
      note += ", signed by key " + minisign::key_id_hex(key.key_id);
  }
  // Added even after a refused signature, then without the "signed by" part, so the digest of what
  // is online is still shown.
  found.notes.push_back(note);
  return found;
}

}  // namespace kw::kwpack
