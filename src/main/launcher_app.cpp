// LauncherApp: start-up sequence, the frame prologue with its probe and run tables, and the
// operations the views call.
#include "main/launcher_app.hpp"

#include <utility>

#include "platform/platform.hpp"

namespace kw {

namespace {

constexpr std::string_view status_checking_version = "Проверка версии…";
constexpr std::string_view status_checking_updates = "Проверка обновлений…";
// Stands in for a failure text not marked as shown, both after a version probe and after an update
// run. Both paths set Phase::Ready, the phase launch_client needs, which is why it can promise
// play.
constexpr std::string_view status_server_unreachable =
    "Сервер обновлений недоступен — можно играть";
constexpr std::string_view status_never_checked =
    "Клиент ещё не проверялся — нажмите «Проверить обновления»";
constexpr std::string_view status_update_published = "Вышло обновление клиента";
constexpr std::string_view status_client_current = "Клиент актуален";

std::string format_update_published(const std::string& version) {
  return std::string(status_update_published) + ": " + version;
}

}  // namespace

// Shown from the first frame until the feed's batch replaces the whole list.
std::vector<NewsItem> builtin_news() {
  return {
      NewsItem{.title = "Добро пожаловать на Kestrelwind",
               .date = "Сегодня",
               .body = "Лаунчер сам скачает нужные файлы клиента и запустит игру.",
               .tag = "",
               .url = ""},
      NewsItem{
          .title = "Если клиент лежит в другой папке",
          .date = "",
          .body = "Откройте настройки (шестерёнка справа сверху) и укажите путь к папке клиента.",
          .tag = "",
          .url = ""},
  };
}

// The folder holding the executable; a path that is unknown or has no folder part falls back to
// ".", the current working directory. The settings are looked up from here.
std::filesystem::path base_dir() {
  const auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return ".";
  return exe->parent_path();
}

// The order matters: the settings must be loaded before the client folder is resolved and before
// any worker starts, since both take their values from config. Each receiver is stored before its
// worker gets the sending end, and results are only picked up in frame_prologue.
LauncherApp::LauncherApp(AppEnvironment environment, const GuiContext& gui)
    : environment_(std::move(environment)) {
  if (environment_.install_fonts) environment_.install_fonts();

  LoadedSettings loaded = load_startup_settings(environment_.base_dir);
  config_path = std::move(loaded.path);
  config = std::move(loaded.config);

  client_dir = resolve_client_dir(environment_.base_dir, config.client_dir);

  if (environment_.load_background) background = environment_.load_background();

  status = status_checking_version;
  news = builtin_news();

  {
    auto [tx, rx] = make_channel<NewsBatch>();
    news_rx.emplace(std::move(rx));
    if (environment_.workers.news)
      environment_.workers.news(config.news_url, std::move(tx), gui.repaint);
  }
  {
    auto [tx, rx] = make_channel<LauncherStatus>();
    self_update_rx.emplace(std::move(rx));
    if (environment_.workers.self_update)
      environment_.workers.self_update(config.launcher_version_url, config.launcher_url,
                                       std::move(tx), gui.repaint);
  }

  // "--check" counts at any position among the arguments. It starts a full run in place of the
  // version probe, so the two don't compete for phase and status at start-up.
  bool check_requested = false;
  for (const auto& arg : environment_.args) check_requested = check_requested || arg == "--check";
  if (check_requested) {
    start_update_run(gui);
  } else {
    auto [tx, rx] = make_channel<ProbeResult>();
    probe_rx.emplace(std::move(rx));
    if (environment_.workers.version_probe)
      environment_.workers.version_probe(config, std::move(tx), gui.repaint);
  }
}

// Releases the texture through the window's graphics context, so the app must be destroyed while
// the window still exists; main's inner block sees to that.
LauncherApp::~LauncherApp() {
  if (environment_.release_background) environment_.release_background(background);
}

// Worker results are applied before drawing, so the views show this frame's state; the epilogue
// then judges the phase left after drawing.
void LauncherApp::frame(const GuiContext& gui) {
  frame_prologue(gui);
  draw_frame(*this, gui);
  frame_epilogue(gui);
}

void LauncherApp::frame_prologue(const GuiContext& gui) {
  if (self_update_rx) {
    // Takes one message a frame and keeps the channel open; the repaint request brings another
    // frame soon, where a further message can be read.
    if (auto message = self_update_rx->try_receive()) {
      status = std::move(message->text);
      gui.repaint.request_repaint();
    }
  }
  if (probe_rx) {
    if (auto result = probe_rx->try_receive()) {
      probe_rx.reset();
      apply_probe_result(*result);
    }
  }
  if (news_rx) {
    if (auto batch = news_rx->try_receive()) {
      // One batch is all that is expected: it replaces the built-in items, even if it is empty,
      // and the channel is closed.
      news = std::move(batch->items);
      news_rx.reset();
    }
  }
  if (update_rx) {
    // Only what is there now: a fast run must not keep the frame in this loop.
    std::vector<UpdateEvent> events;
    while (auto event = update_rx->try_receive()) {
      const bool last = std::holds_alternative<update_event::Done>(*event) ||
                        std::holds_alternative<update_event::Failed>(*event);
      events.push_back(std::move(*event));
      // Done or Failed ends the run; anything queued behind it is dropped with the receiver below.
      if (last) break;
    }
    bool run_ended = false;
    for (auto& event : events) {
      if (auto* s = std::get_if<update_event::Status>(&event)) {
        phase = Phase::Updating;
        status = std::move(s->text);
        downloading = s->phase == RunPhase::downloading;
      } else if (auto* p = std::get_if<update_event::Progress>(&event)) {
        progress = p->fraction;
      } else {
        // Cleared before the result is applied, because an engaged update_rx means "a run is
        // active" to start_update_run and update_taskbar. The event lives in the local vector, so
        // it outlasts the channel.
        update_rx.reset();
        progress.reset();
        downloading = false;
        run_ended = true;
        apply_run_end(event);
      }
    }
    // Called once after the whole batch, so the button reflects the final state, including the
    // files_failed that apply_run_end has just set.
    update_taskbar(run_ended);
  } else {
    update_taskbar(false);  // a state the button did not take yet is tried again
  }
}

void LauncherApp::update_taskbar(bool run_ended) {
  const TaskbarCalls& calls = environment_.taskbar;
  const TaskbarButton wanted =
      taskbar_button(update_rx.has_value(), downloading, progress, files_failed);
  // The shown state is remembered only when the call reports success, so a refused one is repeated
  // next frame while an unchanged one costs nothing.
  if (wanted != taskbar_shown_ && calls.show && calls.show(wanted)) taskbar_shown_ = wanted;
  // A run the player left running in the background calls them back when it is over.
  if (run_ended && calls.in_foreground && calls.flash && !calls.in_foreground()) calls.flash();
}

// Compares the server's versions with those saved after the last complete run. Saved version 12
// with patch 3 against remote 12 with patch 3 gives Ready; remote patch 4, or version 13, gives
// Idle with an update on offer.
void LauncherApp::apply_probe_result(const ProbeResult& result) {
  if (const auto* failed = std::get_if<ProbeFailed>(&result)) {
    phase = Phase::Ready;
    status = failed->shown ? failed->text : std::string(status_server_unreachable);
    platform::write_diagnostic("version probe failed: " + failed->text);
    return;
  }
  const auto& remote = std::get<RemoteVersions>(result);
  // Must come first: the later branches dereference last_version.
  if (!config.last_version) {
    update_available = true;
    phase = Phase::Idle;
    status = status_never_checked;
  } else if (!remote.version) {
    // Without a remote version there is nothing to compare, so an update is assumed and announced
    // without a number.
    update_available = true;
    phase = Phase::Idle;
    status = status_update_published;
  } else if (*remote.version != *config.last_version) {
    update_available = true;
    phase = Phase::Idle;
    status = format_update_published(*remote.version);
  } else if (remote.patch == config.last_patch) {
    update_available = false;
    phase = Phase::Ready;
    status = status_client_current;
  } else {
    update_available = true;
    phase = Phase::Idle;
    status = format_update_published(*remote.version);
  }
}

// Failed means the run itself broke off; Done may still carry single files that failed. Only a
// Done without failures saves the new versions, so after a partial run the next probe still
// compares against the old ones.
void LauncherApp::apply_run_end(const UpdateEvent& last) {
  if (const auto* failed = std::get_if<update_event::Failed>(&last)) {
    phase = Phase::Ready;
    status = failed->shown ? failed->text : std::string(status_server_unreachable);
    platform::write_diagnostic("update check failed: " + failed->text);
    return;
  }
  const UpdateSummary& summary = std::get<update_event::Done>(last).summary;
  files_failed = summary.failed > 0;
  if (summary.failed > 0) {
    update_available = true;
    phase = Phase::Idle;
    // An unsigned sum that wraps comes out smaller than either operand, and is then capped at the
    // maximum. Normally 3 failed and 10 updated read as "3 из 13".
    const std::uint64_t attempted = summary.failed + summary.updated < summary.failed
                                        ? UINT64_MAX
                                        : summary.failed + summary.updated;
    status = "Не удалось обновить файлов: " + std::to_string(summary.failed) + " из " +
             std::to_string(attempted) + " — нажмите «Обновить» ещё раз";
    return;
  }
  update_available = false;
  phase = Phase::Ready;
  status = summary.updated > 0 ? "Обновлено файлов: " + std::to_string(summary.updated)
                               : std::string(status_client_current);
  // The settings file is rewritten only when version or patch differs from what is saved.
  const bool changed = config.last_version != summary.version || config.last_patch != summary.patch;
  if (changed) {
    config.last_version = summary.version;
    config.last_patch = summary.patch;
    save_settings(config, config_path);
  }
}

// Channels are read only inside a frame, so a run in progress asks for one at least about every
// 150 ms, even without user input.
void LauncherApp::frame_epilogue(const GuiContext& gui) const {
  if (phase == Phase::Checking || phase == Phase::Updating)
    gui.repaint.request_repaint_after(std::chrono::milliseconds{150});
}

void LauncherApp::start_update_run(const GuiContext& gui, CheckDepth depth) {
  // One run at a time: a request during an active run is ignored and leaves its progress and
  // status alone.
  if (update_rx) return;
  auto [tx, rx] = make_channel<UpdateEvent>();
  update_rx.emplace(std::move(rx));
  phase = Phase::Checking;
  progress.reset();
  downloading = false;
  // Forgets the previous run's failures, so the taskbar button stops showing them.
  files_failed = false;
  status = status_checking_updates;
  if (environment_.workers.update_run)
    environment_.workers.update_run(config, client_dir, depth, std::move(tx), gui.repaint);
}

void LauncherApp::open_settings() {
  // The form starts from a fresh copy of the live settings, discarding edits left over from an
  // earlier opening.
  edited_config = config;
  settings_open = true;
}

}  // namespace kw
