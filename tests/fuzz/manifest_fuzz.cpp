// Manifest reading on arbitrary texts. A manifest that reads must come back unchanged when it is
// written out again, in the object form and in the positional form.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "updater/json_reader.hpp"
#include "updater/manifest.hpp"

namespace kw::fuzz {
namespace {

using nlohmann::ordered_json;

// Optional fields compare as optionals, so an absent size and a size of 0 count as different, and
// a value that turns into null or back on the way breaks the round trip.
bool same_entry(const FileEntry& a, const FileEntry& b) {
  return a.path == b.path && a.size == b.size && a.url == b.url &&
         a.download_size == b.download_size && a.xz_url == b.xz_url && a.xz_size == b.xz_size;
}

// File order matters, since entries are compared index by index. The counts must be compared
// first, because the loop indexes b.files by the length of a.files.
bool same_manifest(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.base_url != b.base_url || a.files.size() != b.files.size())
    return false;
  for (std::size_t i = 0; i < a.files.size(); ++i)
    if (!same_entry(a.files[i], b.files[i])) return false;
  return true;
}

// Both arms are spelled as ordered_json to give the conditional one type.
template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Absent values leave their key out instead of writing null. A lone file "a" of size 3 gives
// {"files": [{"path": "a", "size": 3}]}, indented by dump(2).
std::string object_form(const Manifest& manifest) {
  ordered_json files = ordered_json::array();
  for (const FileEntry& e : manifest.files) {
    ordered_json entry = ordered_json::object();
    entry["path"] = e.path;
    if (e.size) entry["size"] = *e.size;
    if (e.url) entry["url"] = *e.url;
    if (e.download_size) entry["download_size"] = *e.download_size;
    if (e.xz_url) entry["xz_url"] = *e.xz_url;
    if (e.xz_size) entry["xz_size"] = *e.xz_size;
    files.push_back(std::move(entry));
  }
  ordered_json doc = ordered_json::object();
  if (manifest.version) doc["version"] = *manifest.version;
  if (manifest.base_url) doc["base_url"] = *manifest.base_url;
  doc["files"] = std::move(files);
  return doc.dump(2);
}

// Every position written, absent values as null.
std::string positional_form(const Manifest& manifest) {
  ordered_json files = ordered_json::array();
  // Position alone tells the fields apart, so skipping an absent one would shift those after it.
  // The same lone file gives [null,null,[["a",3,null,null,null,null]]].
  for (const FileEntry& e : manifest.files)
    files.push_back({e.path, optional_value(e.size), optional_value(e.url),
                     optional_value(e.download_size), optional_value(e.xz_url),
                     optional_value(e.xz_size)});
  return ordered_json::array(
             {optional_value(manifest.version), optional_value(manifest.base_url), files})
      .dump();
}

// Absent strings pass. This has to run before either form is written, because dump() throws on
// text that is not UTF-8.
bool strings_are_utf8(const Manifest& manifest) {
  const auto ok = [](const std::optional<std::string>& text) { return !text || is_utf8(*text); };
  if (!ok(manifest.version) || !ok(manifest.base_url)) return false;
  for (const FileEntry& e : manifest.files)
    if (!is_utf8(e.path) || !ok(e.url) || !ok(e.xz_url)) return false;
  return true;
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  const std::string_view text = as_text(data, size);
  const Result<Manifest> manifest = parse_manifest(text);
  if (!manifest) {
    KW_FUZZ_CHECK(is_json_fault_text(manifest.error()));
    return 0;
  }
  KW_FUZZ_CHECK(json::is_valid_json(text));
  KW_FUZZ_CHECK(strings_are_utf8(*manifest));
  // Both texts are built from the first reading, so a fault in one form cannot carry over to the
  // other.
  for (const std::string& again : {object_form(*manifest), positional_form(*manifest)}) {
    const Result<Manifest> back = parse_manifest(again);
    KW_FUZZ_CHECK(back && same_manifest(*manifest, *back));
  }
  return 0;
}
