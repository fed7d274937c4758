#include "main/launcher_app.hpp"
namespace kw {
void draw_frame(LauncherApp&, const GuiContext&) {}
}  // namespace kw
