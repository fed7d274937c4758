// Dear ImGui build configuration shared by the launcher, its view tests and both targets.
#pragma once
#define IMGUI_DISABLE_OBSOLETE_FUNCTIONS
#define IMGUI_DISABLE_OBSOLETE_KEYIO
#define IMGUI_DISABLE_DEMO_WINDOWS
#define IMGUI_DISABLE_DEBUG_TOOLS
// Characters beyond the first plane (emoji, rare CJK) reach the atlas and the fallback fonts.
#define IMGUI_USE_WCHAR32
