// The launcher's self-update: the version record, the download of the new build, its checks, the
// swap with the running executable and the start of the new one.
//
// Index of this file:
// [SECTION] Downloading the new build
// [SECTION] Endings and what each reports
// [SECTION] The swap
// [SECTION] The run
#include "main/self_update.hpp"

#include <algorithm>
#include <kw/build_config.hpp>
#include <system_error>

#include "main/launcher_app.hpp"
#include "updater/minisign.hpp"

namespace kw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t copy_buffer_size = 64 * 1024;
constexpr std::string_view updating_text = "Обновление лаунчера…";
constexpr std::string_view download_failed_text = "Не удалось скачать обновление лаунчера";
constexpr std::string_view update_failed_text = "Не удалось обновить лаунчер";

// What every executable of the system this launcher runs on starts with.
constexpr std::string_view executable_magic =
    platform::is_windows ? std::string_view("MZ") : std::string_view("\177ELF", 4);

// [SECTION] Downloading the new build

// The new file's bytes from a response of status 200, through a buffer of 64 KiB, up to `limit`
// bytes: a larger body stops the download before it can fill the disk.
class NewFileWriter final : public HttpBodyHandler {
 public:
  NewFileWriter(const fs::path& path, std::uint64_t limit) : path_(path), limit_(limit) {
    buffer_.reserve(copy_buffer_size);
  }

  bool on_response(const HttpResponseHead& head) override {
    if (head.status != 200) return fail("HTTP " + std::to_string(head.status));
    // A file of its own, whatever was left or planted under the name (a hard link to another
    // file would be refused, and the update with it).
    (void)platform::remove_file(path_);
    auto file = platform::File::open(path_, platform::File::Mode::truncate);
    if (!file) return fail(file.error());
    file_.emplace(std::move(file).value());
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    if (size > limit_ - received_) return fail("larger than " + std::to_string(limit_) + " bytes");
    received_ += size;
    while (size > 0) {
      const std::size_t take = std::min(size, copy_buffer_size - buffer_.size());
      buffer_.append(data, take);
      data += take;
      size -= take;
      if (buffer_.size() == copy_buffer_size && !flush()) return false;
    }
    return true;
  }

  // After the transfer ended well: the rest of the buffer, then the close. `exact`: the size
  // the record gives.
  Result<void> finish(bool exact) {
    if (!file_) return Failure{"no response"};
    if (exact && received_ != limit_)
      return Failure{std::to_string(received_) + " bytes instead of " + std::to_string(limit_)};
    if (!flush()) return Failure{error_};
    auto closed = file_->close();
    file_.reset();
    return closed;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool flush() {
    auto written = file_->write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written ? true : fail(written.error());
  }

  fs::path path_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  std::optional<platform::File> file_;
  std::string buffer_;
  std::string error_;
};

Result<void> download(const HttpSettings& base, const std::string& url,
                      std::optional<std::uint64_t> size, const fs::path& new_file,
                      const FreeSpaceSource& free_space) {
  if (!url.starts_with("https://")) return Failure{"not an https address: " + url};
  // The record's size is checked only with the build's signature, after the download: it may
  // lower the limit, never raise it past the built-in one.
  if (size && *size > default_launcher_size_limit)
    return Failure{"the record's size " + std::to_string(*size) + " is larger than " +
                   std::to_string(default_launcher_size_limit) + " bytes"};
  if (size && free_space) {
    const auto free = free_space(new_file.parent_path());
    if (free && *size > *free)
      return Failure{"not enough disk space: " + std::to_string(*size) + " bytes needed, " +
                     std::to_string(*free) + " free"};
  }
  HttpSettings settings = base;
  settings.https_only = true;
  const auto agent = make_http_agent(settings);
  NewFileWriter writer(new_file, size.value_or(default_launcher_size_limit));
  const HttpStreamResult result = http_get_stream(*agent, url, {}, writer);
  if (result.error) return Failure{http_error_text(*result.error)};
  if (result.stopped_by_handler) return Failure{writer.error()};
  return writer.finish(size.has_value());
}

bool starts_as_executable(const fs::path& path) {
  auto file = platform::File::open(path, platform::File::Mode::read);
  if (!file) return false;
  char head[4] = {};
  std::size_t have = 0;
  while (have < executable_magic.size()) {
    auto got = file->read(head + have, executable_magic.size() - have);
    if (!got || *got == 0) return false;
    have += *got;
  }
  return std::string_view(head, have) == executable_magic;
}

// E.old.exe: the previous launcher after a swap, until the next start deletes it.
fs::path old_launcher_path(const fs::path& exe) {
  return fs::path(exe).replace_extension("old.exe");
}

// [SECTION] Endings and what each reports

// Every way a self-update ends.
enum class Ending {
  not_offered,
  no_key,
  unusable_key,
  download_failed,
  not_an_executable,
  signature_refused,
  permission_refused,
  running_executable_kept,
  new_file_refused,
  start_failed,
  restarted,
};

// What the player and the diagnostics are told about an ending. Every ending after the
// announcement leaves "Обновление лаунчера…" on the status line unless a row replaces it.
struct EndingReport {
  Ending ending;
  std::string_view status;      // empty: the status line keeps what it shows
  std::string_view diagnostic;  // written with the step's error and a line break; empty: none
  bool new_file_stays;          // the clean-up leaves the new file alone: this run never wrote
                                // it, or it waits beside the launcher for the next start
};

constexpr EndingReport ending_reports[] = {
    // No https record address, no readable record, or nothing newer: the player has the newest
    // launcher anyone can tell of, and a server that is down is not theirs to mend.
    {Ending::not_offered, {}, {}, true},
    // A build without a usable update key can never install anything; nothing was announced or
    // downloaded, and only whoever made the build can change it.
    {Ending::no_key, {}, "launcher update refused: ", true},
    {Ending::unusable_key, {}, "launcher update refused: unusable update key: ", true},
    {Ending::download_failed, download_failed_text, "launcher update download failed: ", false},
    // Something that is no executable of this system (an HTML page sent with 200) is a
    // publishing mistake the player cannot act on.
    {Ending::not_an_executable, {}, {}, false},
    {Ending::signature_refused, update_failed_text,
     "launcher update signature check failed: ", false},
    {Ending::permission_refused, update_failed_text,
     "launcher update permission change failed: ", false},
    {Ending::running_executable_kept, update_failed_text, "launcher update rename failed: ", false},
    // The running launcher went back into place: the player goes on with it, the next start
    // tries again.
    {Ending::new_file_refused, {}, "launcher update swap failed: ", false},
    // Both renames were undone, so the player keeps a working launcher and the verified new
    // file waits beside it for the next start.
    {Ending::start_failed, {}, {}, true},
    {Ending::restarted, {}, {}, true},
};

const EndingReport& report_of(Ending ending) {
  const auto* row = std::find_if(std::begin(ending_reports), std::end(ending_reports),
                                 [&](const EndingReport& r) { return r.ending == ending; });
  return *row;
}

void write_diagnostic(Ending ending, const std::string& error) {
  const std::string_view prefix = report_of(ending).diagnostic;
  if (!prefix.empty()) platform::write_diagnostic(std::string(prefix) + error);
}

// How a self-update ended; `error` is the failed step's text.
struct Stop {
  Ending ending;
  std::string error = {};
};

}  // namespace

// [SECTION] The swap

SwapOutcome swap_in_new_launcher(const fs::path& exe, const fs::path& new_file) {
  const fs::path old_file = old_launcher_path(exe);
  (void)platform::remove_file(old_file);
  if (auto moved = platform::rename_replace(exe, old_file); !moved) {
    write_diagnostic(Ending::running_executable_kept, moved.error());
    (void)platform::remove_file(new_file);
    return SwapOutcome::running_executable_kept;
  }
  if (auto swapped = platform::rename_replace(new_file, exe); !swapped) {
    write_diagnostic(Ending::new_file_refused, swapped.error());
    (void)platform::rename_replace(old_file, exe);
    (void)platform::remove_file(new_file);
    return SwapOutcome::new_file_refused;
  }
  return SwapOutcome::swapped;
}

namespace {

// [SECTION] The run

// The version record, then download → check → install, up to the start of the new launcher.
// Each step that fails ends here with its ending; the caller reports it and cleans up.
Stop update_launcher(const SelfUpdateOptions& options, const std::string& launcher_version_url,
                     const std::string& launcher_url, const fs::path& new_file,
                     const std::function<void()>& announce) {
  const fs::path& exe = options.executable;
  if (!launcher_version_url.starts_with("https://")) return {Ending::not_offered};
  auto text = http_get_text(*make_http_agent(options.http), launcher_version_url);
  if (!text) return {Ending::not_offered};
  auto info = read_info(*text);
  if (!info || !is_newer_launcher_version(info->version)) return {Ending::not_offered};
  // Without a key nothing downloaded could be trusted, so nothing is downloaded.
  if (options.public_key.empty()) return {Ending::no_key, "no update key configured"};
  auto keys = minisign::parse_public_keys(options.public_key);
  if (!keys) return {Ending::unusable_key, keys.error()};

  announce();
  const std::string& url = info->url.empty() ? launcher_url : info->url;
  if (auto fetched = download(options.http, url, info->size, new_file, options.free_space);
      !fetched)
    return {Ending::download_failed, fetched.error()};
  if (!starts_as_executable(new_file)) return {Ending::not_an_executable};
  // Any of the build's keys counts, so that launchers follow the operator to a new key.
  auto signature = minisign::parse_signature(info->signature);
  const minisign::PublicKey& key =
      signature ? minisign::signing_key(*keys, *signature) : keys->front();
  if (auto checked = check_launcher_signature(key, *info, new_file); !checked)
    return {Ending::signature_refused, checked.error()};
  // Only verified bytes ever become runnable.
  if (auto runnable = platform::make_executable(new_file); !runnable)
    return {Ending::permission_refused, runnable.error()};

  // The swap writes its own diagnostic line: it is also the step the swap tests drive alone.
  switch (swap_in_new_launcher(exe, new_file)) {
    case SwapOutcome::swapped:
      break;
    case SwapOutcome::running_executable_kept:
      return {Ending::running_executable_kept};
    case SwapOutcome::new_file_refused:
      return {Ending::new_file_refused};
  }
  if (options.start(exe)) {
    (void)platform::rename_replace(exe, new_file);
    (void)platform::rename_replace(old_launcher_path(exe), exe);
    return {Ending::start_failed};
  }
  return {Ending::restarted};
}

}  // namespace

void run_self_update(const SelfUpdateOptions& options, const std::string& launcher_version_url,
                     const std::string& launcher_url, const Sender<LauncherStatus>& tx,
                     const RepaintHandle& repaint) {
  const fs::path& exe = options.executable;
  const fs::path new_file = fs::path(exe).replace_extension("new");
  const fs::path old_file = old_launcher_path(exe);
  auto tell = [&](std::string_view text) {
    tx.send(LauncherStatus{std::string(text)});
    repaint.request_repaint();
  };

  // What an earlier update left: its old file was still the running image when it tried.
  (void)platform::remove_file(old_file);

  const Stop stop = update_launcher(options, launcher_version_url, launcher_url, new_file,
                                    [&] { tell(updating_text); });
  const EndingReport& report = report_of(stop.ending);
  if (!stop.error.empty()) write_diagnostic(stop.ending, stop.error);
  if (!report.new_file_stays) (void)platform::remove_file(new_file);
  if (!report.status.empty()) tell(report.status);
  if (stop.ending == Ending::restarted) {
    // Normally refused: the old file is the image of this very process until it ends.
    (void)platform::remove_file(old_file);
    options.exit(0);
  }
}

void run_self_update(const std::string& launcher_version_url, const std::string& launcher_url,
                     const Sender<LauncherStatus>& tx, const RepaintHandle& repaint) {
  const auto exe = platform::executable_path();
  if (!exe) return;
  SelfUpdateOptions options;
  options.executable = *exe;
  options.public_key = std::string(build::update_public_key());
  options.start = [](const fs::path& path) -> std::optional<platform::SpawnError> {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return platform::SpawnError{ec.value(), ec.message()};
    // The new launcher must be the first of this folder, not a second one that only brings
    // this window forward and ends.
    platform::release_instance();
    auto error = platform::start_process(path, cwd);
    if (error) platform::claim_instance(path.parent_path(), window_title);
    return error;
  };
  options.exit = [](int code) { platform::exit_process(code); };
  run_self_update(options, launcher_version_url, launcher_url, tx, repaint);
}

}  // namespace kw
