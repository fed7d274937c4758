// Builds a LauncherApp without GPU, network or threads: worker starters that keep the sending
// ends so a test can play the workers' part, and a repaint target that counts requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/launcher_app.hpp"
#include "support/counting_repaint.hpp"
#include "support/testdata.hpp"

namespace kw::test {

// What the recording worker starters saw.
struct StartedWorkers {
  std::optional<Sender<NewsBatch>> news;
  std::string news_url;
  std::optional<Sender<LauncherStatus>> self_update;
  std::string launcher_version_url, launcher_url;
  std::optional<Sender<ProbeResult>> probe;
  std::optional<Sender<UpdateEvent>> update;
  std::optional<Config> update_config;
  std::filesystem::path update_client_dir;
  std::optional<CheckDepth> update_depth;
  int probe_starts = 0;
  int update_starts = 0;
};

inline WorkerStarters recording_starters(const std::shared_ptr<StartedWorkers>& seen) {
  WorkerStarters starters;
  starters.news = [seen](std::string url, Sender<NewsBatch> tx, RepaintHandle) {
    seen->news_url = std::move(url);
    seen->news.emplace(std::move(tx));
  };
  starters.self_update = [seen](std::string version_url, std::string launcher_url,
                                Sender<LauncherStatus> tx, RepaintHandle) {
    seen->launcher_version_url = std::move(version_url);
    seen->launcher_url = std::move(launcher_url);
    seen->self_update.emplace(std::move(tx));
  };
  starters.version_probe = [seen](Config, Sender<ProbeResult> tx, RepaintHandle) {
    ++seen->probe_starts;
    seen->probe.emplace(std::move(tx));
  };
  starters.update_run = [seen](Config config, std::filesystem::path client_dir, CheckDepth depth,
                               Sender<UpdateEvent> tx, RepaintHandle) {
    ++seen->update_starts;
    seen->update_config = std::move(config);
    seen->update_client_dir = std::move(client_dir);
    seen->update_depth = depth;
    seen->update.emplace(std::move(tx));
  };
  return starters;
}

// A LauncherApp over a temporary launcher folder.
struct AppFixture {
  // saved: settings written to the launcher folder before start-up.
  explicit AppFixture(std::optional<Config> saved = std::nullopt,
                      std::vector<std::string> args = {"kestrelwind"}, TaskbarCalls taskbar = {}) {
    if (saved) save_settings(*saved, settings_path(dir.path()));
    AppEnvironment environment;
    environment.base_dir = dir.path();
    environment.args = std::move(args);
    environment.workers = recording_starters(seen);
    environment.taskbar = std::move(taskbar);
    gui.repaint = RepaintHandle(repaint);
    app = std::make_unique<LauncherApp>(std::move(environment), gui);
  }
  TempDir dir;
  std::shared_ptr<StartedWorkers> seen = std::make_shared<StartedWorkers>();
  std::shared_ptr<CountingRepaint> repaint = std::make_shared<CountingRepaint>();
  GuiContext gui;
  std::unique_ptr<LauncherApp> app;
};

}  // namespace kw::test
