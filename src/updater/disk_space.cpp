// One metadata query per job (its part file, and with skip_current its destination); nothing is
// read.
#include "updater/disk_space.hpp"

#include "platform/platform.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"
#include "updater/progress.hpp"

namespace kw {

namespace fs = std::filesystem;

std::uint64_t bytes_to_write(const fs::path& client_dir, const std::vector<DownloadJob>& jobs,
                             bool skip_current) {
  std::uint64_t total = 0;
  for (const DownloadJob& job : jobs) {
    const auto destination = resolve_client_path(client_dir, job.path);
    if (!destination) continue;  // refused: writes nothing
    if (skip_current && job.size != 0) {
      const auto info = platform::file_info(*destination);
      if (info && !info->is_directory && info->length == job.size) continue;
    }
    std::uint64_t size = job.size != 0 ? job.size : job.transfer_size;
    // A part file's bytes are on the disk already: resumed, they stay; started over, the part
    // file is deleted first.
    if (const auto part = platform::file_info(part_file_path(*destination));
        part && !part->is_directory)
      size -= std::min(size, part->length);
    total = saturating_add(total, size);
  }
  return total;
}

std::string disk_space_text(std::uint64_t needed, std::uint64_t available) {
  return "Недостаточно места на диске: нужно " + format_size(needed) + ", свободно " +
         format_size(available);
}

std::optional<std::string> disk_space_shortage(const fs::path& client_dir, std::uint64_t needed,
                                               const FreeSpaceSource& free_space) {
  if (!free_space) return std::nullopt;
  const std::optional<std::uint64_t> available = free_space(client_dir);
  if (!available || needed <= *available) return std::nullopt;
  return disk_space_text(needed, *available);
}

}  // namespace kw
