// Side file + rename for kwpack's outputs; stdout when no file is named.
#include "output_file.hpp"

#include <cstdio>

#include "platform/platform.hpp"

namespace kw::kwpack {

namespace fs = std::filesystem;

fs::path side_file(const fs::path& path) {
  fs::path side = path;
  side += ".kwpack-tmp";
  return side;
}

namespace {

// The handle is closed when this returns, so that a failure can delete the side file (Windows
// does not delete open files).
Result<void> write_side_file(const fs::path& side, std::string_view bytes) {
  Result<platform::File> file = platform::File::open(side, platform::File::Mode::truncate);
  if (!file) return Failure{file.error()};
  if (Result<void> written = file->write_all(bytes.data(), bytes.size()); !written) return written;
  return file->close();
}

}  // namespace

Result<void> write_file_replacing(const fs::path& path, std::string_view bytes) {
  const fs::path side = side_file(path);
  Result<void> written = write_side_file(side, bytes);
  if (written) written = platform::rename_replace(side, path);
  if (!written) {
    (void)platform::remove_file(side);
    return Failure{platform::path_to_utf8(path) + ": " + written.error()};
  }
  return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  const fs::path side = side_file(path);
  (void)platform::remove_file(
      side);  // left by a run cut short; a link there is removed, never followed
  Result<void> written = [&]() -> Result<void> {
    Result<platform::File> file = platform::File::open(side, platform::File::Mode::create_private);
    if (!file) return Failure{file.error()};
    if (Result<void> wrote = file->write_all(bytes.data(), bytes.size()); !wrote) return wrote;
    if (Result<void> synced = file->sync(); !synced) return synced;
    return file->close();
  }();
  if (written) written = platform::rename_no_replace(side, path);
  if (!written) {
    (void)platform::remove_file(side);
    return Failure{platform::path_to_utf8(path) + ": " + written.error()};
  }
  return {};
}

Result<void> write_output(const std::optional<std::string>& out, std::string_view text) {
  if (out) return write_file_replacing(platform::path_from_utf8(*out), text);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return Failure{"stdout: write failed"};
  return {};
}

}  // namespace kw::kwpack
