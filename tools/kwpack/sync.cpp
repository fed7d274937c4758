// kwpack sync: one update run into a folder, exactly as the launcher's "ОБНОВИТЬ" does it (with
// --verify as its "Проверить обновления", which also reads every file a hashed manifest
// describes), with its status lines on stderr, one line for each failed download attempt, and the
// summary last. Unlike the launcher it does not pass over a patch manifest that fails: an
// operator's check must say so, and it does not wait for another run holding the folder. Exit
// status 0: every file current or updated; 1: some file failed, or the patch manifest failed; 2:
// the arguments are wrong, the client manifest failed, or another run holds the folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "args.hpp"
#include "build_settings.hpp"
#include "commands.hpp"
#include "help.hpp"
#include "platform/platform.hpp"
#include "platform/semaphore.hpp"
#include "updater/channel.hpp"
#include "updater/download.hpp"
#include "updater/error_log.hpp"
#include "updater/thread.hpp"
#include "updater/update_run.hpp"

namespace kw::kwpack {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(50);

// Lines of the download workers, for the main thread to print after the run's events of the
// same moment. Workers push (lock-free); the main thread takes everything at once.
class LineStack {
 public:
  LineStack() = default;
  LineStack(const LineStack&) = delete;
  LineStack& operator=(const LineStack&) = delete;
  ~LineStack() { (void)take(); }

  void push(std::string line) {
    auto node =
        std::make_unique<Node>(Node{std::move(line), head_.load(std::memory_order_relaxed)});
    while (!head_.compare_exchange_weak(node->next, node.get(), std::memory_order_release,
                                        std::memory_order_relaxed)) {}
    (void)node.release();  // owned by the stack now
  }
  // Every line pushed so far, oldest first.
  std::vector<std::string> take() {
    std::unique_ptr<Node> node(head_.exchange(nullptr, std::memory_order_acquire));
    std::vector<std::string> lines;
    while (node) {
      lines.push_back(std::move(node->line));
      node.reset(node->next);
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
  }

 private:
  struct Node {
    std::string line;
    Node* next;
  };
  std::atomic<Node*> head_{nullptr};
};

class SyncObserver final : public RunObserver {
 public:
  void patch_unavailable(std::string_view error) override { patch_error_ = std::string(error); }

  void attempt_failed(const FailedAttempt& failed) override {
    std::string line = "download " + std::string(failed.path);
    if (failed.attempt > 0) {
      line += " from " + std::string(failed.url) + ": " + std::string(failed.error) + " (попытка " +
              std::to_string(failed.attempt) + "/" + std::to_string(max_attempts) + ")";
      logged_.store(true, std::memory_order_relaxed);
    } else {
      line += ": " + std::string(failed.error);
    }
    lines_.push(std::move(line));
  }

  void servers_used(const std::vector<ServerReport>& servers) override { servers_ = servers; }

  void print_lines() {
    for (const std::string& line : lines_.take()) platform::write_diagnostic(line);
  }
  // Read once the run has ended.
  const std::optional<std::string>& patch_error() const { return patch_error_; }
  const std::vector<ServerReport>& servers() const { return servers_; }
  bool wrote_error_log() const { return logged_.load(std::memory_order_relaxed); }

 private:
  std::optional<std::string> patch_error_;  // written by the run's thread
  std::vector<ServerReport> servers_;       // the same
  std::atomic<bool> logged_{false};
  LineStack lines_;
};

const char* text_or_none(const std::optional<std::string>& text) {
  return text ? text->c_str() : "none";
}

// "server {base}: {n} files, {bytes} bytes, {k} failed attempts", and why a server was left.
std::string server_line(const ServerReport& server) {
  std::string line = "server " + server.base + ": " + std::to_string(server.files) + " files, " +
                     std::to_string(server.bytes) + " bytes, " + std::to_string(server.failures) +
                     " failed attempts";
  if (server.banned) line += "; sent other bytes than the manifest's, not used again";
  return line;
}

}  // namespace

int run_sync(std::span<const std::string> args) {
  Result<Args> parsed =
      parse_args(args, 1, {"--manifest", "--patch", "--ca"}, {"--verify"}, {"--manifest"});
  if (!parsed) return usage_error(parsed.error(), sync_help.usage);
  const std::string manifest_url = *parsed->option("--manifest");
  const std::optional<std::string> patch_url = parsed->option("--patch");
  const std::filesystem::path dir = platform::path_from_utf8(parsed->positional[0]);
  UpdateRunOptions options;
  if (parsed->flag("--verify")) options.depth = CheckDepth::full;
  if (const std::optional<std::string> ca = parsed->option("--ca")) {
    // Checked here: the TLS library's own complaint would come once per request.
    if (Result<std::string> pem = platform::read_file(platform::path_from_utf8(*ca)); !pem) {
      platform::write_diagnostic("kwpack: --ca " + *ca + ": " + pem.error());
      return 2;
    }
    options.agent.ca_file = *ca;
  }
  // What a launcher of this build would accept; the run checks the same.
  platform::write_diagnostic("kwpack sync: as launchers built with " + build_settings_text());
  SyncObserver observer;
  options.observer = &observer;
  options.wait_for_other_run = false;  // another run on the folder: reported, exit status 2

  auto [events, received] = make_channel<UpdateEvent>();
  platform::Semaphore run_ended;
  std::thread run = spawn_joinable([&, events = std::move(events)] {
    run_update(manifest_url, patch_url, dir, events, RepaintHandle(), options);
    run_ended.release();
  });

  // The run's last message, kept for the end so that the summary comes after every other line.
  std::optional<UpdateEvent> last_event;
  const auto print = [&](UpdateEvent event) {
    if (const auto* status = std::get_if<update_event::Status>(&event))
      platform::write_diagnostic(status->text);
    else if (!std::holds_alternative<update_event::Progress>(event))
      last_event = std::move(event);
  };
  // The run's last message is queued before it signals its end, so the drain after that signal
  // sees all; the wait ends at once when the run does, not at the next poll.
  for (bool last = false; !last;) {
    last = run_ended.try_acquire_for(poll_interval);
    while (auto event = received.try_receive()) print(std::move(*event));
    observer.print_lines();
  }
  run.join();

  // Every run ends with exactly one Done or Failed.
  if (const auto* failed = std::get_if<update_event::Failed>(&last_event.value())) {
    platform::write_diagnostic("sync failed: " + failed->text);
    return 2;
  }
  const UpdateSummary& s = std::get<update_event::Done>(*last_event).summary;
  for (const ServerReport& server : observer.servers())
    platform::write_diagnostic(server_line(server));
  if (observer.patch_error())
    platform::write_diagnostic("patch manifest " + *patch_url + ": " + *observer.patch_error());
  std::string summary = "updated " + std::to_string(s.updated) + ", failed " +
                        std::to_string(s.failed) + " (version " + text_or_none(s.version) +
                        ", patch " + text_or_none(s.patch) + ")";
  if (observer.wrote_error_log())
    summary += "; the failed attempts are in " + platform::path_to_utf8(error_log_path(dir));
  platform::write_diagnostic(summary);
  return s.failed == 0 && !observer.patch_error() ? 0 : 1;
}

}  // namespace kw::kwpack
