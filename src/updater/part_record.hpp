// What a part file is a part of, kept in a small record beside it ("{name}.kwrec" for
// "{name}.kwpart"): the address its bytes came from, the expected size and transfer form, and
// the server's validator of that version. A part file is resumed only while its record matches
// the job and the server still holds that version (If-Range), so bytes of an older release are
// never completed with bytes of a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace kw {

struct PartRecord {
  std::string url;         // the address the bytes came from
  std::uint64_t size = 0;  // the expected finished size (0: not given)
  bool xz = false;         // decoded from an xz copy
  std::string validator;   // a strong ETag, else Last-Modified; empty: the server gave none
  bool complete = false;   // the whole checked file: only its rename is missing
  bool operator==(const PartRecord&) const = default;
};

std::filesystem::path part_record_path(const std::filesystem::path& part_file);

// Each reaches the files from the client folder without following a link (platform *_below).
// None when missing or not a record.
std::optional<PartRecord> read_part_record(const std::filesystem::path& client_dir,
                                           const std::filesystem::path& part_file);
Result<void> write_part_record(const std::filesystem::path& client_dir,
                               const std::filesystem::path& part_file, const PartRecord& record);
// Deletes the part file and its record, ignoring failures.
void discard_part_file(const std::filesystem::path& client_dir,
                       const std::filesystem::path& part_file);

}  // namespace kw
