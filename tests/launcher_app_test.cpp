// LauncherApp: start-up, the frame prologue's order and its probe and run tables.
#include <gtest/gtest.h>

#include "main/launcher_app.hpp"
#include "main/ui/play_column_logic.hpp"
#include "platform/platform.hpp"
#include "support/app_fixture.hpp"

namespace kw {
namespace {

using test::AppFixture;
using namespace update_event;

// Only the two recorded versions differ from the defaults; nullopt stands for a version that was
// never recorded. The app compares what the probe and a run report against these two values.
Config with_versions(std::optional<std::string> version, std::optional<std::string> patch) {
  Config config = default_config();
  config.last_version = std::move(version);
  config.last_patch = std::move(patch);
  return config;
}

// Building the app already starts the probe, the news fetch and the self-update check, so their
// receivers are set before the first frame. An update run has to be asked for, so update_rx stays
// empty here.
TEST(LauncherAppStartup, InitialStateAndWorkers) {
  AppFixture f;
  const LauncherApp& app = *f.app;
  EXPECT_EQ(app.status, "Проверка версии…");
  EXPECT_EQ(app.phase, Phase::Idle);
  EXPECT_FALSE(app.update_available);
  EXPECT_FALSE(app.settings_open);
  EXPECT_FALSE(app.progress);
  EXPECT_FALSE(app.edited_config);
  EXPECT_EQ(app.news, builtin_news());
  EXPECT_TRUE(app.probe_rx && app.news_rx && app.self_update_rx);
  EXPECT_FALSE(app.update_rx);
  EXPECT_EQ(f.seen->probe_starts, 1);
  EXPECT_EQ(f.seen->update_starts, 0);
  EXPECT_EQ(f.seen->news_url, app.config.news_url);
  EXPECT_EQ(f.seen->launcher_version_url, app.config.launcher_version_url);
  EXPECT_EQ(f.seen->launcher_url, app.config.launcher_url);
  EXPECT_EQ(app.client_dir, f.dir.path());
  // A first start writes the defaults.
  EXPECT_EQ(app.config_path, settings_path(f.dir.path()));
  EXPECT_TRUE(platform::file_info(app.config_path));
  // Reading the file back shows that what a first start writes parses to the same values, not
  // merely that some file exists.
  EXPECT_EQ(load_settings(app.config_path), default_config());
}

// With --check the run takes the probe's place: probe_rx stays empty, and phase and status are
// already those of a started run before a frame is drawn.
TEST(LauncherAppStartup, CheckArgumentStartsRunInsteadOfProbe) {
  AppFixture f(std::nullopt, {"kestrelwind", "--check"});
  EXPECT_EQ(f.seen->probe_starts, 0);
  EXPECT_EQ(f.seen->update_starts, 1);
  EXPECT_FALSE(f.app->probe_rx);
  EXPECT_EQ(f.app->phase, Phase::Checking);
  EXPECT_EQ(f.app->status, "Проверка обновлений…");
  EXPECT_EQ(f.seen->update_client_dir, f.dir.path());
}

// Blanks around the stored folder are dropped and a relative name is taken from the fixture's
// folder: "  game\t" becomes dir / "game".
TEST(LauncherAppStartup, ClientDirFromSettings) {
  Config saved = default_config();
  saved.client_dir = "  game\t";
  AppFixture f(saved);
  EXPECT_EQ(f.app->client_dir, f.dir.path() / "game");
}

// last_version and last_patch are what the settings hold before the probe answers, result is its
// one message, and the remaining fields are the state expected after one frame.
struct ProbeCase {
  const char* name;
  std::optional<std::string> last_version, last_patch;
  ProbeResult result;
  bool update_available;
  Phase phase;
  std::string status;
};

// Versions are compared as exact text, not by order: "1.9" against "1.10" is an update, and so is
// "1" against "1 ". The patch counts as well, and its absence differs from a recorded "p2". A
// failed probe ends in Ready without an update, so the player can still start the game.
TEST(LauncherAppProbe, ProbeTable) {
  const std::vector<ProbeCase> cases = {
      {"error", "1", "p", ProbeFailed{"HTTP 404"}, false, Phase::Ready,
       "Сервер обновлений недоступен — можно играть"},
      {"never checked", std::nullopt, std::nullopt, RemoteVersions{std::nullopt, std::nullopt},
       true, Phase::Idle, "Клиент ещё не проверялся — нажмите «Проверить обновления»"},
      {"no server version", "1", std::nullopt, RemoteVersions{std::nullopt, std::nullopt}, true,
       Phase::Idle, "Вышло обновление клиента"},
      {"version differs", "1.9", std::nullopt, RemoteVersions{"1.10", std::nullopt}, true,
       Phase::Idle, "Вышло обновление клиента: 1.10"},
      {"trailing blank differs", "1", std::nullopt, RemoteVersions{"1 ", std::nullopt}, true,
       Phase::Idle, "Вышло обновление клиента: 1 "},
      {"current, no patches", "1", std::nullopt, RemoteVersions{"1", std::nullopt}, false,
       Phase::Ready, "Клиент актуален"},
      {"current, equal patches", "1", "p2", RemoteVersions{"1", "p2"}, false, Phase::Ready,
       "Клиент актуален"},
      {"patch unreachable but recorded", "1", "p2", RemoteVersions{"1", std::nullopt}, true,
       Phase::Idle, "Вышло обновление клиента: 1"},
      {"new patch", "1", std::nullopt, RemoteVersions{"1", "p1"}, true, Phase::Idle,
       "Вышло обновление клиента: 1"},
      {"patch differs", "1", "p1", RemoteVersions{"1", "p2"}, true, Phase::Idle,
       "Вышло обновление клиента: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f(with_versions(c.last_version, c.last_patch));
    const Config before = f.app->config;
    // The result is queued before the frame, so a single prologue must be enough to apply it.
    ASSERT_TRUE(f.seen->probe->send(c.result));
    f.app->frame_prologue(f.gui);
    EXPECT_EQ(f.app->update_available, c.update_available);
    EXPECT_EQ(f.app->phase, c.phase);
    EXPECT_EQ(f.app->status, c.status);
    // The probe answers once, and its receiver is dropped with that answer. An empty probe_rx
    // therefore means there is nothing left to wait for.
    EXPECT_FALSE(f.app->probe_rx);
    EXPECT_EQ(f.app->config, before) << "the probe never changes the settings";
  }
}

// recorded_version and recorded_patch are the settings expected after the run. settings_written is
// checked apart from them, because a run may confirm the same versions and then must leave the
// file alone.
struct RunCase {
  const char* name;
  std::optional<std::string> last_version, last_patch;
  std::vector<UpdateEvent> events;
  bool update_available;
  Phase phase;
  std::string status;
  bool settings_written;
  std::optional<std::string> recorded_version, recorded_patch;
};

// The two numbers in Done are files updated and files failed, and the status text gives the
// failures out of their sum: 3 and 2 read "2 из 5", 119 and 1 read "1 из 120". One failure is
// enough to keep the old versions recorded and the update on offer; only a run without failures
// records what it reports, a missing patch included.
TEST(LauncherAppRun, RunTable) {
  const std::vector<RunCase> cases = {
      {"failed",
       "1",
       "p",
       {Status{"Проверка обновлений…"}, Failed{"сеть: refused"}},
       false,
       Phase::Ready,
       "Сервер обновлений недоступен — можно играть",
       false,
       "1",
       "p"},
      {"some files failed",
       "1",
       std::nullopt,
       {Done{{"2", std::nullopt, 3, 2}}},
       true,
       Phase::Idle,
       "Не удалось обновить файлов: 2 из 5 — нажмите «Обновить» ещё раз",
       false,
       "1",
       std::nullopt},
      {"one of 120 failed",
       "1",
       std::nullopt,
       {Done{{"2", std::nullopt, 119, 1}}},
       true,
       Phase::Idle,
       "Не удалось обновить файлов: 1 из 120 — нажмите «Обновить» ещё раз",
       false,
       "1",
       std::nullopt},
      {"updated",
       std::nullopt,
       std::nullopt,
       {Progress{0.5f}, Done{{"2", "p", 4, 0}}},
       false,
       Phase::Ready,
       "Обновлено файлов: 4",
       true,
       "2",
       "p"},
      {"nothing to do",
       std::nullopt,
       std::nullopt,
       {Done{{"2", std::nullopt, 0, 0}}},
       false,
       Phase::Ready,
       "Клиент актуален",
       true,
       "2",
       std::nullopt},
      {"same versions: no write",
       "2",
       "p",
       {Done{{"2", "p", 0, 0}}},
       false,
       Phase::Ready,
       "Клиент актуален",
       false,
       "2",
       "p"},
      {"patch gone: recorded absence",
       "2",
       "p",
       {Done{{"2", std::nullopt, 0, 0}}},
       false,
       Phase::Ready,
       "Клиент актуален",
       true,
       "2",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f(with_versions(c.last_version, c.last_patch));
    const std::string before = test::read_file(f.app->config_path);
    f.app->start_update_run(f.gui);
    // All events are queued before the only frame, so that frame has to drain the whole queue. In
    // "updated" it takes Progress and then Done, and the progress must be gone again afterwards.
    for (const auto& event : c.events) ASSERT_TRUE(f.seen->update->send(event));
    // The file must be rewritten only when a version changes: make a write visible.
    test::write_file(f.app->config_path, "sentinel");
    f.app->frame_prologue(f.gui);
    EXPECT_EQ(f.app->update_available, c.update_available);
    EXPECT_EQ(f.app->phase, c.phase);
    EXPECT_EQ(f.app->status, c.status);
    // Done and Failed both end the run: the receiver and the progress are cleared together,
    // whatever the outcome.
    EXPECT_FALSE(f.app->update_rx);
    EXPECT_FALSE(f.app->progress);
    EXPECT_EQ(f.app->config.last_version, c.recorded_version);
    EXPECT_EQ(f.app->config.last_patch, c.recorded_patch);
    const bool written = test::read_file(f.app->config_path) != "sentinel";
    EXPECT_EQ(written, c.settings_written);
    // Without a write the file still holds the sentinel, which is not a settings file, so it is
    // loaded only after a write.
    if (written) {
      EXPECT_EQ(load_settings(f.app->config_path), f.app->config);
    }
  }
}

// The second field of Failed and ProbeFailed decides which text is shown. When it is true the
// message itself becomes the status; in the tables above it is left out, and the general line
// about the unavailable server replaces the message. The phase is Ready either way.
TEST(LauncherAppRun, ASignatureRefusedForItsTimeShowsItsTextAndTheClientStaysPlayable) {
  const std::string expired = "манифест: срок подписи истёк 01.01.2027";
  {
    AppFixture f(with_versions("1", std::nullopt));
    f.app->start_update_run(f.gui);
    ASSERT_TRUE(f.seen->update->send(Failed{expired, true}));
    f.app->frame_prologue(f.gui);
    EXPECT_EQ(f.app->phase, Phase::Ready);
    EXPECT_EQ(f.app->status, expired);
    EXPECT_EQ(primary_caption(f.app->phase, f.app->update_available, true), "ИГРАТЬ");
  }
  // The same rule on the probe's path: no run is started, and the probe's own message reaches the
  // status.
  AppFixture f(with_versions("1", std::nullopt));
  ASSERT_TRUE(f.seen->probe->send(ProbeFailed{"манифест: подпись старше уже принятой", true}));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->phase, Phase::Ready);
  EXPECT_EQ(f.app->status, "манифест: подпись старше уже принятой");
}

// A Status without a download phase is enough to move Checking to Updating. No Done or Failed
// follows, so the receiver and the last fraction must outlive the frame.
TEST(LauncherAppRun, StatusMovesToUpdatingAndProgressIsKept) {
  AppFixture f;
  f.app->start_update_run(f.gui);
  EXPECT_EQ(f.app->phase, Phase::Checking);
  ASSERT_TRUE(f.seen->update->send(Status{"Проверка файлов… 3/3"}));
  ASSERT_TRUE(f.seen->update->send(Progress{0.25f}));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->phase, Phase::Updating);
  EXPECT_EQ(f.app->status, "Проверка файлов… 3/3");
  ASSERT_TRUE(f.app->progress);
  EXPECT_FLOAT_EQ(*f.app->progress, 0.25f);
  EXPECT_TRUE(f.app->update_rx);
  f.app->frame_epilogue(f.gui);
  // With the run still open, the epilogue asks for another frame 150 ms later, so new messages are
  // picked up without any input from the player.
  EXPECT_EQ(f.repaint->last_delay.load(), std::chrono::milliseconds{150});
}

// A start sets the phase to Checking and the status to its opening line. The download line and
// Updating still being there after the second call shows that it returned before touching the
// state, besides starting no second worker.
TEST(LauncherAppRun, SecondStartWhileRunningDoesNothing) {
  AppFixture f;
  f.app->start_update_run(f.gui);
  ASSERT_TRUE(f.seen->update->send(Status{"10% · 1 МБ/10 МБ · 1.0 МБ/с", RunPhase::downloading}));
  f.app->frame_prologue(f.gui);
  f.app->start_update_run(f.gui);
  EXPECT_EQ(f.seen->update_starts, 1);
  EXPECT_EQ(f.app->status, "10% · 1 МБ/10 МБ · 1.0 МБ/с");
  EXPECT_EQ(f.app->phase, Phase::Updating);
}

TEST(LauncherAppPrologue, FixedOrderDecidesWithinOneFrame) {
  // The probe's verdict and a run's Status in one frame: the run is applied last.
  AppFixture f;
  // Starting a run leaves the probe's receiver in place, so the probe can still report during the
  // run.
  f.app->start_update_run(f.gui);
  ASSERT_TRUE(f.seen->self_update->send(LauncherStatus{"Обновление лаунчера…"}));
  ASSERT_TRUE(f.seen->probe->send(RemoteVersions{"1", std::nullopt}));
  // Each message has its own channel, so the order of sending plays no part; only the order in
  // which the prologue reads them does. Were the probe read after the run, the phase would end as
  // Idle with the probe's text.
  ASSERT_TRUE(f.seen->update->send(Status{"Проверка файлов… 1/1"}));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->phase, Phase::Updating);
  EXPECT_EQ(f.app->status, "Проверка файлов… 1/1");
  EXPECT_TRUE(f.app->update_available);  // from the probe
  EXPECT_TRUE(f.app->self_update_rx);    // kept for further messages
}

// News comes as one batch that replaces the built-in list as a whole. The receiver is then
// dropped, which the worker's side sees as a send that returns false.
TEST(LauncherAppPrologue, NewsBatchReplacesBuiltinsOnce) {
  AppFixture f;
  const std::vector<NewsItem> items = {{"t", "d", "b", "tag", "https://x.example/1"}};
  ASSERT_TRUE(f.seen->news->send(NewsBatch{items}));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->news, items);
  EXPECT_FALSE(f.app->news_rx);
  EXPECT_FALSE(f.seen->news->send(NewsBatch{{}})) << "the receiving end was dropped";
}

// Unlike a run's queue, which is drained in one frame, this channel gives up one message per
// frame. Taking both at once would overwrite the first text before it was ever drawn.
TEST(LauncherAppPrologue, SelfUpdateStatusTakesOneMessagePerFrame) {
  AppFixture f;
  ASSERT_TRUE(f.seen->self_update->send(LauncherStatus{"Обновление лаунчера…"}));
  ASSERT_TRUE(f.seen->self_update->send(LauncherStatus{"Не удалось обновить лаунчер"}));
  // Counted just before the frame, so requests made during start-up do not matter. The frame must
  // ask for an immediate repaint, or the second message would wait for some other cause to redraw.
  const int before = f.repaint->immediate;
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->status, "Обновление лаунчера…");
  EXPECT_EQ(f.repaint->immediate, before + 1);
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->status, "Не удалось обновить лаунчер");
}

// Here the two messages arrive in different frames. The failed probe sets Ready although the run
// is still going, and the run's next Status puts the phase back to Updating.
TEST(LauncherAppPrologue, ProbeDuringRunThenRunStatusWins) {
  AppFixture f;
  f.app->start_update_run(f.gui);
  ASSERT_TRUE(f.seen->probe->send(ProbeFailed{"сеть: timeout"}));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->phase, Phase::Ready);
  ASSERT_TRUE(f.seen->update->send(Status{"Проверка файлов… 2/2"}));
  f.app->frame_prologue(f.gui);
  EXPECT_EQ(f.app->phase, Phase::Updating);
}

// The settings window edits a copy, which exists only once it has been opened; app.config stays as
// it was while the copy is changed.
TEST(LauncherAppSettings, OpenSettingsCopiesConfig) {
  AppFixture f;
  f.app->open_settings();
  ASSERT_TRUE(f.app->edited_config);
  EXPECT_EQ(*f.app->edited_config, f.app->config);
  EXPECT_TRUE(f.app->settings_open);
}

// The taskbar calls a run makes, one text per call ("indeterminate", "normal 25", "error 100",
// "none", "flash"), through substituted calls: the window in the foreground or not, and a button
// that is not there for the first `refusals` calls.
struct TaskbarProbe {
  bool foreground = true;
  int refusals = 0;
  std::vector<std::string> calls;

  // The three calls keep a pointer to this probe, so it must outlive the app and must not be
  // moved. The tests declare it before the fixture, which means it is destroyed after it.
  TaskbarCalls calls_into() {
    return TaskbarCalls{
        .show =
            [this](const TaskbarButton& button) {
              // Indexed by the enum's value, so the names must stand in the order of
              // TaskbarProgress, and a new enumerator needs a name here.
              static constexpr const char* names[] = {"none", "indeterminate", "normal", "error"};
              std::string call = names[static_cast<int>(button.progress)];
              if (button.progress == platform::TaskbarProgress::normal ||
                  button.progress == platform::TaskbarProgress::error)
                call += " " + std::to_string(button.percent);
              // Recorded before the answer is given, so refused calls show up in the list too.
              calls.push_back(call);
              // False means the button did not take the state. With refusals at 2 the calls
              // compare 2, 1 and 0 with zero: false, false, then true from there on.
              return refusals-- <= 0;
            },
        .in_foreground = [this] { return foreground; },
        .flash = [this] { calls.push_back("flash"); },
    };
  }
};

// The parts apply in this order: start the run, send the events, draw the frame. An empty calls
// list is a claim of its own: that frame must make no call at all.
struct TaskbarStep {
  bool start_run = false;           // the player starts a run before this frame
  std::vector<UpdateEvent> events;  // what the run sends before this frame
  std::vector<std::string> calls;   // the calls this frame makes
};

struct TaskbarCase {
  const char* name;
  bool foreground;
  int refusals;
  std::vector<TaskbarStep> steps;
};

// The button follows the state left at the end of a frame, and a call is made only when that state
// differs from what the button last accepted. Percentages appear only once a Status carries the
// downloading phase. The flash comes when a run ends with the window in the background.
TEST(LauncherAppTaskbar, CallsFollowTheRun) {
  const std::string checking = "Проверка обновлений…";
  const std::string files = "Проверка файлов… 3/3";
  const std::string waiting = "Ожидание: эту папку клиента уже обновляет другой запуск…";
  // One download report as two events, the fraction first and then the line that carries the
  // phase.
  const auto tick = [](float fraction, const char* line) -> std::vector<UpdateEvent> {
    return {Progress{fraction}, Status{line, RunPhase::downloading}};
  };
  const Done fetched{{"2", std::nullopt, 3, 0}};
  const Done some_failed{{"2", std::nullopt, 2, 1}};
  // These steps leave the button at "normal 60". The endings added to them pass through 100% and
  // finish within one frame, so "normal 100" is never called, only the final state. The empty
  // frame after it shows that neither the clearing nor the flash is repeated.
  const std::vector<TaskbarStep> download_steps = {
      {true, {}, {"indeterminate"}},
      {false, {Status{checking}, Progress{0}}, {}},
      // Checking the files fills the bar; the button stays busy instead of showing 100 %.
      {false, {Status{files}, Progress{1}}, {}},
      {false, tick(0.25f, "25% · 1 МБ/4 МБ · 1.0 МБ/с · ~3 с"), {"normal 25"}},
      // The same whole percent again: no call.
      {false, tick(0.252f, "25% · 1 МБ/4 МБ · 1.0 МБ/с · ~3 с"), {}},
      {false, tick(0.6f, "60% · 2 МБ/4 МБ · 1.0 МБ/с · ~2 с"), {"normal 60"}},
  };
  // Takes the first list by value, so download_steps stays intact for the next case.
  const auto then = [](std::vector<TaskbarStep> steps, const std::vector<TaskbarStep>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::vector<TaskbarCase> cases = {
      {"downloads, in the foreground", true, 0,
       then(download_steps, {{false,
                              {Progress{1}, Status{"100% · 4 МБ/4 МБ", RunPhase::downloading},
                               Progress{1}, fetched},
                              {"none"}},
                             {false, {}, {}}})},
      {"downloads, in the background: flashes at the end", false, 0,
       then(download_steps,
            {{false,
              {Progress{1}, Status{"100% · 4 МБ/4 МБ", RunPhase::downloading}, fetched},
              {"none", "flash"}},
             {false, {}, {}}})},
      {"files left failed: the error state stays until the next run", true, 0,
       then(download_steps,
            {{false,
              {Progress{1}, Status{"100% · 4 МБ/4 МБ", RunPhase::downloading}, some_failed},
              {"error 100"}},
             {false, {}, {}},
             {true, {}, {"indeterminate"}},
             {false, {Status{checking}, Progress{0}, Failed{"сеть: refused"}}, {"none"}}})},
      {"server unreachable, in the background",
       false,
       0,
       {{true, {}, {"indeterminate"}},
        {false, {Status{checking}, Progress{0}, Failed{"сеть: refused"}}, {"none", "flash"}}}},
      {"waiting for another run stays busy",
       true,
       0,
       {{true, {}, {"indeterminate"}},
        {false, {Status{checking}, Progress{0}, Status{waiting}}, {}},
        {false, {Status{files}, Progress{1}}, {}},
        {false, tick(0.5f, "50% · 2 МБ/4 МБ · 1.0 МБ/с · ~2 с"), {"normal 50"}}}},
      // The button came only later (the window was still hidden): the state is tried again.
      {"the button not there yet",
       true,
       2,
       {{true, {}, {"indeterminate"}},
        {false, {}, {"indeterminate"}},
        {false, {}, {"indeterminate"}},
        {false, {Status{checking}}, {}}}},
      // Over before the button showed anything: nothing to clear, but still a flash.
      {"a run with nothing to fetch, in the background",
       false,
       0,
       {{true,
         {Status{checking}, Progress{0}, Status{files}, Progress{1},
          Done{{"2", std::nullopt, 0, 0}}},
         {"flash"}}}},
  };
  for (const TaskbarCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaskbarProbe probe{c.foreground, c.refusals, {}};
    // No --check among the arguments: otherwise a run would already be going, and the first step's
    // start would do nothing.
    AppFixture f(with_versions("1", std::nullopt), {"kestrelwind"}, probe.calls_into());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      const TaskbarStep& step = c.steps[i];
      if (step.start_run) f.app->start_update_run(f.gui);
      for (const UpdateEvent& event : step.events) ASSERT_TRUE(f.seen->update->send(event));
      // Emptied right before the prologue, so each step is compared with the calls of its own
      // frame only.
      probe.calls.clear();
      f.app->frame_prologue(f.gui);
      EXPECT_EQ(probe.calls, step.calls);
    }
  }
}

// Set up so that a stray call would show: the window is in the background, where a flash is
// possible, and server version "2" against the recorded "1" makes the probe find an update.
TEST(LauncherAppTaskbar, ProbeAndNewsNeverTouchTheButton) {
  TaskbarProbe probe{false, 0, {}};
  AppFixture f(with_versions("1", std::nullopt), {"kestrelwind"}, probe.calls_into());
  ASSERT_TRUE(f.seen->probe->send(RemoteVersions{"2", std::nullopt}));
  ASSERT_TRUE(f.seen->news->send(NewsBatch{builtin_news()}));
  // The first frame takes both messages; the other two would catch a call made late.
  for (int frame = 0; frame < 3; ++frame) f.app->frame_prologue(f.gui);
  EXPECT_TRUE(probe.calls.empty());
}

}  // namespace
}  // namespace kw
