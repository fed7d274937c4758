// The window shell: SDL2 window + OpenGL 3 context + Dear ImGui (SDL and OpenGL 3 backends),
// and an event loop that renders only when there is something to show.
//
// Index of this file:
// [SECTION] Time and clean-up
// [SECTION] Waking the loop from other threads
// [SECTION] Window geometry, scale and icon
// [SECTION] Opening the window
// [SECTION] Textures and window commands
// [SECTION] Fitting the window to its display, fonts at its scale
// [SECTION] The event loop and rendering
#include "main/window_shell.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "main/ui/palette.hpp"
#include "platform/platform.hpp"
#include "platform/window_system_errors.hpp"

namespace kw {

namespace {

constexpr const char* glsl_version = "#version 130";

// [SECTION] Time and clean-up

// While a text field has the keyboard, frames at this pace keep its caret blinking (ImGui's
// caret cycle is 1.2 s: 0.8 s on, 0.4 s off).
constexpr std::chrono::milliseconds caret_frame_interval{200};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs a clean-up function once, when its owner goes.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(void (*clean)()) : clean_(clean) {}
  Cleanup(Cleanup&& other) noexcept : clean_(std::exchange(other.clean_, nullptr)) {}
  Cleanup& operator=(Cleanup&& other) noexcept {
    if (this != &other) {
      run();
      clean_ = std::exchange(other.clean_, nullptr);
    }
    return *this;
  }
  ~Cleanup() { run(); }

 private:
  void run() {
    if (clean_) std::exchange(clean_, nullptr)();
  }
  void (*clean_)() = nullptr;
};

struct WindowDeleter {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
struct GlContextDeleter {
  void operator()(void* context) const { SDL_GL_DeleteContext(context); }
};
struct SurfaceDeleter {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};

// [SECTION] Waking the loop from other threads

// The user event through which other threads wake the loop.
enum WakeCode : Sint32 {
  repaint_now = 0,       // render a frame
  deadline_lowered = 1,  // only recompute how long to sleep
  bring_forward = 2,     // a second launcher of this folder asked for the window
};

// The repaint target behind every RepaintHandle. Workers may still hold it when the window
// shell ends, so pushing is gated: after shut_down() no thread is inside SDL_PushEvent and none
// will enter it, which makes SDL_Quit safe. A wake-up already sent may still reach the X server
// after the window is gone; Parts::stale_wakeups keeps its error from ending the process.
class EventWaker final : public RepaintTarget {
 public:
  explicit EventWaker(Uint32 event_type) : event_type_(event_type) {}

  void request_repaint(std::chrono::milliseconds delay) override {
    if (delay.count() <= 0) {
      push(repaint_now);
    } else if (deadline_.lower_to(now_ns() + std::chrono::nanoseconds(delay).count())) {
      push(deadline_lowered);
    }
  }

  EarliestDeadline& deadline() { return deadline_; }
  void request_bring_forward() { push(bring_forward); }

  void shut_down() {
    closed_.store(true);
    while (in_flight_.load() != 0) std::this_thread::yield();
  }

 private:
  void push(WakeCode code) {
    in_flight_.fetch_add(1);
    if (!closed_.load()) {
      SDL_Event event{};
      event.type = event_type_;
      event.user.code = code;
      SDL_PushEvent(&event);
    }
    in_flight_.fetch_sub(1);
  }

  const Uint32 event_type_;
  EarliestDeadline deadline_;
  std::atomic<bool> closed_{false};
  std::atomic<int> in_flight_{0};
};

// [SECTION] Window geometry, scale and icon

// SDL hands over window pixels; the layout is in logical ones. data is the shell's scale.
SDL_HitTestResult hit_test(SDL_Window* window, const SDL_Point* point, void* data) {
  const float scale = *static_cast<const float*>(data);
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  const float x = static_cast<float>(point->x) / scale, y = static_cast<float>(point->y) / scale;
  return in_drag_region(x, y, static_cast<float>(width) / scale) ? SDL_HITTEST_DRAGGABLE
                                                                 : SDL_HITTEST_NORMAL;
}

// The scale of a display (0 is the primary one); 1 when SDL cannot tell.
float display_scale(int display) {
  float dpi = 0;
  // X11 reports an error when the screen's physical size is unknown, yet still gives Xft.dpi.
  SDL_GetDisplayDPI(display < 0 ? 0 : display, nullptr, &dpi, nullptr);
  return dpi > 0 ? scale_for_dpi(dpi) : 1.0f;
}

// The work area of a display (the desktop less the taskbar and docks), its whole area when the
// system tells no work area, empty when SDL cannot tell either.
PixelRect work_area(int display) {
  SDL_Rect area{};
  if (SDL_GetDisplayUsableBounds(display, &area) != 0 && SDL_GetDisplayBounds(display, &area) != 0)
    return {};
  return {area.x, area.y, area.w, area.h};
}

// Fixes the window at the launcher's size on a display of that scale. Minimum and maximum are
// moved in the order that never puts the minimum above the maximum, which SDL refuses.
void set_window_scale(SDL_Window* window, float scale, float previous) {
  const int width = scaled_length(logical_window_width, scale);
  const int height = scaled_length(logical_window_height, scale);
  if (scale > previous) {
    SDL_SetWindowMaximumSize(window, width, height);
    SDL_SetWindowMinimumSize(window, width, height);
  } else {
    SDL_SetWindowMinimumSize(window, width, height);
    SDL_SetWindowMaximumSize(window, width, height);
  }
  SDL_SetWindowSize(window, width, height);
}

void set_window_icon(SDL_Window* window, const RgbaImage& icon) {
  const std::unique_ptr<SDL_Surface, SurfaceDeleter> surface(
      SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(icon.pixels.data()), icon.width,
                                         icon.height, 32, icon.width * 4, SDL_PIXELFORMAT_RGBA32));
  // Without an icon the window still works; SDL copies the pixels, so the surface can go.
  if (surface) SDL_SetWindowIcon(window, surface.get());
}

void set_gl_attributes(int accelerated) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, 0);
  SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, accelerated);
}

Failure sdl_failure() { return Failure{SDL_GetError()}; }

// When no display server takes its connection (none in the session, or an X server that
// refuses clients while it resets after its last one left), SDL 2.26 falls back to its offscreen
// driver: the launcher would run on with a window that no screen shows, and its folder's
// instance claim would turn every later start away. Only the drivers that put a window on a
// screen are offered, so that such a start fails instead; an SDL_VIDEODRIVER in the environment
// still comes first.
void offer_only_visible_drivers() {
  std::string drivers;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const std::string_view name = SDL_GetVideoDriver(i);
    if (name == "offscreen" || name == "dummy" || name == "evdev") continue;
    if (!drivers.empty()) drivers += ',';
    drivers += name;
  }
  SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
}

}  // namespace

// [SECTION] Opening the window

struct SdlWindowShell::Parts {
  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    if (waker) waker->shut_down();
  }

  // Declared in set-up order; clean-up runs in reverse.
  platform::StaleWakeupTolerance stale_wakeups;  // before SDL_Init, past SDL_Quit
  Cleanup sdl;
  Uint32 wake_event = 0;
  std::shared_ptr<EventWaker> waker;
  std::unique_ptr<SDL_Window, WindowDeleter> window;
  std::unique_ptr<void, GlContextDeleter> gl_context;
  Cleanup imgui_context;
  Cleanup imgui_platform;
  Cleanup imgui_renderer;
  GuiContext gui;
  float scale = 1.0f;  // read by the hit-test callback, on the UI thread
  int display = 0;     // the display the window was last fitted to
  bool shown = false;
};

Result<std::unique_ptr<SdlWindowShell>> SdlWindowShell::open(const RgbaImage* icon) {
  auto parts = std::make_unique<Parts>();
  offer_only_visible_drivers();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return sdl_failure();
  parts->sdl = Cleanup(SDL_Quit);
  parts->wake_event = SDL_RegisterEvents(1);
  if (parts->wake_event == static_cast<Uint32>(-1)) return sdl_failure();
  parts->waker = std::make_shared<EventWaker>(parts->wake_event);

  // The window opens in the middle of the primary display's work area, so it is made for that
  // display: at its scale, or at the largest below it that fits the work area.
  const PixelRect area = work_area(0);
  parts->scale = fitting_scale(display_scale(0), area);
  const int width = scaled_length(logical_window_width, parts->scale);
  const int height = scaled_length(logical_window_height, parts->scale);
  const PixelRect place = centred_in(width, height, area);
  const bool area_known = area.width > 0 && area.height > 0;
  const int x = area_known ? place.x : static_cast<int>(SDL_WINDOWPOS_CENTERED);
  const int y = area_known ? place.y : static_cast<int>(SDL_WINDOWPOS_CENTERED);
  // An accelerated visual is preferred; when the system has none, any visual will do.
  for (const int accelerated : {1, -1}) {
    set_gl_attributes(accelerated);
    // Hidden until the first frame is on it: a new window would otherwise show black first.
    parts->window.reset(
        SDL_CreateWindow(window_title, x, y, width, height,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN));
    if (!parts->window) continue;
    parts->gl_context.reset(SDL_GL_CreateContext(parts->window.get()));
    if (parts->gl_context) break;
    parts->window.reset();
  }
  if (!parts->gl_context) return sdl_failure();
  SDL_Window* window = parts->window.get();
  SDL_SetWindowMinimumSize(window, width, height);
  SDL_SetWindowMaximumSize(window, width, height);
  if (icon) set_window_icon(window, *icon);
  // A video driver without hit-testing leaves the window where it opened; everything else works.
  if (SDL_SetWindowHitTest(window, hit_test, &parts->scale) != 0)
    platform::write_diagnostic(std::string("window drag unavailable: ") + SDL_GetError());
  // Without vertical sync frames are merely unthrottled, which the loop tolerates.
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  parts->imgui_context = Cleanup([] { ImGui::DestroyContext(); });
  ImGui::GetIO().IniFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(window, parts->gl_context.get()))
    return Failure{"ImGui SDL backend set-up failed"};
  parts->imgui_platform = Cleanup(ImGui_ImplSDL2_Shutdown);
  if (!ImGui_ImplOpenGL3_Init(glsl_version)) return Failure{"ImGui OpenGL 3 backend set-up failed"};
  parts->imgui_renderer = Cleanup(ImGui_ImplOpenGL3_Shutdown);

  auto shell = std::unique_ptr<SdlWindowShell>(new SdlWindowShell(std::move(parts)));
  shell->parts_->gui = GuiContext{RepaintHandle(shell->parts_->waker), shell.get()};
  return shell;
}

SdlWindowShell::SdlWindowShell(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SdlWindowShell::~SdlWindowShell() = default;

GuiContext SdlWindowShell::gui() { return parts_->gui; }

float SdlWindowShell::scale() const { return parts_->scale; }

// [SECTION] Textures and window commands

TextureHandle SdlWindowShell::upload_texture(const RgbaImage& image) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return TextureHandle{id, image.width, image.height};
}

void SdlWindowShell::release_texture(const TextureHandle& texture) {
  const GLuint id = texture.id;
  glDeleteTextures(1, &id);
}

void SdlWindowShell::minimise() { SDL_MinimizeWindow(parts_->window.get()); }

void SdlWindowShell::close() { closing_ = true; }

void SdlWindowShell::request_bring_forward() { parts_->waker->request_bring_forward(); }

bool SdlWindowShell::in_foreground() const {
  return (SDL_GetWindowFlags(parts_->window.get()) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

void SdlWindowShell::flash_until_focused() {
  // FlashWindowEx(FLASHW_TRAY | FLASHW_TIMERNOFG) on Windows; a video driver without it does
  // nothing.
  SDL_FlashWindow(parts_->window.get(), SDL_FLASH_UNTIL_FOCUSED);
}

// [SECTION] Fitting the window to its display, fonts at its scale

bool SdlWindowShell::fit_to_display() {
  SDL_Window* window = parts_->window.get();
  const int display = std::max(SDL_GetWindowDisplayIndex(window), 0);
  const PixelRect area = work_area(display);
  const float scale = fitting_scale(display_scale(display), area);
  const bool rescaled = scale != parts_->scale;
  if (rescaled) {
    set_window_scale(window, scale, parts_->scale);
    parts_->scale = scale;
  }
  // Only on arrival (or a new size): a window the player pushes partly past an edge of the
  // same display stays where it was put.
  if ((rescaled || display != parts_->display) && area.width > 0 && area.height > 0) {
    PixelRect now{};
    SDL_GetWindowPosition(window, &now.x, &now.y);
    SDL_GetWindowSize(window, &now.width, &now.height);
    const PixelRect inside = placed_inside(now, area);
    if (inside != now) SDL_SetWindowPosition(window, inside.x, inside.y);
  }
  parts_->display = display;
  return rescaled;
}

bool SdlWindowShell::refresh_fonts(const FontBaker& fonts) {
  if (!fit_to_display() && !fonts.glyphs_missing()) return false;
  fonts.bake(parts_->scale);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  return true;
}

// [SECTION] The event loop and rendering

void SdlWindowShell::run(const std::function<void(const GuiContext&)>& frame,
                         const FontBaker& fonts) {
  EarliestDeadline& deadline = parts_->waker->deadline();
  // The second frame after any input lets ImGui settle hover and click state (and lets
  // auto-sized windows appear at their size at start-up).
  int frames_due = 2;
  const auto handle = [&](const SDL_Event& event) {
    if (event.type == parts_->wake_event) {
      if (event.user.code == bring_forward) {
        SDL_Window* window = parts_->window.get();
        SDL_RestoreWindow(window);
        SDL_RaiseWindow(window);
        // Without a window manager (or one that ignores a raise) the keyboard stays elsewhere.
        SDL_SetWindowInputFocus(window);
      }
      if (event.user.code != deadline_lowered && frames_due == 0) frames_due = 1;
      return;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
      closing_ = true;
      return;
    }
    // A press and its release in one batch: the first frame sees the press, the second the
    // click, and only a third draws what the click changed.
    frames_due = std::max(frames_due, event.type == SDL_MOUSEBUTTONUP ? 3 : 2);
  };

  while (!closing_) {
    SDL_Event event;
    event.type = 0;
    if (frames_due == 0) {
      const std::optional<std::int64_t> due = deadline.pending();
      bool woken = false;
      if (!due) {
        woken = SDL_WaitEvent(&event) == 1;
      } else if (const std::int64_t left = *due - now_ns(); left > 0) {
        // Rounded up, so that the wait never ends just before the deadline and spins.
        const std::int64_t ms = (left + 999'999) / 1'000'000;
        woken = SDL_WaitEventTimeout(&event, ms > INT_MAX ? INT_MAX : static_cast<int>(ms)) == 1;
      }
      if (woken)
        handle(event);
      else
        event.type = 0;
    }
    // ImGui 1.86 sees only whether a key is down when a frame starts, so a key pressed and
    // released between two frames would be lost, and so would a press that follows a release
    // of the same key (Tab, Tab): a key press or release ends the batch and is drawn first.
    const auto is_key = [](const SDL_Event& e) {
      return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP;
    };
    bool key_changed = is_key(event);
    while (!closing_ && !key_changed && SDL_PollEvent(&event)) {
      handle(event);
      key_changed = is_key(event);
    }
    if (deadline.take_due(now_ns()) && frames_due == 0) frames_due = 1;
    // Moved to another display (or its scale or work area changed): fitted to it and re-baked
    // before anything is drawn at the old scale.
    if (frames_due > 0) refresh_fonts(fonts);
    for (; frames_due > 0 && !closing_; --frames_due) render(frame);
    // A text with characters the atlas lacked was drawn with placeholders: baked now, so the
    // frame is drawn again.
    if (!closing_ && refresh_fonts(fonts)) frames_due = 1;
  }
}

void SdlWindowShell::render(const std::function<void(const GuiContext&)>& frame) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // ImGui works in logical pixels, the way its backends handle high-density displays: the
  // display is the window's size over the scale, and the framebuffer that many times larger.
  ImGuiIO& io = ImGui::GetIO();
  const float scale = parts_->scale;
  int window_w = 0, window_h = 0, drawable_w = 0, drawable_h = 0;
  SDL_GetWindowSize(parts_->window.get(), &window_w, &window_h);
  SDL_GL_GetDrawableSize(parts_->window.get(), &drawable_w, &drawable_h);
  io.DisplaySize =
      ImVec2(static_cast<float>(window_w) / scale, static_cast<float>(window_h) / scale);
  if (window_w > 0 && window_h > 0)  // a minimised window keeps the last framebuffer scale
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(drawable_w) / io.DisplaySize.x,
                                        static_cast<float>(drawable_h) / io.DisplaySize.y);
  // ImGui 1.86's SDL backend reads the pointer from SDL's global mouse state, which SDL's X11
  // driver refreshes only on XInput2 raw motion: a pointer driven through XTest (xdotool, VNC)
  // would stay where it was first seen. SDL's window-relative state follows every motion event.
  // This is the one place where window pixels become logical ones.
  if (SDL_GetMouseFocus() == parts_->window.get()) {
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    io.MousePos = ImVec2(static_cast<float>(x) / scale, static_cast<float>(y) / scale);
  }
  ImGui::NewFrame();
  frame(parts_->gui);
  ImGui::Render();
  int width = 0, height = 0;
  SDL_GL_GetDrawableSize(parts_->window.get(), &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(palette::shade.r / 255.0f, palette::shade.g / 255.0f, palette::shade.b / 255.0f,
               1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // Once the font atlas is on the GPU its CPU pixels (several MB) are not needed again.
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  if (fonts.TexID != ImTextureID{} &&
      (fonts.TexPixelsAlpha8 != nullptr || fonts.TexPixelsRGBA32 != nullptr))
    fonts.ClearTexData();
  SDL_GL_SwapWindow(parts_->window.get());
  if (!parts_->shown) {
    SDL_ShowWindow(parts_->window.get());
    parts_->shown = true;
  }
  if (ImGui::GetIO().WantTextInput)
    parts_->waker->deadline().lower_to(now_ns() +
                                       std::chrono::nanoseconds(caret_frame_interval).count());
}

}  // namespace kw
