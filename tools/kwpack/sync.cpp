// kwpack sync: one update run into a folder, exactly as the launcher's "ОБНОВИТЬ" does it, with
// the status lines on stderr. Exit status 0: every file current or updated; 1: some files failed;
// 2: the client manifest failed (or the arguments are wrong).
#include <chrono>
#include <cstdio>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "commands.hpp"
#include "platform/platform.hpp"
#include "updater/channel.hpp"
#include "updater/thread.hpp"
#include "updater/update_run.hpp"

namespace kw::kwpack {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(50);

struct SyncArgs {
  std::string manifest_url;
  std::optional<std::string> patch_url;
  std::string dir;
};

std::optional<SyncArgs> parse_args(std::span<const std::string> args) {
  SyncArgs parsed;
  bool have_manifest = false, have_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--manifest" || arg == "--patch") && i + 1 < args.size()) {
      if (arg == "--manifest") {
        parsed.manifest_url = args[++i];
        have_manifest = true;
      } else {
        parsed.patch_url = args[++i];
      }
    } else if (!arg.starts_with("--") && !have_dir) {
      parsed.dir = arg;
      have_dir = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_manifest || !have_dir) return std::nullopt;
  return parsed;
}

const char* text_or_none(const std::optional<std::string>& text) { return text ? text->c_str() : "none"; }

}  // namespace

int run_sync(std::span<const std::string> args) {
  const auto parsed = parse_args(args);
  if (!parsed) {
    std::fputs("usage: kwpack sync --manifest URL [--patch URL] DIR\n", stderr);
    return 2;
  }

  auto [events, received] = make_channel<UpdateEvent>();
  std::binary_semaphore run_ended{0};
  std::thread run = spawn_joinable([&, events = std::move(events)] {
    run_update(parsed->manifest_url, parsed->patch_url, platform::path_from_utf8(parsed->dir), events,
               RepaintHandle());
    run_ended.release();
  });

  int status = 2;
  const auto print = [&](const UpdateEvent& event) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, update_event::Status>) {
            std::fprintf(stderr, "%s\n", e.text.c_str());
          } else if constexpr (std::is_same_v<E, update_event::Failed>) {
            std::fprintf(stderr, "sync failed: %s\n", e.text.c_str());
            status = 2;
          } else if constexpr (std::is_same_v<E, update_event::Done>) {
            const UpdateSummary& s = e.summary;
            std::fprintf(stderr, "updated %llu, failed %llu (version %s, patch %s)\n",
                         static_cast<unsigned long long>(s.updated), static_cast<unsigned long long>(s.failed),
                         text_or_none(s.version), text_or_none(s.patch));
            status = s.failed == 0 ? 0 : 1;
          }
        },
        event);
  };
  // The run's last message is queued before it signals its end, so the drain after that signal
  // sees all; the wait ends at once when the run does, not at the next poll.
  for (bool last = false; !last;) {
    last = run_ended.try_acquire_for(poll_interval);
    while (auto event = received.try_receive()) print(*event);
  }
  run.join();
  return status;
}

}  // namespace kw::kwpack
