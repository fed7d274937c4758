// LauncherApp: the one object the user interface reads and changes, owned by the UI thread.
// Workers never touch it; they report through queues that the frame prologue drains in a fixed
// order (self-update, version probe, news, update run).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/messages.hpp"
#include "main/settings_file.hpp"
#include "main/taskbar.hpp"
#include "updater/channel.hpp"
#include "updater/repaint.hpp"
#include "updater/update_events.hpp"
#include "updater/verify.hpp"

namespace kw {

enum class Phase { Idle = 0, Checking = 1, Updating = 2, Ready = 3 };

// A texture on the GPU (an OpenGL name), with its size in pixels.
struct TextureHandle {
  unsigned id = 0;
  int width = 0;
  int height = 0;
};

// Commands of the window shell that views send.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void minimise() = 0;
  virtual void close() = 0;
};

// What every frame and every worker start gets from the GUI: the repaint handle (copyable to
// any thread) and the window shell.
struct GuiContext {
  RepaintHandle repaint;
  WindowShell* shell = nullptr;
};

// How workers are started; the product spawns detached threads, tests substitute their own.
struct WorkerStarters {
  std::function<void(std::string news_url, Sender<NewsBatch>, RepaintHandle)> news;
  std::function<void(std::string launcher_version_url, std::string launcher_url,
                     Sender<LauncherStatus>, RepaintHandle)>
      self_update;
  std::function<void(Config, Sender<ProbeResult>, RepaintHandle)> version_probe;
  std::function<void(Config, std::filesystem::path client_dir, CheckDepth, Sender<UpdateEvent>,
                     RepaintHandle)>
      update_run;
};
WorkerStarters real_worker_starters();

// Everything construction takes from outside, so that a test builds a LauncherApp without a GPU
// and without network.
struct AppEnvironment {
  std::filesystem::path base_dir;  // the launcher executable's folder
  std::vector<std::string> args;   // program name included
  WorkerStarters workers;
  std::function<void()> install_fonts;             // start-up step 1
  std::function<TextureHandle()> load_background;  // start-up step 4
  std::function<void(const TextureHandle&)> release_background;
  TaskbarCalls taskbar;  // the run's progress on the taskbar button
};

class LauncherApp {
 public:
  LauncherApp(AppEnvironment environment, const GuiContext& gui);
  LauncherApp(const LauncherApp&) = delete;
  LauncherApp& operator=(const LauncherApp&) = delete;
  ~LauncherApp();

  // The per-frame hook: prologue, draw_frame, epilogue.
  void frame(const GuiContext& gui);
  void frame_prologue(const GuiContext& gui);
  void frame_epilogue(const GuiContext& gui) const;

  // Starts an update run unless one is in progress; the full depth is the repair check.
  void start_update_run(const GuiContext& gui, CheckDepth depth = CheckDepth::length);
  // Opens the settings window on a fresh copy of the settings in force.
  void open_settings();

  const std::filesystem::path& base_dir() const { return environment_.base_dir; }
  const WorkerStarters& workers() const { return environment_.workers; }

  // ---- state (read by the views; changed only on the UI thread) -------------------------------
  TextureHandle background;
  std::optional<Receiver<UpdateEvent>> update_rx;
  std::optional<Receiver<ProbeResult>> probe_rx;
  std::optional<Receiver<NewsBatch>> news_rx;
  std::optional<Receiver<LauncherStatus>> self_update_rx;
  Config config;
  std::filesystem::path config_path;
  std::filesystem::path client_dir;
  std::string status;
  std::vector<NewsItem> news;
  std::optional<Config> edited_config;
  std::optional<float> progress;
  bool update_available = false;
  bool settings_open = false;
  bool downloading = false;   // the run says its downloads are running
  bool files_failed = false;  // the last run ended with files it could not update
  Phase phase = Phase::Idle;

 private:
  void apply_probe_result(const ProbeResult& result);
  void apply_run_end(const UpdateEvent& last);
  // Keeps the taskbar button in step with the run; calls only when what it shows changes.
  void update_taskbar(bool run_ended);
  AppEnvironment environment_;
  TaskbarButton taskbar_shown_;
};

// The folder of the running launcher executable; "." when unknown.
std::filesystem::path base_dir();

// The title of the launcher's window, by which a second launcher finds the first.
inline constexpr const char* window_title = "Kestrelwind";

// The two built-in news items shown until the feed arrives.
std::vector<NewsItem> builtin_news();

// Builds the whole visible user interface for one frame (ui/frame.cpp).
void draw_frame(LauncherApp& app, const GuiContext& gui);

}  // namespace kw
