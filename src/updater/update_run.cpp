// The update run's thread. It owns its DownloadShared and its workers: the workers share the
// job list and counters by reference, and the run joins them before the object goes away.
#include "updater/update_run.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.hpp"
#include "platform/semaphore.hpp"
#include "updater/delta_attempt.hpp"
#include "updater/download.hpp"
#include "updater/error_log.hpp"
#include "updater/flusher.hpp"
#include "updater/manifest.hpp"
#include "updater/progress.hpp"
#include "updater/thread.hpp"
#include "updater/verify.hpp"

namespace kw {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the text of a full disk that stopped the downloads, if one did.
std::optional<std::string> download_all(std::vector<DownloadJob> jobs, std::uint64_t total,
                                        const std::filesystem::path& client_dir,
                                        std::shared_ptr<HttpAgent> agent,
                                        std::shared_ptr<ServerPool> servers,
                                        const Sender<UpdateEvent>& events,
                                        const RepaintHandle& repaint,
                                        const UpdateRunOptions& options, UpdateSummary& summary) {
  DownloadShared shared;
  shared.client_dir = client_dir;
  shared.jobs = std::move(jobs);
  shared.agent = std::move(agent);
  shared.servers = std::move(servers);
  shared.error_log_path = error_log_path(client_dir);
  shared.retry_wait_unit = options.retry_wait_unit;
  shared.observer = options.observer;
  if (auto exe = options.launcher_exe ? options.launcher_exe : platform::executable_path())
    shared.reserved = ReservedPaths(*exe, client_dir);
  Flusher flusher(shared);
  shared.flusher = &flusher;

  // std::thread has no "has it ended" test: each worker counts itself out here, and the count
  // wakes the run, so that the last line and Done go out when the last file is in place rather
  // than at the next tick (the system's semaphore: it wakes the waiter at once).
  platform::Semaphore worker_ended;
  const std::size_t count = std::min(shared.jobs.size(), max_download_workers);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    workers.push_back(spawn_joinable([&shared, &worker_ended] {
      run_download_worker(shared);
      worker_ended.release();
    }));

  const Clock::time_point start = Clock::now();
  std::size_t ended = 0;
  for (;;) {
    const bool finished = ended == count;
    // The run's end closes the last batch: the last line goes out with every file in place.
    if (finished) flusher.close();
    const std::uint64_t done = shared.bytes_done.load(std::memory_order_relaxed);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    ProgressTick tick = progress_tick(done, total, elapsed.count(), finished);
    events.send(update_event::Progress{tick.fraction});
    events.send(update_event::Status{std::move(tick.line), RunPhase::downloading});
    repaint.request_repaint();
    if (finished) break;
    // Until the next tick only the end of the last worker cuts the wait short; the ends of the
    // others are counted and the running line keeps its pace.
    const Clock::time_point next_tick = Clock::now() + options.tick_interval;
    while (ended < count && worker_ended.try_acquire_until(next_tick)) ++ended;
  }
  for (std::thread& worker : workers) worker.join();

  if (shared.servers && options.observer) options.observer->servers_used(shared.servers->report());
  summary.updated = shared.files_done.load();
  summary.failed = shared.files_failed.load();
  if (!shared.disk_full.load()) return std::nullopt;
  // What the files still missing need, against what the disk has left now.
  const std::uint64_t needed = bytes_to_write(client_dir, shared.jobs, true);
  return disk_space_text(needed,
                         options.free_space ? options.free_space(client_dir).value_or(0) : 0);
}

// One run per client folder at a time: two would write the same part files. A folder where no
// lock file can be made is updated without one (its downloads then fail on their own).
Result<std::optional<platform::FileLock>> hold_client_folder(
    const std::filesystem::path& client_dir, const Sender<UpdateEvent>& events,
    const RepaintHandle& repaint, const UpdateRunOptions& options) {
  const std::filesystem::path lock_path = update_lock_path(client_dir);
  (void)platform::create_directories_below(client_dir, lock_path.parent_path());
  auto lock = platform::FileLock::acquire(client_dir, lock_path, platform::FileLock::Wait::no);
  if (!lock) return std::optional<platform::FileLock>();
  if (*lock) return lock;
  if (!options.wait_for_other_run)
    return Failure{"another update run holds the client folder (" +
                   platform::path_to_utf8(lock_path) + ")"};
  events.send(update_event::Status{"Ожидание: эту папку клиента уже обновляет другой запуск…"});
  repaint.request_repaint();
  auto waited = platform::FileLock::acquire(client_dir, lock_path, platform::FileLock::Wait::yes);
  if (!waited) return std::optional<platform::FileLock>();
  return waited;
}

// The mirrors of one manifest become a group of the run's servers, and its jobs are tagged with
// it. Mirrors of a manifest without digests are left out, which the log tells.
void add_server_group(const Manifest& manifest, const std::string& url,
                      const std::filesystem::path& client_dir, std::vector<ServerGroup>& groups,
                      std::vector<DownloadJob>::iterator first,
                      std::vector<DownloadJob>::iterator last) {
  if (manifest.mirrors_ignored)
    append_error_log(error_log_path(client_dir),
                     "манифест " + url + ": зеркала пропущены: в нём нет контрольных сумм");
  auto group = server_group_of(manifest.base_url, manifest.mirrors);
  if (!group) return;
  for (auto job = first; job != last; ++job) job->server_group = groups.size();
  groups.push_back(std::move(*group));
}

}  // namespace

std::filesystem::path update_lock_path(const std::filesystem::path& client_dir) {
  return client_dir / "system" / "launcher" / "update.lock";
}

std::uint64_t keep_one_job_per_file(std::vector<DownloadJob>& jobs) {
  std::unordered_map<std::string, std::size_t> last;
  std::vector<std::optional<std::string>> keys;
  keys.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // A path that is not acceptable names no file; its job stays, to be refused and counted.
    std::optional<std::string> relative = client_relative_path(jobs[i].path);
    if (relative) last[platform::file_name_key(*relative)] = i;
    keys.push_back(relative ? std::optional(platform::file_name_key(*relative)) : std::nullopt);
  }
  std::vector<DownloadJob> kept;
  kept.reserve(jobs.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (keys[i] && last[*keys[i]] != i) {
      platform::write_diagnostic("download " + jobs[i].path + ": same file as " +
                                 jobs[last[*keys[i]]].path + ", which is taken instead");
      continue;
    }
    total = saturating_add(total, jobs[i].transfer_size);
    kept.push_back(std::move(jobs[i]));
  }
  jobs = std::move(kept);
  return total;
}

void sort_largest_first(std::vector<DownloadJob>& jobs) {
  // The longest transfers start first, so that none of them is left to run alone at the end.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const DownloadJob& a, const DownloadJob& b) { return a.size > b.size; });
}

void run_update(const std::string& manifest_url, const std::optional<std::string>& patch_url,
                const std::filesystem::path& client_dir, const Sender<UpdateEvent>& events,
                const RepaintHandle& repaint, const UpdateRunOptions& options) {
  events.send(update_event::Status{"Проверка обновлений…"});
  events.send(update_event::Progress{0});

  // One agent for the whole run: the first file request goes out on the connection the manifest
  // came over instead of paying for a new one.
  std::shared_ptr<HttpAgent> agent = make_http_agent(options.agent);
  Result<Manifest> client = fetch_manifest(*agent, manifest_url, options.manifest_key);
  if (!client) {
    events.send(update_event::Failed{client.error()});
    repaint.request_repaint();
    return;
  }
  // The run goes on without a patch it cannot use. A server without a patch is normal: the error
  // log is for download attempts only.
  const auto patch_unavailable = [&](const std::string& why) {
    if (options.observer)
      options.observer->patch_unavailable(why);
    else
      platform::write_diagnostic("patch manifest unavailable: " + why);
  };
  std::optional<Manifest> patch;
  std::optional<std::string> patch_error;
  if (patch_url) {
    if (Result<Manifest> fetched = fetch_manifest(*agent, *patch_url, options.manifest_key)) {
      patch = std::move(fetched).value();
    } else {
      patch_error = fetched.error();
      patch_unavailable(fetched.error());
    }
  }

  auto lock = hold_client_folder(client_dir, events, repaint, options);
  if (!lock) {
    events.send(update_event::Failed{lock.error()});
    repaint.request_repaint();
    return;
  }

  // Signed documents are judged under the lock: the memory they are checked against and added to
  // belongs to the client folder.
  if (client->signed_times) {
    const std::int64_t now = options.now();
    const FreshnessState state = load_freshness_state(client_dir, now);
    std::optional<Result<SignedTimes>> patch_times;
    if (patch)
      patch_times = Result<SignedTimes>(patch->signed_times.value());
    else if (patch_url)
      patch_times = Result<SignedTimes>(Failure{patch_error.value()});
    const FreshnessVerdict verdict =
        judge_signed_documents(state, *client->signed_times, patch_times, now);
    if (verdict.refusal) {
      events.send(update_event::Failed{*verdict.refusal, verdict.refusal_shown});
      repaint.request_repaint();
      return;
    }
    if (verdict.patch_dropped) patch_unavailable(*verdict.patch_dropped);
    if (!verdict.use_patch) patch.reset();
    if (verdict.accepted != state) {
      if (Result<void> saved = save_freshness_state(client_dir, verdict.accepted); !saved)
        platform::write_diagnostic("signed manifest state not saved: " + saved.error());
    }
  }

  UpdateSummary summary;
  summary.version = client->version;
  if (patch) summary.patch = patch->version;

  std::unordered_set<std::string> patch_keys;
  if (patch)
    for (const FileEntry& entry : patch->files) patch_keys.insert(path_key(entry.path));

  const FullCheck full{options.hash_threads, options.tick_interval};
  std::vector<ServerGroup> groups;
  Verification found = verify_files(*client, client_dir, patch_keys, patch ? 0.5f : 1.0f, events,
                                    repaint, options.depth, full);
  add_server_group(*client, manifest_url, client_dir, groups, found.jobs.begin(), found.jobs.end());
  if (patch) {
    Verification patched =
        verify_files(*patch, client_dir, {}, 1.0f, events, repaint, options.depth, full);
    add_server_group(*patch, *patch_url, client_dir, groups, patched.jobs.begin(),
                     patched.jobs.end());
    std::move(patched.jobs.begin(), patched.jobs.end(), std::back_inserter(found.jobs));
    found.total = saturating_add(found.total, patched.total);
  }

  found.total = keep_one_job_per_file(found.jobs);
  // Still the check: the total is then of the bytes that will really come.
  found.total = prepare_delta_jobs(found.jobs, client_dir, *agent, max_download_workers);
  if (!found.jobs.empty()) {
    sort_largest_first(found.jobs);
    (void)platform::create_directories(client_dir);
    // Files that cannot all fit start nothing: a full disk would fail them one by one and leave
    // a part file for each.
    if (auto shortage = disk_space_shortage(client_dir, bytes_to_write(client_dir, found.jobs),
                                            options.free_space)) {
      events.send(update_event::Failed{std::move(*shortage), true});
      repaint.request_repaint();
      return;
    }
    std::shared_ptr<ServerPool> servers;
    if (!groups.empty()) servers = std::make_shared<ServerPool>(groups, options.server_rest);
    std::optional<std::string> disk_full =
        download_all(std::move(found.jobs), found.total, client_dir, std::move(agent),
                     std::move(servers), events, repaint, options, summary);
    events.send(update_event::Progress{1});
    if (disk_full) {
      events.send(update_event::Failed{std::move(*disk_full), true});
      repaint.request_repaint();
      return;
    }
  }
  events.send(update_event::Done{std::move(summary)});
  repaint.request_repaint();
}

}  // namespace kw
