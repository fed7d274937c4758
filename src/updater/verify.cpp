// File verification. Only the length of a present file is compared: one metadata query per
// entry, no content read, so the cost does not grow with the size of the client.
#include "updater/verify.hpp"

#include <limits>
#include <string_view>

#include "platform/platform.hpp"

namespace kw {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

Verification verify_files(const Manifest& manifest, const std::filesystem::path& client_dir,
                          const std::unordered_set<std::string>& skip_keys, float progress_after,
                          const Sender<UpdateEvent>& events, const RepaintHandle& repaint) {
  const std::string_view base = manifest.base_url ? std::string_view(*manifest.base_url) : std::string_view();
  Verification result;
  // One text buffer for every local path: the folder, "/", then each entry's relative path.
  std::string local = platform::path_to_utf8(client_dir) + '/';
  const std::size_t folder_length = local.size();
  for (const FileEntry& entry : manifest.files) {
    if (!skip_keys.empty() && skip_keys.contains(path_key(entry.path))) continue;
    // A path that is not acceptable still becomes a job: its download refuses it with an error
    // log line and counts it as failed, so the run never calls a client with holes current.
    const auto relative = client_relative_path(entry.path);
    if (relative) {
      local.resize(folder_length);
      local += *relative;
      if (const auto info = platform::file_info_utf8(local)) {
        if (!entry.size || info->length == *entry.size) continue;
      }
    }
    TransferForm form = transfer_form(entry);
    DownloadJob& job = result.jobs.emplace_back();
    job.path = entry.path;
    job.url = entry_url(entry, base);
    job.xz_url = std::move(form.xz_url);
    job.size = entry.size.value_or(0);
    job.transfer_size = relative ? form.size : 0;  // carries nothing, so it holds no share of the bar
    result.total = saturating_add(result.total, job.transfer_size);
  }
  if (!manifest.files.empty()) {
    const std::string count = std::to_string(manifest.files.size());
    events.send(update_event::Status{"Проверка файлов… " + count + "/" + count});
  }
  events.send(update_event::Progress{progress_after});
  repaint.request_repaint();
  return result;
}

}  // namespace kw
