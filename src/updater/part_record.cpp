// The record is a few "key value" lines. Addresses and header values hold no line breaks (the
// HTTP layer refuses them), so a line is all a value needs; anything unexpected makes the record
// unreadable, and an unreadable record discards its part file.
#include "updater/part_record.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

// Compared as a whole line when reading, so changing this text makes every record already on disk
// unreadable.
constexpr std::string_view first_line = "kwpart 1";
constexpr std::uint64_t max_record_size = 16 * 1024;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The record's text, read without following a link; none when missing or too large.
std::optional<std::string> read_record_text(const fs::path& client_dir, const fs::path& path) {
  auto file = platform::File::open_below(client_dir, path, platform::File::Mode::read);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    // Tested before appending, so the text never holds more than 16 KiB; a record of exactly that
    // size is still read.
    if (!n || text.size() + *n > max_record_size) return std::nullopt;
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

}  // namespace

fs::path part_record_path(const fs::path& part_file) {
  // Swaps only the last extension: "a.pak.kwpart" gives "a.pak.kwrec".
  return fs::path(part_file).replace_extension(".kwrec");
}

std::optional<PartRecord> read_part_record(const fs::path& client_dir, const fs::path& part_file) {
  auto text = read_record_text(client_dir, part_record_path(part_file));
  if (!text) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a record cut short
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // Each key carries its trailing space, so the value starts right after it. The order is that of
  // the lines in write_part_record; change both together.
  constexpr std::string_view keys[] = {"url ", "size ", "form ", "validator ", "complete "};
  // The first line and five keys make six lines; a missing, extra or repeated line is refused here
  // or by the key check below.
  if (lines.size() != 1 + std::size(keys) || lines[0] != first_line) return std::nullopt;
  std::string_view values[std::size(keys)];
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (!lines[i + 1].starts_with(keys[i])) return std::nullopt;
    values[i] = lines[i + 1].substr(keys[i].size());
  }
  PartRecord record;
  record.url = std::string(values[0]);
  const auto [end, error] =
      std::from_chars(values[1].data(), values[1].data() + values[1].size(), record.size);
  // The number must fill the whole value: "12x" stops at the x, while an empty value or one too
  // large for 64 bits sets the error.
  if (error != std::errc() || end != values[1].data() + values[1].size()) return std::nullopt;
  if (values[2] != "plain" && values[2] != "xz") return std::nullopt;
  record.xz = values[2] == "xz";
  record.validator = std::string(values[3]);
  // Only the two spellings the writer uses are accepted, so a damaged flag never passes for an
  // incomplete file.
  if (values[4] != "0" && values[4] != "1") return std::nullopt;
  record.complete = values[4] == "1";
  return record;
}

Result<void> write_part_record(const fs::path& client_dir, const fs::path& part_file,
                               const PartRecord& record) {
  // The reader splits at LF, so a break inside a value would shift the lines after it. Checked
  // before the file is opened, so a refusal leaves the old record as it was.
  if (has_line_break(record.url) || has_line_break(record.validator))
    return Failure{"line break in a record value"};
  std::string text(first_line);
  text += "\nurl " + record.url;
  text += "\nsize " + std::to_string(record.size);
  text += std::string("\nform ") + (record.xz ? "xz" : "plain");
  // With an empty validator the line is still "validator " with its space, which the reader needs
  // to match the key.
  text += "\nvalidator " + record.validator;
  text += std::string("\ncomplete ") + (record.complete ? "1" : "0") + "\n";
  // The old record is overwritten in place. If writing stops midway, the rest lacks lines or its
  // final LF, and read_part_record refuses it.
  auto file = platform::File::open_below(client_dir, part_record_path(part_file),
                                         platform::File::Mode::truncate);
  if (!file) return Failure{file.error()};
  if (auto wrote = file->write_all(text.data(), text.size()); !wrote) return wrote;
  // The result of close is passed on, so a failure that shows only there still reaches the caller.
  return file->close();
}

// The second removal runs whatever the first gave, so one failure does not keep both files.
void discard_part_file(const fs::path& client_dir, const fs::path& part_file) {
  (void)platform::remove_file_below(client_dir, part_file);
  (void)platform::remove_file_below(client_dir, part_record_path(part_file));
}

}  // namespace kw
