// The parts of the platform layer that are built on its own primitives, the same on every system.
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>

#include "platform/below.hpp"
#include "platform/fnv1a.hpp"

namespace kw::platform {

std::optional<std::vector<fs::path>> parts_below(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

Failure link_failure(const fs::path& link) {
  return Failure{"ссылка в пути: " + path_to_utf8(link)};
}

Failure not_regular_failure(const fs::path& path) {
  return Failure{"не обычный файл: " + path_to_utf8(path)};
}

Failure hard_link_failure(const fs::path& path) {
  return Failure{"у файла есть другие имена: " + path_to_utf8(path)};
}

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

int registered_face(std::string_view name, std::string_view family) {
  if (const auto format = name.rfind(" ("); format != std::string_view::npos)
    name = name.substr(0, format);
  constexpr std::string_view regular = " Regular";
  for (int face = 0;; ++face) {
    const auto end = name.find(" & ");
    const std::string_view part = name.substr(0, end);
    if (same_ignoring_ascii_case(part, family) ||
        (part.size() == family.size() + regular.size() &&
         same_ignoring_ascii_case(part.substr(0, family.size()), family) &&
         same_ignoring_ascii_case(part.substr(family.size()), regular)))
      return face;
    if (end == std::string_view::npos) return -1;
    name.remove_prefix(end + 3);
  }
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_size, File::Mode mode) {
  auto file = File::open(path, mode);
  if (!file) return Failure{file.error()};
  std::string content;
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return Failure{n.error()};
    if (*n == 0) break;
    if (*n > max_size - content.size())
      return Failure{"file larger than " + std::to_string(max_size) + " bytes"};
    content.append(buffer, *n);
  }
  return content;
}

namespace {
std::atomic<DiagnosticCopy> diagnostic_copy{nullptr};
}  // namespace

void copy_diagnostics_to(DiagnosticCopy copy) { diagnostic_copy.store(copy); }

void write_diagnostic(std::string_view line, std::FILE* stream) {
  if (stream == stderr && !line.empty())
    if (const DiagnosticCopy copy = diagnostic_copy.load()) copy(line);
  // The line end goes in the same call, so that the lines of two threads never mix (the stream
  // is locked for one call). A console's line end is both characters: a console left to end a
  // line at "\n" alone may stay in the column it was in.
  std::string text;
  text.reserve(line.size() + 2);
  text.append(line);
  text += "\r\n";
  if (write_console_text(text, stream)) return;
  text.erase(text.size() - 2, 1);  // a text stream makes its own line end of "\n"
  std::fwrite(text.data(), 1, text.size(), stream);
}

void redraw_diagnostic_line(std::string_view line, std::FILE* stream) {
  std::string text = "\r";
  text.append(line);
  if (!write_console_text(text, stream)) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);  // no line end pushes it out
}

fs::path instance_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(folder, ec);
  if (ec) normal = fs::absolute(folder, ec).lexically_normal();
  // "game/system/.." ends as "game/": the same folder, named without the separator.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string instance_key(std::string_view folder_text) { return fnv1a_hex(folder_text); }

TaskbarCall TaskbarButtonMemory::ask(TaskbarProgress progress, int percent) {
  TaskbarCall call{progress, std::nullopt};
  if (progress == TaskbarProgress::normal || progress == TaskbarProgress::error)
    call.value = std::clamp(percent, 0, 100);
  last_ = call;
  return call;
}

std::optional<TaskbarCall> TaskbarButtonMemory::on_new_button() const {
  if (!last_ || last_->progress == TaskbarProgress::none) return std::nullopt;
  return last_;
}

Result<void> write_file_whole_below(const fs::path& root, const fs::path& path,
                                    std::string_view content, bool keep_attributes) {
  fs::path side = path;
  side += ".kwtmp";
  Result<void> written = [&]() -> Result<void> {
    auto file = File::open_below(root, side, File::Mode::truncate);
    if (!file) return Failure{file.error()};
    if (auto wrote = file->write_all(content.data(), content.size()); !wrote) return wrote;
    if (auto synced = file->sync(); !synced) return synced;
    return file->close();
  }();
  if (written)
    written = keep_attributes ? replace_file_below(root, side, path)
                              : rename_replace_below(root, side, path);
  if (!written) (void)remove_file_below(root, side);
  return written;
}

}  // namespace kw::platform
