// The launcher version record and version numbers on arbitrary texts. A record that reads comes
// back unchanged when written out again; a version number is at least three parts long, reads
// the same from its own dotted form, and decides "newer" by comparison with the build's own
// version.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kw/version.hpp>

#include "fuzz_support.hpp"
#include "main/self_update.hpp"
#include "updater/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  const std::string_view text = as_text(data, size);

  const std::vector<std::uint64_t> parts = parse_version_parts(text);
  KW_FUZZ_CHECK(parts.size() >= 3);
  std::string dotted;
  for (const std::uint64_t part : parts)
    dotted += (dotted.empty() ? "" : ".") + std::to_string(part);
  KW_FUZZ_CHECK(parse_version_parts(dotted) == parts);
  const std::vector<std::uint64_t> own = parse_version_parts(launcher_version);
  KW_FUZZ_CHECK(is_newer_launcher_version(text) == (parts > own));

  const Result<Info> info = read_info(text);
  if (!info) {
    KW_FUZZ_CHECK(is_json_fault_text(info.error()));
    return 0;
  }
  KW_FUZZ_CHECK(json::is_valid_json(text));
  KW_FUZZ_CHECK(is_utf8(info->version) && is_utf8(info->url) && is_utf8(info->signature));
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["version"] = info->version;
  record["url"] = info->url;
  record["signature"] = info->signature;
  const Result<Info> back = read_info(record.dump(2));
  KW_FUZZ_CHECK(back && back->version == info->version && back->url == info->url &&
                back->signature == info->signature);
  return 0;
}
