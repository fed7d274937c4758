// File verification. Normally only the length of a present file is compared: one metadata query
// per entry, no content read, so the cost does not grow with the size of the client. The repair
// check of a hashed manifest reads the files that pass that test as well, several at once.
#include "updater/verify.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/platform.hpp"
#include "updater/file_hash.hpp"

namespace kw {

namespace {

std::string checking_text(std::size_t done, std::size_t count) {
  return "Проверка файлов… " + std::to_string(done) + "/" + std::to_string(count);
}

// Which entries' present files of the right length still hold the manifest's bytes. A file that
// cannot be read counts as damaged: downloading it again is the repair.
std::vector<bool> hash_matches(const Manifest& manifest, const std::vector<std::size_t>& entries,
                               const std::vector<std::string>& locals, std::size_t already_done,
                               const Sender<UpdateEvent>& events, const RepaintHandle& repaint,
                               const FullCheck& full) {
  std::vector<char> matches(entries.size(), 0);
  std::atomic<std::size_t> hashed{0};
  std::atomic<std::uint64_t> bytes{0};
  const std::size_t count = manifest.files.size();
  run_in_parallel(
      entries.size(), full.hash_threads,
      [&](std::size_t i) {
        const auto digest = sha256_file(platform::path_from_utf8(locals[i]), bytes);
        matches[i] = digest && *digest == manifest.files[entries[i]].sha256;
        hashed.fetch_add(1, std::memory_order_relaxed);
      },
      full.tick,
      [&] {
        const std::size_t done = already_done + hashed.load(std::memory_order_relaxed);
        if (done < count) {
          events.send(update_event::Status{checking_text(done, count)});
          repaint.request_repaint();
        }
      });
  return {matches.begin(), matches.end()};
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

Verification verify_files(const Manifest& manifest, const std::filesystem::path& client_dir,
                          const std::unordered_set<std::string>& skip_keys, float progress_after,
                          const Sender<UpdateEvent>& events, const RepaintHandle& repaint,
                          CheckDepth depth, const FullCheck& full) {
  const std::string_view base =
      manifest.base_url ? std::string_view(*manifest.base_url) : std::string_view();
  const bool read_contents = depth == CheckDepth::full && manifest.hashed;
  // Entries to download, by index in manifest order; with the full check also the entries whose
  // present file is to be read, with its local path.
  std::vector<std::size_t> wanted, to_hash;
  std::vector<std::string> hash_locals;
  // One text buffer for every local path: the folder, "/", then each entry's relative path.
  std::string local = platform::path_to_utf8(client_dir) + '/';
  const std::size_t folder_length = local.size();
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& entry = manifest.files[i];
    if (!skip_keys.empty() && skip_keys.contains(path_key(entry.path))) continue;
    // A path that is not acceptable is passed over: no job, no trace.
    const auto relative = client_relative_path(entry.path);
    if (!relative) continue;
    local.resize(folder_length);
    local += *relative;
    if (const auto info = platform::file_info_utf8(local)) {
      if (!entry.size || info->length == *entry.size) {
        if (read_contents) {
          to_hash.push_back(i);
          hash_locals.push_back(local);
        }
        continue;
      }
    }
    wanted.push_back(i);
  }
  if (!to_hash.empty()) {
    const std::vector<bool> matches =
        hash_matches(manifest, to_hash, hash_locals, manifest.files.size() - to_hash.size(), events,
                     repaint, full);
    for (std::size_t k = 0; k < to_hash.size(); ++k)
      if (!matches[k]) wanted.push_back(to_hash[k]);
    std::sort(wanted.begin(), wanted.end());
  }

  Verification result;
  for (const std::size_t i : wanted) {
    const FileEntry& entry = manifest.files[i];
    TransferForm form = transfer_form(entry);
    DownloadJob& job = result.jobs.emplace_back();
    job.path = entry.path;
    job.url = entry_url(entry, base);
    job.xz_url = std::move(form.xz_url);
    job.size = entry.size.value_or(0);
    job.transfer_size = form.size;
    job.sha256 = entry.sha256;
    if (job.sha256 && job.size != 0) job.delta = entry.delta;
    result.total = saturating_add(result.total, job.transfer_size);
  }
  if (!manifest.files.empty()) {
    const std::size_t count = manifest.files.size();
    events.send(update_event::Status{checking_text(count, count)});
  }
  events.send(update_event::Progress{progress_after});
  repaint.request_repaint();
  return result;
}

}  // namespace kw
